#!/usr/bin/env python3
"""Compares what two servers answered to one corpus, byte for byte.

    report.py --corpus FILE --reference R.pkl --candidate C.pkl
              --reference-stderr R.err --candidate-stderr C.err [--out REPORT]

Before comparing, and nothing else: the value of each well-formed "Date:"
field is replaced by <date>; each multipart boundary (the 60 hex digits after
"boundary=") is replaced, everywhere in that answer, by <boundary-N>, numbered
in order of appearance; the time stamp at the start of each standard-error
line is replaced by <time>. The standard-error lines are compared as a sorted
list, since the cases run concurrently and their log lines interleave in any
order. Everything else, how each connection ended included, must be equal.

Prints the summary; the report (summary, then every differing case with its
request and a unified diff of the two answers) goes to --out as well.
Exit status 1 on any difference. Python 3 standard library only.
"""
import argparse
import difflib
import pickle
import re
import sys

from corpus import describe, escape

DATE = re.compile(rb"(?<=\r\nDate: )[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT(?=\r\n)")
BOUNDARY = re.compile(rb"boundary=([0-9a-f]{60})")
LOG_TIME = re.compile(rb"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}|time=\"[^\"]*\")", re.M)
WHOLE_DIFF_LIMIT = 65536
WINDOW = 16384
DIFF_LINES = 200


def normalise(answer):
    answer = DATE.sub(b"<date>", answer)
    for number, boundary in enumerate(dict.fromkeys(BOUNDARY.findall(answer))):
        answer = answer.replace(boundary, b"<boundary-%d>" % number)
    return answer


def normalise_stderr(text):
    return sorted(LOG_TIME.sub(b"<time>", text).splitlines())


def answer_diff(reference, candidate):
    """Unified diff of two answers as escaped lines, around the first difference when large."""
    prefix = 0
    limit = min(len(reference), len(candidate))
    while prefix < limit and reference[prefix] == candidate[prefix]:
        prefix += 1
    header = ["first difference at byte %d; reference %d bytes, candidate %d bytes" % (
        prefix, len(reference), len(candidate))]
    start = 0
    if max(len(reference), len(candidate)) > WHOLE_DIFF_LIMIT:
        start = max(0, reference.rfind(b"\n", 0, max(prefix - 2048, 0)) + 1)
        header.append("(showing %d bytes from byte %d)" % (WINDOW, start))
        reference = reference[start:start + WINDOW]
        candidate = candidate[start:start + WINDOW]
    lines = list(difflib.unified_diff(
        escape(reference, limit=10 ** 9).split("\n"), escape(candidate, limit=10 ** 9).split("\n"),
        "reference", "candidate", lineterm="", n=3))
    if len(lines) > DIFF_LINES:
        lines = lines[:DIFF_LINES] + ["... (%d more diff lines)" % (len(lines) - DIFF_LINES)]
    return header + lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--candidate", required=True)
    parser.add_argument("--reference-stderr", required=True)
    parser.add_argument("--candidate-stderr", required=True)
    parser.add_argument("--out")
    args = parser.parse_args()

    with open(args.corpus, "rb") as source:
        cases = pickle.load(source)
    runs = {}
    for side in ("reference", "candidate"):
        with open(getattr(args, side), "rb") as source:
            runs[side] = pickle.load(source)
    reference, candidate = runs["reference"]["results"], runs["candidate"]["results"]

    details = []
    differing = {}
    for case in cases:
        key = case["id"]
        r_end, r_data = reference[key]
        c_end, c_data = candidate[key]
        r_data, c_data = normalise(r_data), normalise(c_data)
        if r_end == c_end and r_data == c_data:
            continue
        group = key.rsplit("-", 1)[0]
        differing[group] = differing.get(group, 0) + 1
        details.append("=" * 78)
        details.append("case %s" % key)
        details.append("request:")
        details.extend("    " + line for line in describe(case).split("\n"))
        if r_end != c_end:
            details.append("connection end: reference %s, candidate %s" % (r_end, c_end))
        else:
            details.append("connection end: %s (both)" % r_end)
        if r_data != c_data:
            details.extend(answer_diff(r_data, c_data))
        details.append("")

    stderr = {}
    for side in ("reference", "candidate"):
        with open(getattr(args, side + "_stderr"), "rb") as source:
            stderr[side] = normalise_stderr(source.read())
    stderr_same = stderr["reference"] == stderr["candidate"]
    if not stderr_same:
        details.append("=" * 78)
        details.append("standard error (normalised, sorted lines):")
        details.extend(difflib.unified_diff(
            [escape(line) for line in stderr["reference"]], [escape(line) for line in stderr["candidate"]],
            "reference", "candidate", lineterm="", n=2))
    alive = {side: runs[side]["alive_at_end"] for side in runs}

    count = len(cases)
    different = sum(differing.values())
    summary = [
        "cases: %d, identical: %d, differing: %d" % (count, count - different, different),
        "standard error: %s (reference %d lines, candidate %d lines)" % (
            "identical" if stderr_same else "DIFFERS", len(stderr["reference"]), len(stderr["candidate"])),
        "server alive at the end: reference %s, candidate %s" % (
            "yes" if alive["reference"] else "NO", "yes" if alive["candidate"] else "NO"),
    ]
    if differing:
        summary.append("differing cases by group: " + ", ".join("%s %d" % kv for kv in differing.items()))
    ok = not different and stderr_same and alive["reference"] and alive["candidate"]
    summary.append("RESULT: %s" % ("identical" if ok else "DIFFERENT"))
    text = "\n".join(summary + [""] + details) + "\n"
    if args.out:
        with open(args.out, "w", encoding="utf-8", errors="backslashreplace") as out:
            out.write(text)
    print("\n".join(summary))
    if details and args.out:
        print("details: %s" % args.out)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
