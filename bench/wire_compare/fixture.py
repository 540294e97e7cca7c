#!/usr/bin/env python3
"""Makes the site that both servers of a wire comparison serve: ROOT/dist.

    fixture.py ROOT

Every byte and every time stamp is fixed, so two runs, made at any time in any
directory, give the same answers: contents come from a seeded generator and
every file, directory and link gets its modification time from MTIMES (links
their own, not their target's). ROOT/outside holds the target of a link that
leaves the site. Some entries are unreadable (mode 000); they answer 403 only
when the server does not run as root, which is why the collector drops to
nobody. Python 3 standard library only.
"""
import os
import random
import shutil
import sys

# Seconds since the epoch; chosen so that If-Modified-Since and friends have
# neighbours on both sides. FRACTION_FILE has a sub-second part, which dates
# must drop.
BASE_TIME = 1614834367  # 2021-03-04 05:06:07 UTC
OLD_TIME = 946684800  # 2000-01-01 00:00:00 UTC
FRACTION_NS = 500_000_000

LARGE_SIZE = 5 * 1024 * 1024 + 7  # more than one kernel copy call (4 MiB) and odd
MEDIUM_SIZE = 70_000
SMALL_TEXT = ("A small text file for the wire comparison, line %03d.\n")

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def seeded_bytes(seed, size):
    rng = random.Random(seed)
    return rng.randbytes(size)


def small_text():
    return "".join(SMALL_TEXT % i for i in range(20)).encode()[:1024]


# Regular files: path below dist -> content. Paths are bytes, since some names
# are not UTF-8.
def regular_files():
    files = {
        b"empty.txt": b"",
        b"small.txt": small_text(),
        b"one.txt": b"x",
        b"medium.bin": seeded_bytes(1, MEDIUM_SIZE),
        b"large.bin": seeded_bytes(2, LARGE_SIZE),
        b"page.html": b"<!DOCTYPE html><title>page</title><p>page</p>\n",
        b"INDEX.HTML": b"<p>upper-case index name, served as a file</p>\n",
        b"style.css": b"body { color: black; }\n",
        b"app.js": b"console.log('wire');\n",
        b"data.json": b'{"wire": true}\n',
        b"pic.png": PNG_MAGIC + seeded_bytes(3, 200),
        b"song.mp3": seeded_bytes(4, 300),
        b"archive.tar": seeded_bytes(5, 512),
        b"Mixed.CSS": b"p { margin: 0 }\n",
        b"notes.unknownext": b"plain words with an extension nobody knows\n",
        b"blob.unknownext": b"\x00\x01\x02binary\x03\x04" * 20,
        b"dot.": b"a name that ends in a dot\n",
        b".hidden": b"hidden but listed\n",
        b"archive.tar.gz": b"\x1f\x8b\x08" + seeded_bytes(6, 100),
        # No extension: the first bytes decide the type.
        b"sniff-html": b"  \n\t<!DOCTYPE HTML><p>sniffed</p>\n",
        b"sniff-html-lower": b"<html>lower</html>",
        b"sniff-comment": b"<!-- a comment -->",
        b"sniff-xml": b"<?xml version=\"1.0\"?><a/>",
        b"sniff-png": PNG_MAGIC + seeded_bytes(7, 64),
        b"sniff-pdf": b"%PDF-1.4\n%...\n",
        b"sniff-text": b"just some text\nover two lines\n",
        b"sniff-binary": b"text then a binary byte \x01 here\n",
        b"sniff-utf16": b"\xfe\xffzz text",
        b"sniff-bom8": b"\xef\xbb\xbfbom text",
        b"sniff-mp4": b"\x00\x00\x00\x18ftypmp42\x00\x00\x00\x00mp42isom" + b"\x00" * 8,
        b"sniff-gif": b"GIF89a" + seeded_bytes(8, 40),
        b"sniff-zip": b"PK\x03\x04" + seeded_bytes(9, 40),
        b"sniff-whitespace": b" \t\r\n\x0c ",
        b"sniff-late-binary": b"a" * 600 + b"\x00",
        b"sniff-esc": b"\x1b[1mbold\x1b[0m\n",
        # Names that need escaping in links and come back raw in Location.
        b"my file.txt": b"space\n",
        b"100%.txt": b"percent\n",
        b"a%20b.txt": b"literal percent-two-zero\n",
        "naïve.txt".encode(): b"utf-8 name\n",
        "日本語.html".encode(): b"<p>utf-8 html</p>\n",
        b"bad\xff\xfe.bin": b"invalid utf-8 name\n",
        b"q?mark.txt": b"question\n",
        b"hash#tag.txt": b"hash\n",
        b"a:b": b"colon\n",
        b"*": b"star\n",
        b"R&D.txt": b"ampersand\n",
        b"<b>.txt": b"angle\n",
        b'quote".txt': b"quote\n",
        b"apos'.txt": b"apostrophe\n",
        b"tab\there.txt": b"tab\n",
        b"new\nline.txt": b"newline\n",
        b"back\\slash.txt": b"backslash\n",
        b"ctl\x01.txt": b"control byte\n",
        b"plus+sign.txt": b"plus\n",
        b"semi;colon.txt": b"semicolon\n",
        b"n" * 250 + b".txt": b"long name\n",
        b"fraction.txt": b"modified at half a second\n",
        b"old.txt": b"modified in 2000\n",
        b"secret.txt": b"unreadable\n",
        # A directory with an index page and neighbours.
        b"site/index.html": b"<!DOCTYPE html><title>site</title><p>the site index</p>\n",
        b"site/other.txt": b"other\n",
        b"site/sub/deep.txt": b"deep\n",
        b"site/sub/more/deeper.txt": b"deeper\n",
        b"idxdir/index.html/inner.txt": b"inside a directory named index.html\n",
        b"noindexperm/index.html": b"<p>unreadable index</p>\n",
        b"noindexperm/visible.txt": b"visible\n",
        b"locked/inside.txt": b"in a locked directory\n",
        b"noexec/listed.txt": b"in a directory without search permission\n",
        b"dir.with.dot/file": b"in a directory with a dot\n",
        b"has space/file.txt": b"in a directory with a space\n",
        b"epoch/epoch.txt": b"modified at the epoch\n",
        b"empty.txt.d/x": b"",
    }
    # Sorting: case, digits, prefixes, a directory and a file of one stem.
    for index, name in enumerate([
            "a", "a.txt", "A", "B", "b", "a10", "a9", "a-1", "a_1", "a.b", "Z", "z", "0", "9",
            "~tilde", "_under", "-dash", ".dot", "..dots", "aa", "aaa", "ab", "é", "ü", "zz"]):
        files[b"many/" + name.encode()] = b"entry %d\n" % index
    for index in range(300):
        files[b"many/entry-%04d.dat" % (index * 7919 % 300)] = b"%d\n" % index
    files[b"many/sub-a/x"] = b""
    files[b"many/a.txt.d/x"] = b""
    return files


