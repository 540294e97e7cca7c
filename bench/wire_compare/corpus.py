#!/usr/bin/env python3
"""The requests of a wire comparison: a large, deterministic corpus.

    corpus.py --out FILE [--seed N] [--random N] [--groups G,...]   write the corpus (pickle)
    corpus.py --list [--seed N] [--random N] [--groups G,...]       print every case, escaped

A case is a dict: "id" (group and number, stable for a seed), "writes" (the
byte strings sent one after another on one fresh connection), "pause" (seconds
between two writes), "shut" (half-close our side after the last write),
"slow" (read through a 4 KiB receive buffer, 2 KiB at a time with a pause). The
same seed gives the same corpus, byte for byte. Python 3 standard library only.
"""
import argparse
import pickle
import random
import sys
import time
import urllib.parse

import fixture

HEAD_ALLOWANCE = 1048576 + 4096
SPLIT_PAUSE = 0.005

HOST = b"Host: localhost\r\n"
PROBE = b"GET /one.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"


def request(method=b"GET", target=b"/", version=b"HTTP/1.1", fields=(), body=b"", host=HOST):
    head = method + b" " + target + b" " + version + b"\r\n" + (host or b"")
    for field in fields:
        head += field + b"\r\n"
    return head + b"\r\n" + body


def http_date(seconds, form="imf"):
    t = time.gmtime(seconds)
    days = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
    month = months[t.tm_mon - 1]
    clock = "%02d:%02d:%02d" % (t.tm_hour, t.tm_min, t.tm_sec)
    if form == "imf":
        text = "%s, %02d %s %04d %s GMT" % (days[t.tm_wday][:3], t.tm_mday, month, t.tm_year, clock)
    elif form == "rfc850":
        text = "%s, %02d-%s-%02d %s GMT" % (days[t.tm_wday], t.tm_mday, month, t.tm_year % 100, clock)
    else:
        text = "%s %s %2d %s %04d" % (days[t.tm_wday][:3], month, t.tm_mday, clock, t.tm_year)
    return text.encode()


def encoded(path):
    return b"/" + urllib.parse.quote_from_bytes(path, safe="/").encode()


class Corpus:
    def __init__(self):
        self.cases = []
        self.counts = {}

    def add(self, group, *writes, pause=0.0, shut=False, slow=False):
        number = self.counts.get(group, 0)
        self.counts[group] = number + 1
        self.cases.append({"id": "%s-%04d" % (group, number), "writes": [w for w in writes],
                           "pause": pause, "shut": shut, "slow": slow})


def fixture_targets():
    files = fixture.all_files()
    paths = set(files) | set(fixture.SYMLINKS) | set(fixture.EMPTY_DIRS)
    for path in list(paths):
        parts = path.split(b"/")
        for i in range(1, len(parts)):
            paths.add(b"/".join(parts[:i]) + b"/")
    # Listing pages of the generated directories say no more than many/ does.
    paths = {p for p in paths if not p.startswith((b"list2048/", b"list2049/", b"many/"))}
    paths |= {b"list2048/", b"list2049/", b"many/", b"many/a", b"many/a.txt"}
    return [encoded(p) for p in sorted(paths)]


ODD_TARGETS = [
    b"/", b"//", b"///small.txt", b"//small.txt", b"/site//other.txt", b"/site/./other.txt",
    b"/./small.txt", b"/site/..", b"/site/../small.txt", b"/site/sub/..", b"/site/sub/../",
    b"/..", b"/../", b"/../../etc/passwd", b"/%2e%2e/", b"/%2E%2E/small.txt", b"/%2e/small.txt",
    b"/site/%2e%2e/small.txt", b"/site%2fother.txt", b"/site%2Fother.txt", b"/site%2f",
    b"/%00", b"/small.txt%00", b"/small%00.txt", b"/%zz", b"/%", b"/%2", b"/small.txt%",
    b"/small.txt?x=1", b"/small.txt?", b"/small.txt?a=b&c=d%20e", b"/site?x=1", b"/site?",
    b"/site/?q", b"/?a=b#frag", b"/small.txt#frag", b"/small.txt?#", b"/site#frag",
    b"http://localhost/small.txt", b"http://other.example/site", b"HTTP://LOCALHOST:3000/small.txt",
    b"https://x/y", b"http://localhost", b"http://localhost?q", b"http://a@b/small.txt",
    b"http:/small.txt", b"ftp://x/small.txt", b"//localhost/small.txt",
    b"*", b"/*", b"/%2A", b"localhost:3000", b"small.txt", b"a:b", b"./small.txt",
    b"/index.html", b"/index.html?v=2", b"/site/index.html", b"/site/index.html?v=2",
    b"/site/index.html/", b"/page.html/", b"/page.html/x", b"/page.html?x", b"/page.html/?x",
    b"/INDEX.HTML", b"/index.htm", b"/Index.html", b"/site/INDEX.html",
    b"/ space", b"/%20", b"/a%2fb", "/naïve.txt".encode(), "/日本語.html".encode(),
    b"/bad\xff\xfe.bin", b"/%E6%97%A5%E6%9C%AC%E8%AA%9E.html", b"/na%C3%AFve.txt",
    b"/tab%09here.txt", b"/new%0Aline.txt", b"/new%0aline.txt", b"/new%0Aline.txt/",
    b"/ctl%01.txt", b"/ctl%01.txt/", b"/q%3Fmark.txt", b"/q?mark.txt", b"/hash%23tag.txt",
    b"/hash#tag.txt", b"/100%25.txt", b"/100%.txt", b"/a%2520b.txt", b"/a%20b.txt",
    b"/my%20file.txt", b"/my%20file.txt/", b"/my+file.txt", b"/R%26D.txt", b"/R&D.txt",
    b"/%3Cb%3E.txt", b"/<b>.txt", b"/quote%22.txt", b"/quote\".txt", b"/apos'.txt",
    b"/back%5Cslash.txt", b"/back\\slash.txt", b"/semi;colon.txt", b"/plus+sign.txt",
    b"/has%20space", b"/has%20space/", b"/dir.with.dot", b"/empty.txt.d",
    b"/linkdir", b"/linkdir/", b"/linkdir/index.html", b"/linkdir/other.txt",
    b"/dangling", b"/dangling/", b"/outside.txt", b"/loop", b"/loop/",
    b"/locked", b"/locked/", b"/locked/inside.txt", b"/locked/nothing",
    b"/noexec", b"/noexec/", b"/noexec/listed.txt", b"/noindexperm/", b"/noindexperm/index.html",
    b"/idxdir/", b"/idxdir/index.html/", b"/idxdir/index.html/inner.txt",
    b"/epoch/", b"/epoch/epoch.txt", b"/missing.txt", b"/missing/", b"/missing/deeper.txt",
    b"/small.txt/x", b"/small.txt/.", b"/small.txt/..", b"/emptydir", b"/emptydir/",
    b"/" + b"n" * 250 + b".txt", b"/" + b"n" * 300, b"/" + b"a" * 8000, b"/a" * 3000,
    b"/" + b"%41" * 2000, b"/" + b"../" * 500 + b"small.txt",
]

METHODS = [b"POST", b"PUT", b"DELETE", b"OPTIONS", b"PATCH", b"TRACE", b"CONNECT", b"PRI",
           b"get", b"Get", b"FOO", b"X-CUSTOM", b"!#$%&'*+-.^_`|~", b"M" * 300]


def targets_group(corpus):
    targets = fixture_targets() + ODD_TARGETS
    seen = set()
    targets = [t for t in targets if not (t in seen or seen.add(t))]
    for target in targets:
        corpus.add("target", request(b"GET", target))
        corpus.add("target", request(b"HEAD", target))
        corpus.add("target", request(b"GET", target, b"HTTP/1.0", host=b""))
        corpus.add("target", request(b"GET", target, fields=[b"Connection: close"]))
    some = [b"/", b"/small.txt", b"/many/", b"/site", b"/site/", b"/missing.txt", b"/secret.txt",
            b"/%00", b"*", b"/index.html", b"/page.html/", b"http://localhost/small.txt",
            b"localhost:3000", b"/empty.txt", b"/list2049/", b"/medium.bin"]
    for target in some:
        for method in METHODS:
            corpus.add("method", request(method, target))
            corpus.add("method", request(method, target, fields=[b"Content-Length: 0"]) + PROBE)


def range_values(size):
    values = [
        b"bytes=0-0", b"bytes=0-99", b"bytes=100-", b"bytes=-100", b"bytes=-0", b"bytes=0-",
        b"bytes=-1", b"bytes=1-", b"bytes=%d-" % (size - 1), b"bytes=%d-" % size,
        b"bytes=%d-" % (size + 1), b"bytes=-%d" % size, b"bytes=-%d" % (size + 100),
        b"bytes=0-%d" % (size - 1), b"bytes=0-%d" % size, b"bytes=0-%d" % (size * 2),
        b"bytes=0-1,2-3", b"bytes=0-0,-1", b"bytes=500-600,0-10", b"bytes=0-10,5-15",
        b"bytes=0-1,0-1,0-1", b"bytes=0-%d,0-1" % (size // 2), b"bytes=0-%d,%d-" % (size // 2, size // 2),
        b"bytes=%d-%d,0-0" % (size + 10, size + 20), b"bytes=%d-,%d-" % (size, size + 5),
        b"bytes=0-1,%d-" % size, b"bytes=10-5", b"bytes=abc", b"bytes=", b"bytes=,", b"bytes=0-1,,2-3",
        b"bytes= 0-1 , 2-3 ", b"bytes=\t0-1", b"Bytes=0-1", b"bytes =0-1", b"bytes=0-1;",
        b"bytes=--1", b"bytes=-", b"bytes=1-2-3", b"bytes=0x10-20", b"bytes=+1-2", b"bytes=1-+2",
        b"bytes=18446744073709551616-", b"bytes=9223372036854775807-", b"bytes=-9223372036854775808",
        b"bytes=0-18446744073709551615", b"bytes=0-9223372036854775807", b"items=0-1", b"bytes",
        b"bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7", b"bytes=-1,-2,-3", b"bytes=0 - 1", b"bytes=1 -",
    ]
    return values


def large_range_values(size):
    # Around the kernel copy's 4 MiB per call; the large file's other answers
    # would only repeat the small files' at great length.
    return [b"bytes=4194300-4194310", b"bytes=0-4194304", b"bytes=%d-" % (size - 1048576),
            b"bytes=0-0,%d-" % (size - 3), b"bytes=1000000-1000099,4194303-4194305", b"bytes=-10",
            b"bytes=0-99", b"bytes=%d-" % size, b"bytes=%d-%d" % (size - 1, size + 5), b"bytes=abc",
            b"bytes=0-1,2-3", b"bytes=0-%d,1-" % (size // 2), b"bytes=0-"]


RANGE_FILES = [b"/small.txt", b"/empty.txt", b"/one.txt", b"/medium.bin", b"/large.bin",
               b"/sniff-text", b"/pic.png", b"/blob.unknownext", b"/site/", b"/many/"]


def ranges_group(corpus):
    files = fixture.all_files()
    sizes = {b"/site/": len(files[b"site/index.html"]), b"/many/": 1000}
    for target in RANGE_FILES:
        size = sizes.get(target) or len(files[target[1:]])
        for value in large_range_values(size) if target == b"/large.bin" else range_values(size):
            corpus.add("range", request(b"GET", target, fields=[b"Range: " + value]))
            if target in (b"/small.txt", b"/empty.txt", b"/large.bin", b"/many/"):
                corpus.add("range", request(b"HEAD", target, fields=[b"Range: " + value]))
        corpus.add("range", request(b"POST", target, fields=[b"Range: bytes=0-3"]))
        corpus.add("range", request(b"PUT", target, fields=[b"Range: bytes=0-3,5-6"]))
        corpus.add("range", request(b"GET", target, b"HTTP/1.0", host=b"",
                                    fields=[b"Range: bytes=0-3,5-6", b"Connection: keep-alive"]) + PROBE)
        corpus.add("range", request(b"GET", target, fields=[b"Range: bytes=0-3", b"Range: bytes=5-6"]))
        corpus.add("range", request(b"GET", target, fields=[b"Range: bytes=0-1, 3-4"]) + PROBE)


def conditional_group(corpus):
    subjects = [
        (b"/small.txt", fixture.BASE_TIME), (b"/fraction.txt", fixture.BASE_TIME),
        (b"/old.txt", fixture.OLD_TIME), (b"/epoch/epoch.txt", 0), (b"/site/", fixture.BASE_TIME),
        (b"/many/", fixture.BASE_TIME - 86400), (b"/epoch/", 0), (b"/sniff-png", fixture.BASE_TIME),
    ]
    tags = [b"*", b'"x"', b'W/"x"', b'"x", *', b", *", b"W/*", b"garbage", b'*, "x"', b'"unterminated',
            b'"a", "b"', b'"a",,*', b"  *  ", b'W/"x", W/"y"', b'"x"junk', b'"with space"']
    for target, when in subjects:
        dates = []
        for delta in (-1, 0, 1, 86400 * 365):
            for form in ("imf", "rfc850", "asctime"):
                dates.append(http_date(max(when + delta, 0), form))
        dates += [b"garbage", b"Thu, 01 Jan 1970 00:00:00 GMT", b"Sun, 06 Nov 1994 08:49:37 UTC",
                  http_date(when) + b" extra", http_date(when).lower(), b"Thu,  4 Mar 2021 05:06:07 GMT"]
        for date in dates:
            for name in (b"If-Modified-Since", b"If-Unmodified-Since"):
                corpus.add("cond", request(b"GET", target, fields=[name + b": " + date]))
            corpus.add("cond", request(b"HEAD", target, fields=[b"If-Modified-Since: " + date]))
            corpus.add("cond", request(b"POST", target, fields=[b"If-Modified-Since: " + date]))
            corpus.add("cond", request(b"GET", target, fields=[b"If-Range: " + date, b"Range: bytes=0-4"]))
        for tag in tags:
            for name in (b"If-Match", b"If-None-Match"):
                corpus.add("cond", request(b"GET", target, fields=[name + b": " + tag]))
                corpus.add("cond", request(b"PUT", target, fields=[name + b": " + tag]))
            corpus.add("cond", request(b"GET", target, fields=[b"If-Range: " + tag, b"Range: bytes=0-4"]))
        past, future = http_date(when - 10), http_date(when + 10)
        combos = [
            [b"If-Match: *", b"If-Unmodified-Since: " + past],
            [b'If-Match: "x"', b"If-Unmodified-Since: " + future],
            [b'If-None-Match: "x"', b"If-Modified-Since: " + future],
            [b"If-None-Match: *", b"If-Modified-Since: " + past],
            [b"If-Match:", b"If-Unmodified-Since: " + past],
            [b"If-None-Match:", b"If-Modified-Since: " + future],
            [b"If-Modified-Since: " + future, b"If-Modified-Since: " + past],
            [b"If-Modified-Since: " + past, b"If-Modified-Since: " + future],
            [b"If-Unmodified-Since: " + past, b"Range: bytes=0-1"],
            [b"If-Modified-Since: " + future, b"Range: bytes=0-1"],
            [b"If-Range: " + http_date(when), b"Range: bytes=0-1,3-4"],
            [b"If-Range: " + http_date(when), b"Range: bytes=999999-"],
            [b"If-Range: " + http_date(when), b"Range: garbage"],
            [b'If-Range: "x"', b"Range: garbage"],
            [b"If-Range: " + http_date(when)],
        ]
        for fields in combos:
            corpus.add("cond", request(b"GET", target, fields=fields))
            corpus.add("cond", request(b"HEAD", target, fields=fields))
        corpus.add("cond", request(b"POST", target, fields=[b'If-Range: "x"', b"Range: bytes=0-1"]))
        corpus.add("cond", request(b"DELETE", target, fields=[b"If-None-Match: *"]))


def framing_group(corpus):
    versions = [b"HTTP/1.0", b"HTTP/1.1", b"HTTP/1.2", b"HTTP/1.9", b"HTTP/2.0", b"HTTP/0.9",
                b"HTTP/3.1", b"HTTP/1.10", b"HTTP/1", b"http/1.1", b"HTTP/1.1 ", b"HTTP/11.1",
                b"HTTP/1.1 extra", b"HTTP/a.b", b"HTTP/1.1\t", b"HTTP/9.9", b"HTTPS/1.1", b""]
    connections = [b"close", b"CLOSE", b"keep-alive", b"Keep-Alive", b"close, keep-alive",
                   b"keep-alive, close", b"foo, close", b"foo,close", b"foo\tclose", b"foo close",
                   b"upgrade", b"", b"closed", b"keep-alive-ish", b",,close,,", b"Close"]
    targets = [b"/small.txt", b"/many/", b"/list2048/", b"/list2049/", b"/missing.txt", b"/site",
               b"/empty.txt"]
    for version in versions:
        for target in (b"/small.txt", b"/many/"):
            corpus.add("version", request(b"GET", target, version))
            corpus.add("version", request(b"GET", target, version) + PROBE)
        corpus.add("version", request(b"HEAD", b"/list2049/", version))
    for target in targets:
        for value in connections:
            for version in (b"HTTP/1.0", b"HTTP/1.1"):
                for method in (b"GET", b"HEAD"):
                    corpus.add("connection", request(method, target, version,
                                                     fields=[b"Connection: " + value]) + PROBE)
        corpus.add("connection", request(b"GET", target, b"HTTP/1.0",
                                         fields=[b"Connection: foo", b"Connection: keep-alive"]) + PROBE)
        corpus.add("connection", request(b"GET", target, b"HTTP/1.1",
                                         fields=[b"Connection: foo", b"Connection: close"]) + PROBE)
        corpus.add("connection", request(b"GET", target, b"HTTP/1.0", host=b"",
                                         fields=[b"connection: KEEP-ALIVE"]) + PROBE)

    hosts = [None, b"Host: localhost\r\nHost: localhost\r\n", b"Host: a\r\nHost: b\r\n", b"Host:\r\n",
             b"Host: bad host\r\n", b"Host: a/b\r\n", b"Host: [::1]:3000\r\n", b"Host: localhost:3000\r\n",
             "Host: é\r\n".encode(), b"host: lower\r\n", b"HOST: upper\r\n", b"Host: a\"b\r\n",
             b"Host: a{b}\r\n", b"Host: !$%&'()*+,-.:;=[]_~\r\n", b"Host:    spaced    \r\n",
             b"Host: a\r\n b\r\n", b"Host: a@b\r\n", b"Host: a\tb\r\n", b"Host: \xff\r\n"]
    for host in hosts:
        for version in (b"HTTP/1.0", b"HTTP/1.1"):
            corpus.add("host", request(b"GET", b"/one.txt", version, host=host or b""))
        corpus.add("host", request(b"GET", b"http://abs.example/one.txt", host=host or b""))
        corpus.add("host", request(b"CONNECT", b"localhost:3000", host=host or b""))
    corpus.add("host", b"GET /one.txt HTTP/1.1\r\n Host: x\r\n\r\n")
    corpus.add("host", b"GET /one.txt HTTP/1.1\r\n\tHost: x\r\n\r\n")
    corpus.add("host", b"GET /one.txt HTTP/1.1\r\nX: y\r\nHost : x\r\n\r\n")

    options = [
        request(b"OPTIONS", b"*"), request(b"OPTIONS", b"*", host=b""),
        request(b"OPTIONS", b"*", b"HTTP/1.0", host=b""), request(b"OPTIONS", b"/"),
        request(b"OPTIONS", b"*", fields=[b"Content-Length: 10"], body=b"0123456789"),
        request(b"OPTIONS", b"*", fields=[b"Content-Length: 4096"], body=b"b" * 4096),
        request(b"OPTIONS", b"*", fields=[b"Content-Length: 4097"], body=b"b" * 4097),
        request(b"OPTIONS", b"*", fields=[b"Content-Length: 5000"], body=b"b" * 5000),
        request(b"OPTIONS", b"*", fields=[b"Transfer-Encoding: chunked"], body=b"3\r\nabc\r\n0\r\n\r\n"),
        request(b"OPTIONS", b"*", fields=[b"Connection: close"]),
        request(b"OPTIONS", b"*", fields=[b"Expect: foo"]),
        request(b"OPTIONS", b"*", fields=[b"Range: bytes=0-1"]), request(b"GET", b"*"),
        request(b"HEAD", b"*"), request(b"options", b"*"), request(b"OPTIONS", b"**"),
    ]
    for raw in options:
        corpus.add("options", raw)
        corpus.add("options", raw + PROBE)

    prefaces = [b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", b"PRI * HTTP/2.0\r\n\r\n",
                b"PRI * HTTP/2.0\r\nHost: x\r\n\r\n", b"PRI * HTTP/1.1\r\nHost: x\r\n\r\n",
                b"PRI / HTTP/2.0\r\n\r\n", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + PROBE,
                b"PRI * HTTP/3.0\r\n\r\n", b"pri * HTTP/2.0\r\n\r\n"]
    for raw in prefaces:
        corpus.add("preface", raw)

    body = b"0123456789"
    expects = [b"100-continue", b"100-CONTINUE", b"foo", b"100-continue, foo", b"foo, 100-continue",
               b"", b"100-continuex", b" 100-continue ", b"100-continue;x", b"200-ok"]
    for value in expects:
        for version in (b"HTTP/1.0", b"HTTP/1.1"):
            fields = [b"Expect: " + value]
            corpus.add("expect", request(b"GET", b"/small.txt", version, fields=fields))
            corpus.add("expect", request(b"PUT", b"/small.txt", version,
                                         fields=fields + [b"Content-Length: 10"], body=body) + PROBE)
            corpus.add("expect", request(b"POST", b"/many/", version,
                                         fields=fields + [b"Transfer-Encoding: chunked"],
                                         body=b"a\r\n" + body + b"\r\n0\r\n\r\n") + PROBE)
    corpus.add("expect", request(b"GET", b"/small.txt", fields=[b"Expect:", b"Expect: foo"]))
    corpus.add("expect", request(b"GET", b"/small.txt", fields=[b"Expect: 100-continue", b"Expect: foo"]))
    corpus.add("expect", request(b"GET", b"/small.txt", fields=[b"Expect: foo", b"Expect: 100-continue"]))
    # The head alone, the body only after a pause: is anything sent in between?
    head = request(b"PUT", b"/one.txt", fields=[b"Expect: 100-continue", b"Content-Length: 10"])
    corpus.add("expect", head, body + PROBE, pause=0.1)
    head = request(b"PUT", b"/one.txt", fields=[b"Expect: 100-continue", b"Content-Length: 300000"])
    corpus.add("expect", head)


def malformed_group(corpus):
    heads = [
        b"GET /one.txt HTTP/1.1\nHost: a\n\n", b"GET /one.txt HTTP/1.1\r\nHost: a\n\r\n",
        b"GET /one.txt HTTP/1.1\nHost: a\r\n\n", b"GET /one.txt HTTP/1.1\r\r\nHost: a\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\r\n\r\n", b"GET /one.txt HTTP/1.1\r\nHost: a\r\n\r\r\n",
        b"GET /one.txt HTTP/1.1\rHost: a\r\n\r\n", b"GET /\r\n\r\n", b"GET\r\n\r\n", b"\r\n\r\n",
        b"\r\nGET /one.txt HTTP/1.1\r\nHost: a\r\n\r\n", b" GET /one.txt HTTP/1.1\r\nHost: a\r\n\r\n",
        b"GET  /one.txt HTTP/1.1\r\nHost: a\r\n\r\n", b"GET /one.txt  HTTP/1.1\r\nHost: a\r\n\r\n",
        b"GET\t/one.txt\tHTTP/1.1\r\nHost: a\r\n\r\n", b"GE T /one.txt HTTP/1.1\r\nHost: a\r\n\r\n",
        b"G(T /one.txt HTTP/1.1\r\nHost: a\r\n\r\n", b"GET\x00 /one.txt HTTP/1.1\r\nHost: a\r\n\r\n",
        "GÉT /one.txt HTTP/1.1\r\nHost: a\r\n\r\n".encode(), b"G@T /one.txt HTTP/1.1\r\nHost: a\r\n\r\n",
        b"GET /one\x00.txt HTTP/1.1\r\nHost: a\r\n\r\n", b"GET /one\x01.txt HTTP/1.1\r\nHost: a\r\n\r\n",
        b"GET /one\x7f.txt HTTP/1.1\r\nHost: a\r\n\r\n", b"GET /one.txt HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\nBad(Name): x\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\nName : x\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\n: empty name\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\nX: a\x7fb\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\nX: a\x00b\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\nX: tab\there\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\nX: high \xff byte\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\nX: a\r\n continued\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\nX: a\r\n\tcontinued\r\n \r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\nRange: bytes=0-\r\n 1\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\nConnection: keep-alive,\r\n close\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\nX:\r\n\r\n", b"GET /one.txt HTTP/1.1\r\nHost: a\r\nX:no-space\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\nX:   \t  \r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\nx-lower-case: v\r\nX-LOWER-CASE: w\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\n\xffname: v\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\nX\x00: v\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\n\r\nGARBAGE\r\n\r\n",
        b"GET /one.txt HTTP/1.1\r\nHost: a\r\n\r\n\r\nGET /one.txt HTTP/1.1\r\nHost: a\r\n\r\n",
        b"POST /one.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n\r\nGET /one.txt HTTP/1.1\r\nHost: a\r\n\r\n",
        b"POST /one.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n\r\n\r\nGET /one.txt HTTP/1.1\r\nHost: a\r\n\r\n",
        b"POST /one.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n\n\nGET /one.txt HTTP/1.1\r\nHost: a\r\n\r\n",
        b"POST /one.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n\r\nX\r\nGET /one.txt HTTP/1.1\r\n\r\n",
        b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + bytes(range(32)),
        b"\x00\x00\x00\x00", b"GET /one.txt HTTP/1.1\r\nHost: a\r\n" + b"X: y\r\n" * 3,
    ]
    for raw in heads:
        corpus.add("malformed", raw)
        corpus.add("malformed", raw + PROBE)
    # Ends of stream in every state of a head.
    for raw in [b"", b"G", b"GET", b"GET /one.txt HTTP/1.1", b"GET /one.txt HTTP/1.1\r\n",
                b"GET /one.txt HTTP/1.1\r\nHost: a\r\n", b"GET /one.txt HTTP/1.1\r\nHost: a\r\n\r",
                b"GET /one.txt HTTP/1.1\r\nHost: a\r\n\r\n", b"GET /one.txt HTTP/1.0\r\n\r\n",
                b"POST /one.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n01234",
                b"POST /one.txt HTTP/1.0\r\nContent-Length: 10\r\n\r\n01234",
                b"POST /one.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
                b"POST /one.txt HTTP/1.0\r\nConnection: close\r\nContent-Length:\r\n\r\nuntil the end",
                b"GET /one.txt HTTP/1.1\r\nHost: a\r\n\r\nGET /one.txt HTTP/1.1\r\nHo"]:
        corpus.add("eof", raw, shut=True)

    framing = [
        [b"Transfer-Encoding: chunked"], [b"Transfer-Encoding: CHUNKED"], [b"Transfer-Encoding: gzip"],
        [b"Transfer-Encoding: gzip, chunked"], [b"Transfer-Encoding: chunked, chunked"],
        [b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked"], [b"Transfer-Encoding: identity"],
        [b"Transfer-Encoding:"], [b"Transfer-Encoding: chunked", b"Content-Length: 3"],
        [b"Transfer-Encoding: chunked", b"Trailer: Content-Length"],
        [b"Transfer-Encoding: chunked", b"Trailer: X-Foo, transfer-encoding"],
        [b"Transfer-Encoding: chunked", b"Trailer: X-Foo"],
        [b"Content-Length: 5", b"Content-Length: 5"], [b"Content-Length: 5", b"Content-Length:  5 "],
        [b"Content-Length: 5", b"Content-Length: 6"], [b"Content-Length: -1"], [b"Content-Length: +5"],
        [b"Content-Length: 0x5"], [b"Content-Length: 5 5"], [b"Content-Length:"],
        [b"Content-Length: 99999999999999999999"], [b"Content-Length: 9223372036854775807"],
        [b"Content-Length: 9223372036854775808"], [b"Content-Length: 00005"], [b"Content-Length: 5,5"],
        [b"Content-Length: 5", b"Content-Length:"], [b"Content-Length: \t5"],
    ]
    for fields in framing:
        for version in (b"HTTP/1.0", b"HTTP/1.1"):
            corpus.add("framing", request(b"POST", b"/one.txt", version, fields=fields,
                                          body=b"5\r\nhello\r\n0\r\n\r\n") + PROBE)


def bodies_group(corpus):
    def post(fields, body, target=b"/one.txt", method=b"POST", version=b"HTTP/1.1"):
        return request(method, target, version, fields=fields, body=body)

    for size in (1, 10, 4096, 100000, 262143, 262144, 262145, 300000):
        body = bytes(i % 251 for i in range(size))
        corpus.add("body", post([b"Content-Length: %d" % size], body))
        corpus.add("body", post([b"Content-Length: %d" % size], body) + PROBE)
        corpus.add("body", post([b"Content-Length: %d" % size], body, target=b"/many/") + PROBE)
        corpus.add("body", post([b"Content-Length: %d" % size], body[: size // 2]))
        corpus.add("body", post([b"Content-Length: %d" % size], body, method=b"HEAD") + PROBE)
        corpus.add("body", post([b"Content-Length: %d" % size, b"Connection: close"], body))
    corpus.add("body", post([b"Content-Length: 600000"], b""))
    corpus.add("body", post([b"Content-Length: 600000"], b"x" * 600000) + PROBE)
    corpus.add("body", post([b"Content-Length: 5"], b"hello", version=b"HTTP/1.0") + PROBE)
    corpus.add("body", post([b"Content-Length: 5", b"Connection: keep-alive"], b"hello",
                            version=b"HTTP/1.0") + PROBE)
    corpus.add("body", post([b"Content-Length: 5"], b"hello", method=b"GET") + PROBE)
    corpus.add("body", post([b"Content-Length: 5"], b"hello", target=b"*", method=b"OPTIONS") + PROBE)

    te = b"Transfer-Encoding: chunked"
    chunked = [
        b"5\r\nhello\r\n0\r\n\r\n", b"5;ext=1\r\nhello\r\n0\r\n\r\n", b"5;a=\"q\"\r\nhello\r\n0;z\r\n\r\n",
        b"5\r\nhello\r\n0\r\nX-T: 1\r\nY-T: 2\r\n\r\n", b"A\r\n0123456789\r\n0\r\n\r\n",
        b"a\r\n0123456789\r\n0\r\n\r\n", b"zz\r\nhello\r\n0\r\n\r\n", b"ffffffffffffffffff\r\n",
        b"-1\r\nx\r\n0\r\n\r\n", b"5\r\nhelloXX0\r\n\r\n", b"5\nhello\n0\n\n", b"0005\r\nhello\r\n0\r\n\r\n",
        b"0\r\n\r\n", b"5 \r\nhello\r\n0\r\n\r\n", b" 5\r\nhello\r\n0\r\n\r\n", b"5\t\r\nhello\r\n0\r\n\r\n",
        b"0\r\nX-T: 1\r\n folded\r\n\r\n", b"0\r\nBad Trailer\r\n\r\n", b"\r\n5\r\nhello\r\n0\r\n\r\n",
        b"5\r\nhello\r\n", b"5\r\nhel", b"0\r\n", b"1\r\na\r\n1\r\nb\r\n1\r\nc\r\n0\r\n\r\n",
        b"7fffffffffffffff\r\nabc", b"8000000000000000\r\nabc", b"5\r\nhello\r\n0\r\n\r\nEXTRA",
        b"".join(b"2710\r\n" + b"c" * 10000 + b"\r\n" for _ in range(30)) + b"0\r\n\r\n",
        b"".join(b"2710\r\n" + b"c" * 10000 + b"\r\n" for _ in range(26)) + b"0\r\n\r\n",
        b"40000\r\n" + b"d" * 262144 + b"\r\n0\r\n\r\n", b"3ffff\r\n" + b"d" * 262143 + b"\r\n0\r\n\r\n",
    ]
    for body in chunked:
        corpus.add("chunked", post([te], body))
        corpus.add("chunked", post([te], body) + PROBE)
        corpus.add("chunked", post([te], body, target=b"/many/", method=b"PUT") + PROBE)
    corpus.add("chunked", post([te, b"Connection: close"], chunked[0]) + PROBE)
    corpus.add("chunked", post([te], chunked[0], version=b"HTTP/1.0") + PROBE)
    # Body bytes that come late.
    corpus.add("chunked", post([te], b"5\r\nhel"), b"lo\r\n0\r\n\r\n" + PROBE, pause=0.05)
    corpus.add("body", post([b"Content-Length: 10"], b"01234"), b"56789" + PROBE, pause=0.05)


def big_heads_group(corpus):
    def sized(total, line=b"GET /one.txt HTTP/1.1\r\n", tail=b""):
        fixed = line + HOST + b"X-Pad: " + b"\r\n\r\n"
        return line + HOST + b"X-Pad: " + b"p" * (total - len(fixed)) + b"\r\n\r\n" + tail

    for delta in (-3, -2, -1, 0, 1, 2, 3, 4096):
        corpus.add("bighead", sized(HEAD_ALLOWANCE + delta))
    corpus.add("bighead", sized(HEAD_ALLOWANCE - 1, tail=PROBE))
    corpus.add("bighead", sized(HEAD_ALLOWANCE, line=b"POST /one.txt HTTP/1.1\r\n"), b"x" * 100)
    corpus.add("bighead", sized(2 * 1024 * 1024))
    corpus.add("bighead", sized(1000000, line=b"GET /one.txt HTTP/1.0\r\n"))
    target = b"/" + b"t" * (HEAD_ALLOWANCE - 40)
    corpus.add("bighead", b"GET " + target + b" HTTP/1.1\r\nHost: a\r\n\r\n")
    target = b"/" + b"t" * (HEAD_ALLOWANCE + 10)
    corpus.add("bighead", b"GET " + target + b" HTTP/1.1\r\nHost: a\r\n\r\n")
    many = b"".join(b"X-%05d: v\r\n" % i for i in range(66000))
    corpus.add("bighead", b"GET /one.txt HTTP/1.1\r\nHost: a\r\n" + many + b"\r\n")
    few = b"".join(b"X-%05d: v\r\n" % i for i in range(10000))
    corpus.add("bighead", b"GET /one.txt HTTP/1.1\r\nHost: a\r\n" + few + b"\r\n" + PROBE)
    corpus.add("bighead", b"GET /one.txt HTTP/1.1\r\nHost: a\r\n" + few + b"\r\n", shut=True)
    folded = b"X: start\r\n" + b" more\r\n" * 20000
    corpus.add("bighead", b"GET /one.txt HTTP/1.1\r\nHost: a\r\n" + folded + b"\r\n")
    # Bytes after a head that filled the allowance belong to the next request.
    corpus.add("bighead", sized(HEAD_ALLOWANCE - 2, tail=PROBE))


BROWSER_FIELDS = [
    b"User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
    b"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    b"Accept-Language: en-GB,en;q=0.9,de;q=0.8", b"Accept-Encoding: gzip, deflate, br, zstd",
    b"Referer: http://localhost:3000/", b"Connection: keep-alive", b"Upgrade-Insecure-Requests: 1",
    b"Cache-Control: max-age=0", b"Sec-Fetch-Dest: document", b"Sec-Fetch-Mode: navigate",
    b"Sec-Fetch-Site: same-origin", b"Sec-Fetch-User: ?1", b"DNT: 1",
]


def flip_case(name, pattern):
    # pattern 0: lower, 1: upper, 2: alternating, 3: the reverse alternation
    out = bytearray(name)
    for i, c in enumerate(out):
        upper = pattern == 1 or (pattern == 2 and i % 2 == 0) or (pattern == 3 and i % 2 == 1)
        out[i] = ord(chr(c).upper()) if upper else ord(chr(c).lower())
    return bytes(out)


def fields_group(corpus):
    # Heads like a browser's, many fields, the fields the server reads in odd
    # spellings and near misses, repeated and folded fields, odd bytes in
    # values around the places they are looked at in blocks of 16 and 8.
    date = http_date(fixture.BASE_TIME)
    browser = request(b"GET", b"/small.txt", fields=BROWSER_FIELDS)
    corpus.add("fields", browser)
    corpus.add("fields", browser * 3 + PROBE)
    corpus.add("fields", browser + b"GET /one.txt HTTP/1.1\r\nHost: localhost\r\nX-Cut: v")
    corpus.add("fields", request(b"GET", b"/small.txt", fields=BROWSER_FIELDS + [b"Connection: close"]) + PROBE)
    corpus.add("fields", request(b"GET", b"/medium.bin", fields=BROWSER_FIELDS + [b"Range: bytes=10-19"]))
    corpus.add("fields", request(b"GET", b"/small.txt", b"HTTP/1.0", fields=BROWSER_FIELDS) + PROBE)
    corpus.add("fields", request(b"GET", b"/many/", fields=[b"X-F%03d: %s" % (i, b"v" * i) for i in range(120)]))
    corpus.add("fields", request(b"GET", b"/small.txt", fields=[f.lower() for f in BROWSER_FIELDS]) + PROBE)
    corpus.add("fields", request(b"GET", b"/small.txt", fields=[f.upper() for f in BROWSER_FIELDS]) + PROBE)
    # The fields the server reads, in every case, and names one byte off them.
    read = [
        (b"Range", b"bytes=0-4", b"/small.txt"), (b"If-Match", b'"x"', b"/small.txt"),
        (b"If-None-Match", b"*", b"/small.txt"), (b"If-Modified-Since", date, b"/small.txt"),
        (b"If-Unmodified-Since", http_date(fixture.BASE_TIME - 10), b"/small.txt"),
        (b"If-Range", b'"x"', b"/medium.bin"), (b"Connection", b"close", b"/small.txt"),
        (b"Expect", b"foo", b"/small.txt"), (b"Content-Length", b"3", b"/one.txt"),
        (b"Transfer-Encoding", b"chunked", b"/one.txt"), (b"Trailer", b"Content-Length", b"/one.txt"),
    ]
    for name, value, target in read:
        body = b""
        extra = []
        if name == b"Content-Length":
            body = b"abc"
        if name in (b"Transfer-Encoding", b"Trailer"):
            extra = [b"Transfer-Encoding: chunked"] if name == b"Trailer" else []
            body = b"3\r\nabc\r\n0\r\n\r\n"
        if name == b"If-Range":
            extra = [b"Range: bytes=0-4"]
        spellings = [name] + [flip_case(name, p) for p in range(4)]
        misses = [name + b"s", name[:-1], b"X-" + name, name.replace(b"-", b"_"), name[:1] + b"_" + name[2:],
                  name + b" ", b" " + name, name.replace(b"-", b"\x2d\x2d", 1)]
        for spelling in spellings + misses:
            fields = extra + [spelling + b": " + value]
            method = b"POST" if body else b"GET"
            corpus.add("fields", request(method, target, fields=fields, body=body) + PROBE)
            corpus.add("fields", request(method, target, fields=BROWSER_FIELDS + fields, body=body) + PROBE)
    # Repeated and folded fields the server reads.
    repeated = [
        [b"Range: bytes=0-1", b"Range: bytes=2-3"], [b"rANGE: bytes=0-1", b"range: bytes=2-3"],
        [b"If-None-Match: \"x\"", b"if-none-match: *"], [b"Connection: keep-alive", b"CONNECTION: close"],
        [b"Connection: foo", b"connection: bar", b"Connection: Close"],
        [b"Range: bytes=0-\r\n 1"], [b"Range:\r\n bytes=0-1"], [b"Range: bytes=0-1\r\n \r\n\t"],
        [b"Connection: keep-alive,\r\n\tclose"], [b"X-A: 1\r\n 2\r\n  3", b"Range: bytes=1-2"],
        [b"If-Modified-Since: " + date[:10] + b"\r\n " + date[11:]],
        [b"Content-Length: 3", b"content-length: 3"], [b"CONTENT-LENGTH: 3", b"Content-Length: 4"],
        [b"Expect: 100-continue", b"EXPECT: foo"],
    ]
    for fields in repeated:
        body = b"abc" if any(f.lower().startswith(b"content-length") for f in fields) else b""
        corpus.add("fields", request(b"POST" if body else b"GET", b"/small.txt", fields=fields, body=body) + PROBE)
    # Odd bytes at every place of a long value, before and after the blocks.
    for byte in (b"\x00", b"\x01", b"\x1f", b"\x7f", b"\x80", b"\xff", b"\t", b"\r", b" "):
        for at in (0, 7, 8, 15, 16, 17, 31, 32, 39):
            value = bytearray(b"v" * 40)
            value[at:at + 1] = byte
            corpus.add("fields", request(b"GET", b"/small.txt", fields=[b"X-Odd: " + bytes(value)]) + PROBE)
            corpus.add("fields", request(b"GET", b"/small.txt", fields=[b"Range: bytes=0-1" + bytes(value)]))
    # Odd names: every length around the blocks, bytes no name may hold, empty.
    for length in (1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33):
        corpus.add("fields", request(b"GET", b"/small.txt", fields=[b"n" * length + b": v"]) + PROBE)
        corpus.add("fields", request(b"GET", b"/small.txt", fields=[b"n" * (length - 1) + b"@: v"]) + PROBE)
    for name in (b"X\x00Y", b"X\x7fY", b"X\xffY", b"X Y", b"X\tY", b"", b"\xc3\xa9", b"a:b", b"-", b"!#$%&'*+.^_`|~"):
        corpus.add("fields", request(b"GET", b"/small.txt", fields=[name + b": v"]) + PROBE)
    # Request lines with blanks and line ends around the blocks they are searched in.
    for pad in (0, 1, 5, 6, 7, 8, 9, 13, 14, 15, 16, 17, 30, 31, 32):
        target = b"/small.txt" + (b"?" + b"q" * pad if pad else b"")
        corpus.add("fields", b"GET " + target + b" HTTP/1.1\r\nHost: a\r\n\r\n" + PROBE)
        corpus.add("fields", b"GET " + target + b" HTTP/1.1\nHost: a\n\n" + PROBE)
        corpus.add("fields", b"GET " + target + b"  HTTP/1.1\r\nHost: a\r\n\r\n")
        corpus.add("fields", b"GET " + target + b"\r\nHost: a\r\n\r\n")
        corpus.add("fields", b"GET " + target + b" HTTP/1.1 \r\nHost: a\r\n\r\n")
    # Bodies and pipelines whose bytes end with an empty line after the first head.
    corpus.add("fields", request(b"POST", b"/one.txt", fields=[b"Content-Length: 7"], body=b"abc\r\n\r\n") + PROBE)
    corpus.add("fields", request(b"POST", b"/one.txt", fields=[b"Content-Length: 4"], body=b"\r\n\r\n"))
    corpus.add("fields", request(b"GET", b"/one.txt") + b"garbage\r\n\r\n")
    corpus.add("fields", request(b"GET", b"/one.txt") + b"\n\n")
    corpus.add("fields", request(b"GET", b"/one.txt") + b"GET /small.txt HTTP/1.1\nHost: a\n\r\n")
    corpus.add("fields", b"GET /one.txt HTTP/1.1\r\nHost: a\r\nX: a\n\rB: c\r\n\r\n")
    corpus.add("fields", b"GET /one.txt HTTP/1.1\r\nHost: a\r\n\n\r\n" + PROBE)


# Requests that leave the connection open, for the pipelines.
def pool():
    return [
        request(b"GET", b"/small.txt"), request(b"HEAD", b"/small.txt"), request(b"GET", b"/empty.txt"),
        request(b"GET", b"/medium.bin", fields=[b"Range: bytes=0-99"]),
        request(b"GET", b"/medium.bin", fields=[b"Range: bytes=0-9,100-109"]),
        request(b"GET", b"/many/"), request(b"HEAD", b"/many/"), request(b"GET", b"/list2048/"),
        request(b"GET", b"/list2049/"), request(b"GET", b"/missing.txt"), request(b"GET", b"/site"),
        request(b"GET", b"/site/"), request(b"GET", b"//small.txt"), request(b"OPTIONS", b"*"),
        request(b"POST", b"/one.txt", fields=[b"Content-Length: 3"], body=b"abc"),
        request(b"POST", b"/one.txt", fields=[b"Transfer-Encoding: chunked"], body=b"3\r\nabc\r\n0\r\n\r\n"),
        request(b"GET", b"/small.txt", fields=[b"If-Modified-Since: " + http_date(fixture.BASE_TIME)]),
        request(b"GET", b"/small.txt", fields=[b"Range: bytes=5000-"]),
        request(b"GET", b"/one.txt", b"HTTP/1.0", fields=[b"Connection: keep-alive"]),
        request(b"GET", b"/secret.txt"), request(b"GET", b"/%00"), request(b"PUT", b"/sniff-png"),
        request(b"GET", b"/medium.bin"), request(b"HEAD", b"/large.bin"),
    ]


ENDINGS = [
    request(b"GET", b"/one.txt", fields=[b"Connection: close"]), request(b"GET", b"/one.txt", b"HTTP/1.0"),
    request(b"GET", b"/one.txt", fields=[b"Expect: foo"]), b"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
    request(b"GET", b"/one.txt", host=b""), request(b"GET", b"/many/", b"HTTP/1.0"),
    request(b"POST", b"/one.txt", fields=[b"Content-Length: 300000"], body=b"y" * 300000),
]


def pipeline_group(corpus, rng):
    requests = pool()
    for raw in requests:
        corpus.add("pipeline", raw * 3)
        for ending in ENDINGS:
            corpus.add("pipeline", raw + ending + PROBE)
    corpus.add("pipeline", b"".join(requests) + PROBE)
    corpus.add("pipeline", request(b"GET", b"/small.txt") * 64)
    corpus.add("pipeline", request(b"GET", b"/large.bin") + PROBE)
    corpus.add("pipeline", request(b"GET", b"/many/") * 20 + ENDINGS[0])
    for _ in range(120):
        chosen = [rng.choice(requests) for _ in range(rng.randint(2, 8))]
        if rng.random() < 0.4:
            chosen.insert(rng.randrange(len(chosen) + 1), rng.choice(ENDINGS))
        corpus.add("pipeline", b"".join(chosen))


SPLIT_BASES = [
    request(b"GET", b"/small.txt"),
    b"HEAD /many/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    request(b"GET", b"/medium.bin", fields=[b"Range: bytes=0-9,20-29"]),
    request(b"POST", b"/one.txt", fields=[b"Transfer-Encoding: chunked"],
            body=b"5;x=y\r\nhello\r\n0\r\nT: v\r\n\r\n") + PROBE,
    request(b"POST", b"/one.txt", fields=[b"Content-Length: 5"], body=b"hello") + b"\r\n" + PROBE,
    b"GET /one.txt HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n",
    b"GET /one.txt HTTP/1.1\nHost: a\n\n",
    b"OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
    request(b"PUT", b"/x", fields=[b"Expect: 100-continue", b"Content-Length: 4"], body=b"body"),
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    b"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
    request(b"GET", b"/small.txt", fields=[b'If-None-Match: "x"',
                                           b"If-Modified-Since: " + http_date(fixture.BASE_TIME)]),
    request(b"GET", b"/one.txt") + request(b"GET", b"/empty.txt", fields=[b"Connection: close"]),
    b"GET /small.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /one.txt HTTP/1.0\r\n\r\n",
    request(b"GET", b"/list2049/"),
]


def split_group(corpus):
    for base in SPLIT_BASES:
        for offset in range(1, len(base)):
            corpus.add("split", base[:offset], base[offset:], pause=SPLIT_PAUSE)


def slow_group(corpus):
    # A small receive window and small reads keep the server's socket full, so
    # its answers take the paths that wait for room.
    requests = pool() + [request(b"GET", b"/large.bin", fields=[b"Range: bytes=3500000-4700000"]),
                         request(b"GET", b"/large.bin", fields=[b"Range: bytes=0-9,4194300-4194310"]),
                         request(b"GET", b"/medium.bin", fields=[b"Range: bytes=0-29999,40000-69999"]),
                         request(b"GET", b"/", fields=[b"Connection: close"]),
                         request(b"GET", b"/many/", b"HTTP/1.0")]
    for raw in requests:
        corpus.add("slow", raw, slow=True)
        corpus.add("slow", raw + PROBE, slow=True)
    corpus.add("slow", b"".join(requests[:12]) + PROBE, slow=True)
    corpus.add("slow", request(b"GET", b"/medium.bin") * 4 + request(b"GET", b"/many/") * 4, slow=True)


def random_group(corpus, rng, count):
    files = fixture_targets()
    methods = [b"GET"] * 8 + [b"HEAD"] * 3 + [b"POST", b"PUT", b"DELETE", b"OPTIONS", b"FOO"]
    versions = [b"HTTP/1.1"] * 6 + [b"HTTP/1.0"] * 2 + [b"HTTP/1.2", b"HTTP/2.0"]
    dates = [http_date(fixture.BASE_TIME + d, f) for d in (-1, 0, 1) for f in ("imf", "rfc850", "asctime")]
    optional = [
        lambda: b"Range: " + rng.choice(range_values(rng.choice([0, 1, 1024, 70000]))),
        lambda: b"If-Modified-Since: " + rng.choice(dates),
        lambda: b"If-Unmodified-Since: " + rng.choice(dates),
        lambda: b"If-None-Match: " + rng.choice([b"*", b'"x"', b"W/*", b"", b'"x", *']),
        lambda: b"If-Match: " + rng.choice([b"*", b'"x"', b"", b", *"]),
        lambda: b"If-Range: " + rng.choice(dates + [b'"x"', b"junk"]),
        lambda: b"Connection: " + rng.choice([b"close", b"keep-alive", b"foo, close", b""]),
        lambda: b"Expect: " + rng.choice([b"100-continue", b"foo", b""]),
        lambda: b"Accept: */*", lambda: b"User-Agent: wire/1.0", lambda: b"X-Odd: \t value \t",
        lambda: b"Content-Type: text/plain", lambda: b"Cookie: a=b; c=d",
        lambda: b"Content-Length: " + rng.choice([b"0", b"3", b""]),
    ]
    for _ in range(count):
        target = rng.choice(files) if rng.random() < 0.7 else rng.choice(ODD_TARGETS)
        if target in (b"/large.bin",) and rng.random() < 0.8:
            target = b"/medium.bin"
        version = rng.choice(versions)
        fields = [rng.choice(optional)() for _ in range(rng.randint(0, 4))]
        host = b"" if version == b"HTTP/1.0" and rng.random() < 0.5 else HOST
        body = b"abc" if any(f == b"Content-Length: 3" for f in fields) else b""
        raw = request(rng.choice(methods), target, version, fields=fields, body=body, host=host)
        if rng.random() < 0.3:
            raw += PROBE
        corpus.add("random", raw)


def generate(seed=17, random_count=1500, groups=()):
    rng = random.Random(seed)
    corpus = Corpus()
    targets_group(corpus)
    ranges_group(corpus)
    conditional_group(corpus)
    framing_group(corpus)
    malformed_group(corpus)
    bodies_group(corpus)
    big_heads_group(corpus)
    fields_group(corpus)
    pipeline_group(corpus, rng)
    split_group(corpus)
    slow_group(corpus)
    random_group(corpus, rng, random_count)
    if groups:
        return [case for case in corpus.cases if case["id"].rsplit("-", 1)[0] in groups]
    return corpus.cases


def escape(data, limit=4000):
    """Printable text for bytes: \\r, \\n, \\t, \\xHH, and long runs of one byte shortened."""
    out = []
    i = 0
    while i < len(data):
        j = i
        while j < len(data) and data[j] == data[i]:
            j += 1
        run = j - i
        byte = data[i]
        if byte == 0x0A:
            piece = "\\n\n"
        elif byte == 0x0D:
            piece = "\\r"
        elif byte == 0x09:
            piece = "\\t"
        elif byte == 0x5C:
            piece = "\\\\"
        elif 0x20 <= byte < 0x7F:
            piece = chr(byte)
        else:
            piece = "\\x%02x" % byte
        if run > 16:
            out.append("%s{x%d}" % (piece.rstrip("\n"), run) + ("\n" if byte == 0x0A else ""))
        else:
            out.append(piece * run)
        i = j
    text = "".join(out)
    if len(text) > limit:
        text = text[:limit] + "... (%d bytes in all)" % len(data)
    return text


def describe(case):
    parts = []
    for number, write in enumerate(case["writes"]):
        if len(case["writes"]) > 1:
            parts.append("--- write %d of %d (%d bytes)%s\n" % (
                number + 1, len(case["writes"]), len(write),
                ", then a pause of %g s" % case["pause"] if number + 1 < len(case["writes"]) else ""))
        parts.append(escape(write))
    if case["shut"]:
        parts.append("\n--- then our side half-closed")
    if case["slow"]:
        parts.append("\n--- read slowly through a small receive buffer")
    return "".join(parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--seed", type=int, default=17)
    parser.add_argument("--random", type=int, default=1500, dest="random_count")
    parser.add_argument("--groups", default="", help="only these groups (comma-separated), e.g. split,pipeline")
    args = parser.parse_args()
    cases = generate(args.seed, args.random_count, [g for g in args.groups.split(",") if g])
    if args.out:
        with open(args.out, "wb") as out:
            pickle.dump(cases, out, protocol=4)
    if args.list:
        for case in cases:
            print("=== %s\n%s" % (case["id"], describe(case)))
    sizes = {}
    for case in cases:
        group = case["id"].rsplit("-", 1)[0]
        sizes[group] = sizes.get(group, 0) + 1
    total = sum(len(w) for c in cases for w in c["writes"])
    print("corpus: %d cases, %.1f MB of requests (%s)" % (
        len(cases), total / 1e6, ", ".join("%s %d" % kv for kv in sizes.items())), file=sys.stderr)


if __name__ == "__main__":
    main()