def listing_line_size(name):
    # Plain ASCII names only: link target and text are the name itself.
    return 16 + 2 * len(name)


def fill_listing(files, directory, body_size):
    """Entries that make the listing body of DIRECTORY exactly BODY_SIZE bytes."""
    remaining = body_size - len("<pre>\n</pre>\n")
    if remaining % 2 == 1:
        # Lines of plain names are even; "<" (3 bytes as link, 4 as text) is not.
        files[directory + b"/<"] = b""
        remaining -= 16 + 3 + 4
    index = 0
    while remaining > 200:
        name = b"f%03d-" % index + b"p" * 30
        files[directory + b"/" + name] = b""
        remaining -= listing_line_size(name)
        index += 1
    files[directory + b"/" + b"z" * ((remaining - 16) // 2)] = b""


# Symbolic links: path -> target.
SYMLINKS = {
    b"link.txt": b"small.txt",
    b"linkdir": b"site",
    b"dangling": b"nowhere.txt",
    b"outside.txt": b"../outside/outside.txt",
    b"loop": b"loop",
    b"site/up.html": b"../page.html",
}

EMPTY_DIRS = [b"emptydir", b"idxdir/index.html/empty"]

# Modes other than 644 for files and 755 for directories.
MODES = {
    b"secret.txt": 0o000,
    b"noindexperm/index.html": 0o000,
    b"locked": 0o000,
    b"noexec": 0o644,
}

# Modification times other than BASE_TIME (seconds, or (seconds, nanoseconds)).
MTIMES = {
    b"old.txt": OLD_TIME,
    b"fraction.txt": (BASE_TIME, FRACTION_NS),
    b"epoch": 0,
    b"epoch/epoch.txt": 0,
    b"site": BASE_TIME + 3600,
    b"many": BASE_TIME - 86400,
}


def all_files():
    files = regular_files()
    fill_listing(files, b"list2048", 2048)
    fill_listing(files, b"list2049", 2049)
    return files


def set_time(path, relative):
    value = MTIMES.get(relative, BASE_TIME)
    seconds, nanos = value if isinstance(value, tuple) else (value, 0)
    ns = seconds * 1_000_000_000 + nanos
    os.utime(path, ns=(ns, ns), follow_symlinks=False)


def make(root):
    root = os.fsencode(os.path.abspath(root))
    dist = os.path.join(root, b"dist")
    outside = os.path.join(root, b"outside")
    for path in (dist, outside):
        if os.path.lexists(path):
            # Unreadable directories first, so the tree can be removed.
            for top, dirs, _ in os.walk(path):
                for name in dirs:
                    os.chmod(os.path.join(top, name), 0o755, follow_symlinks=False)
            shutil.rmtree(path)
    os.umask(0o022)
    os.makedirs(dist)
    os.makedirs(outside)
    with open(os.path.join(outside, b"outside.txt"), "wb") as out:
        out.write(b"a file outside the site\n")
    set_time(os.path.join(outside, b"outside.txt"), b"")

    files = all_files()
    for relative, content in sorted(files.items()):
        path = os.path.join(dist, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content)
    for relative in EMPTY_DIRS:
        os.makedirs(os.path.join(dist, relative), exist_ok=True)
    for relative, target in sorted(SYMLINKS.items()):
        os.symlink(target, os.path.join(dist, relative))

    # Times after every entry exists (a new entry changes its directory's
    # time), deepest first; modes last, since a locked directory cannot be
    # touched inside.
    entries = []
    for top, dirs, names in os.walk(dist):
        for name in dirs + names:
            entries.append(os.path.join(top, name))
    entries.sort(key=lambda p: (-p.count(b"/"), p))
    for path in entries:
        set_time(path, os.path.relpath(path, dist))
    set_time(dist, b"")
    for relative, mode in MODES.items():
        os.chmod(os.path.join(dist, relative), mode)
    os.chmod(root, 0o755)
    return dist


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: fixture.py ROOT")
    make(sys.argv[1])


if __name__ == "__main__":
    main()
