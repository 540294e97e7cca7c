#!/usr/bin/env python3
"""Side-by-side load benchmark: our server against nginx and h2o (and lighttpd).

    bench/compare.py [--servers ours,nginx,h2o] [--tests small,index,...]
                     [--rounds 3] [--binary build/release/site-server]
                     [--site bench/out/site] [--duration 3] [--json FILE]

Each server in turn serves the same fixture (bench/make_fixture.sh) on port 3000,
pinned to CPUs 0-1 (CPU 0 alone on machines with fewer than 4 CPUs); wrk and this
script run on the other CPUs. As root the whole run happens in a private network
namespace of its own (loopback only), so nothing outside it is touched.

Every server is started once per round and stopped by its PID afterwards; rounds
are interleaved (every second round runs the servers in reverse order) and the
tables show medians. Before each measurement the answer is checked (status and
length, all 1000 listing entries, 206 with the right 100 bytes for the range); a
server that fails a check gets "n/a" and the reason instead of a figure.

"floor" is no server: bench/floor_server.cpp makes, per request, just the system
calls that a static file server must make when nothing is cached, so ours/floor
shows how close ours comes to that bound for small, index and range. Its newconn
figure is shown but is no floor (one thread accepts every connection); listing,
large and idle are not measured for it.

Tests: small, index, listing, range, newconn, large (MiB/s) and idle (10,000 idle
keep-alive connections: resident memory per connection, and the latency of
requests on fresh connections while they are open). Python 3 standard library only.
"""
import argparse
import errno
import json
import os
import platform
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
PORT = 3000
NETNS_MARK = "SITE_BENCH_IN_NETNS"
WRK_SCRIPT = os.path.join(HERE, "wrk_report.lua")
MAXCONN = 12000
LISTING_ENTRIES = ["entry-%04d.txt" % i for i in range(1, 1001)]
KNOWN_SERVERS = ("ours", "nginx", "h2o", "lighttpd", "floor")
FLOOR_TESTS = ("small", "index", "range", "newconn")  # what the floor program can answer
FLOOR_BOUNDS = ("small", "index", "range")  # where its figure is a bound for ours


def log(message):
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- tests

class Test:
    def __init__(self, name, path, conns, title, headers=(), unit="req/s", timeout="5s"):
        self.name, self.path, self.conns, self.title = name, path, conns, title
        self.headers, self.unit, self.timeout = list(headers), unit, timeout


TESTS = {
    "small": Test("small", "/small.txt", 64, "GET /small.txt (1 KiB), keep-alive"),
    "index": Test("index", "/", 64, "GET / (index.html, 2 KiB), keep-alive"),
    "listing": Test("listing", "/many/", 8, "GET /many/ (listing of 1000 files), keep-alive"),
    "range": Test("range", "/medium.bin", 64, "GET /medium.bin with Range: bytes=0-99, keep-alive",
                  headers=["Range: bytes=0-99"]),
    "newconn": Test("newconn", "/small.txt", 32, "GET /small.txt, a new connection per request",
                    headers=["Connection: close"]),
    "large": Test("large", "/large.bin", 4, "GET /large.bin (100 MiB), keep-alive", unit="MiB/s",
                  timeout="30s"),
    "idle": None,
}
ALL_TESTS = list(TESTS)


def http_get(path, headers=(), timeout=10.0, keep_body=True):
    """One request on a fresh connection. Returns (status, header dict, body or
    byte count, whether the server closed the connection after the response)."""
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        conn.putrequest("GET", path, skip_accept_encoding=True)
        for line in headers:
            name, value = line.split(":", 1)
            conn.putheader(name.strip(), value.strip())
        conn.endheaders()
        resp = conn.getresponse()
        if keep_body:
            body = resp.read()
        else:
            body = 0
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                chunk = resp.read(1 << 20)
                if not chunk:
                    break
                body += len(chunk)
        head = {k.lower(): v for k, v in resp.getheaders()}
        return resp.status, head, body, resp.will_close
    finally:
        conn.close()


def read_until_close(path, headers, timeout=5.0):
    """Raw request; reads to end of stream. None if the server kept the connection open."""
    req = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" % (
        path, PORT, "".join(h + "\r\n" for h in headers))
    data = b""
    deadline = time.monotonic() + timeout
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        s.sendall(req.encode())
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return data
            data += chunk
    return None


def check(test, site):
    """None when the server answers the test's request correctly, else why not."""
    dist = os.path.join(site, "dist")
    try:
        if test.name == "small":
            return expect(http_get("/small.txt"), 200, 1024)
        if test.name == "index":
            return expect(http_get("/"), 200, 2048)
        if test.name == "listing":
            status, _, body, _ = http_get("/many/")
            if status != 200:
                return "listing gave status %d" % status
            text = body.decode("utf-8", "replace")
            missing = [e for e in LISTING_ENTRIES if e not in text]
            return "listing lacks %d of 1000 entries (first: %s)" % (len(missing), missing[0]) if missing else None
        if test.name == "range":
            status, _, body, _ = http_get("/medium.bin", ["Range: bytes=0-99"])
            if status != 206 or len(body) != 100:
                return "Range bytes=0-99 gave %d with %d bytes" % (status, len(body))
            with open(os.path.join(dist, "medium.bin"), "rb") as f:
                if f.read(100) != body:
                    return "Range bytes=0-99 gave the wrong bytes"
            return None
        if test.name == "newconn":
            data = read_until_close("/small.txt", ["Connection: close"])
            if data is None:
                return "did not close the connection after a 'Connection: close' request"
            head, _, body = data.partition(b"\r\n\r\n")
            if status_of(data) != 200 or len(body) != 1024:
                return "Connection: close request gave %r with %d bytes" % (head[:20], len(body))
            return None
        if test.name == "large":
            return expect(http_get("/large.bin", keep_body=False, timeout=30), 200, 104857600)
        if test.name == "idle":
            return expect(http_get("/small.txt"), 200, 1024)
    except OSError as e:
        return "request failed: %s" % e
    except Exception as e:  # a malformed answer is a failed check, not a crash of the run
        return "bad answer: %s: %s" % (type(e).__name__, e)
    return "unknown test"


def expect(answer, status, length):
    got_status, _, body, _ = answer
    got = body if isinstance(body, int) else len(body)
    if got_status != status or got != length:
        return "expected %d with %d bytes, got %d with %d bytes" % (status, length, got_status, got)
    return None


# ---------------------------------------------------------------- processes

def proc_stat(pid):
    """(ppid, utime+stime ticks, start time) of a live process, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[1]), int(fields[11]) + int(fields[12]), int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def process_tree(root):
    """PIDs of root and its descendants, with their start times."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = proc_stat(int(entry))
            if st:
                children.setdefault(st[0], []).append((int(entry), st[2]))
    tree, todo = [], [(root, proc_stat(root)[2] if proc_stat(root) else 0)]
    while todo and len(tree) < 10000:
        pid, start = todo.pop()
        tree.append((pid, start))
        todo.extend(children.get(pid, []))
    return tree


def status_field(pid, name):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return 0


def socket_count(pid):
    n = 0
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                    n += 1
            except OSError:
                pass
    except OSError:
        pass
    return n


def port_open():
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=0.2):
            return True
    except OSError:
        return False


class Server:
    def __init__(self, name, argv, version, prepare=None, tests=None):
        self.name, self.argv, self.version, self.prepare = name, argv, version, prepare
        self.tests = tests  # None: every test
        self.proc, self.log_path, self.started = None, None, []

    def start(self, site, cpus, run_dir):
        if port_open():
            raise RuntimeError("port %d is already in use" % PORT)
        if self.prepare:
            self.prepare(run_dir)
        self.log_path = os.path.join(run_dir, self.name + ".log")
        with open(self.log_path, "ab") as out:
            self.proc = subprocess.Popen(["taskset", "-c", cpus_text(cpus)] + self.argv, cwd=site,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s exited with %s: %s" % (self.name, self.proc.returncode, self.log_tail()))
            if port_open():
                time.sleep(0.3)  # let every worker finish starting
                self.started = process_tree(self.proc.pid)
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("%s did not listen on port %d within 15 s" % (self.name, PORT))

    def pids(self):
        return [pid for pid, _ in process_tree(self.proc.pid)] if self.alive() else []

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def rss_kib(self):
        return sum(status_field(pid, "VmRSS") for pid in self.pids())

    def cpu_ticks(self):
        return sum((proc_stat(pid) or (0, 0, 0))[1] for pid in self.pids())

    def sockets(self):
        return sum(socket_count(pid) for pid in self.pids())

    def shape(self):
        pids = self.pids()
        return len(pids), sum(status_field(pid, "Threads") for pid in pids)

    def log_tail(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return " | ".join(f.read().strip().splitlines()[-5:])
        except OSError:
            return ""

    def stop(self):
        """SIGTERM to the server, SIGKILL after 5 s; then the same for any process it
        started that outlived it (only those still carrying their recorded start time)."""
        if self.proc is None:
            return
        known = process_tree(self.proc.pid) if self.alive() else []
        known += [p for p in self.started if p not in known]
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            left = [pid for pid, start in known
                    if pid != self.proc.pid and (proc_stat(pid) or (0, 0, -1))[2] == start]
            for pid in left:
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
            deadline = time.monotonic() + 3
            while left and time.monotonic() < deadline:
                left = [pid for pid in left if proc_stat(pid)]
                time.sleep(0.05)
        deadline = time.monotonic() + 5
        while port_open() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.proc, self.started = None, []


def fill(template, run_dir, values):
    with open(os.path.join(HERE, "peers", template)) as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@%s@" % key, str(value))
    path = os.path.join(run_dir, template)
    with open(path, "w") as f:
        f.write(text)
    return path


def tool_version(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        return (out.stdout + out.stderr).strip().splitlines()[0]
    except (OSError, IndexError, subprocess.TimeoutExpired):
        return "?"


def make_servers(args, workers, run_dir, site):
    dist = os.path.join(site, "dist")
    maxfds = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    values = {"DIST": dist, "RUN": run_dir, "WORKERS": workers, "MAXCONN": MAXCONN, "MAXFDS": maxfds}
    found = {}

    def peer(name, program, make_argv, version_argv, template):
        path = shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
        if not path:
            return
        conf = os.path.join(run_dir, template)

        def prepare(run_dir):
            fill(template, run_dir, values)
            if name == "h2o" and os.geteuid() != 0:
                with open(conf) as f:
                    lines = [l for l in f if not l.startswith("user:")]
                with open(conf, "w") as f:
                    f.writelines(lines)
        found[name] = Server(name, make_argv(path, conf), tool_version([path] + version_argv), prepare)

    peer("nginx", "nginx", lambda p, c: [p, "-e", "stderr", "-p", run_dir, "-c", c], ["-v"], "nginx.conf")
    peer("h2o", "h2o", lambda p, c: [p, "-c", c], ["-v"], "h2o.conf")
    peer("lighttpd", "lighttpd", lambda p, c: [p, "-D", "-f", c], ["-v"], "lighttpd.conf")
    binary = os.path.abspath(args.binary)
    if os.access(binary, os.X_OK):
        try:
            rev = subprocess.run(["git", "-C", TOP, "rev-parse", "--short", "HEAD"], capture_output=True,
                                 text=True, timeout=10).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            rev = ""
        found["ours"] = Server("ours", [binary], "%s, commit %s" % (os.path.relpath(binary, TOP), rev or "?"))
    floor = os.path.abspath(args.floor)
    if os.access(floor, os.X_OK):
        found["floor"] = Server("floor", [floor], "%s: the bare system calls of an uncached file answer"
                                % os.path.relpath(floor, TOP), tests=FLOOR_TESTS)
    return found


# ---------------------------------------------------------------- load

def cpus_text(cpus):
    ranges, start, prev = [], None, None
    for c in cpus:
        if start is None:
            start = prev = c
        elif c == prev + 1:
            prev = c
        else:
            ranges.append((start, prev))
            start = prev = c
    if start is not None:
        ranges.append((start, prev))
    return ",".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in ranges)


def run_wrk(test, client_cpus, duration, threads=4):
    argv = ["taskset", "-c", cpus_text(client_cpus), "wrk", "-t%d" % threads, "-c%d" % test.conns,
            "-d%ds" % duration, "--timeout", test.timeout, "-s", WRK_SCRIPT]
    for h in test.headers:
        argv += ["-H", h]
    argv.append("http://127.0.0.1:%d%s" % (PORT, test.path))
    out = subprocess.run(argv, capture_output=True, text=True, timeout=duration + 60)
    for line in reversed(out.stdout.splitlines()):
        if line.startswith("{"):
            return json.loads(line), " ".join(argv[3:-1] + [test.path])
    raise RuntimeError("wrk gave no result: %s" % (out.stderr.strip() or out.stdout.strip())[-300:])


def cpu_busy_ticks(cpus):
    """user+nice+system ticks of the given CPUs, from /proc/stat."""
    total = 0
    with open("/proc/stat") as f:
        for line in f:
            name = line.split(" ", 1)[0]
            if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus:
                fields = line.split()
                total += int(fields[1]) + int(fields[2]) + int(fields[3])
    return total


def measure(test, server, client_cpus, duration, server_cpus):
    ticks0, busy0, t0 = server.cpu_ticks(), cpu_busy_ticks(server_cpus), time.monotonic()
    raw, command = run_wrk(test, client_cpus, duration)
    wall = time.monotonic() - t0
    ticks1, busy1 = server.cpu_ticks(), cpu_busy_ticks(server_cpus)
    hz = os.sysconf("SC_CLK_TCK")
    seconds = raw["duration_us"] / 1e6
    value = raw["bytes"] / seconds / (1 << 20) if test.unit == "MiB/s" else raw["requests"] / seconds
    errors = {k: raw[k] for k in ("connect", "read", "write", "status", "timeout") if raw[k]}
    return {"value": value, "p50_ms": raw["p50_us"] / 1000, "p99_ms": raw["p99_us"] / 1000,
            "cpu_pct": 100.0 * (ticks1 - ticks0) / hz / wall,
            "other_pct": max(0.0, 100.0 * ((busy1 - busy0) - (ticks1 - ticks0)) / hz / wall),
            "errors": errors, "requests": raw["requests"], "command": command}


# ---------------------------------------------------------------- idle connections

IDLE_REQUEST = b"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n"


def status_of(data):
    """Status code of a raw HTTP/1.x answer, or 0."""
    line = data.split(b"\r\n", 1)[0].split()
    if len(line) >= 2 and line[0] in (b"HTTP/1.0", b"HTTP/1.1") and line[1].isdigit():
        return int(line[1])
    return 0


def response_complete(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value.strip() or 0)
    return False


def open_idle(count, window, seconds):
    """Opens `count` connections, `window` at a time, each of which makes one
    keep-alive request and reads the whole answer; returns the idle sockets and
    the failures by reason."""
    sel = selectors.DefaultSelector()
    idle, failures, started = [], {}, 0
    deadline = time.monotonic() + seconds

    def fail(sock, reason):
        failures[reason] = failures.get(reason, 0) + 1
        try:
            sel.unregister(sock)
        except (KeyError, ValueError):
            pass
        sock.close()

    while time.monotonic() < deadline:
        while started < count and len(sel.get_map()) < window:
            started += 1
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            rc = s.connect_ex(("127.0.0.1", PORT))
            if rc not in (0, errno.EINPROGRESS):
                failures[errno.errorcode.get(rc, str(rc))] = failures.get(errno.errorcode.get(rc, str(rc)), 0) + 1
                s.close()
                continue
            sel.register(s, selectors.EVENT_WRITE, b"")
        if not sel.get_map():
            break
        for key, _ in sel.select(timeout=max(0.0, min(0.5, deadline - time.monotonic()))):
            s, data = key.fileobj, key.data
            if key.events == selectors.EVENT_WRITE:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    fail(s, errno.errorcode.get(err, str(err)))
                    continue
                try:
                    if s.send(IDLE_REQUEST) != len(IDLE_REQUEST):
                        fail(s, "short send")
                        continue
                except OSError as e:
                    fail(s, errno.errorcode.get(e.errno, str(e.errno)))
                    continue
                sel.modify(s, selectors.EVENT_READ, b"")
                continue
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError as e:
                fail(s, errno.errorcode.get(e.errno, str(e.errno)))
                continue
            if not chunk:
                fail(s, "closed by server")
                continue
            data += chunk
            if response_complete(data):
                sel.unregister(s)
                if status_of(data) == 200:
                    idle.append(s)
                else:
                    reason = "status %d" % status_of(data)
                    failures[reason] = failures.get(reason, 0) + 1
                    s.close()
            else:
                sel.modify(s, selectors.EVENT_READ, data)
    for key in list(sel.get_map().values()):
        fail(key.fileobj, "timed out")
    if started < count:
        failures["not started"] = count - started
    sel.close()
    return idle, failures


def probe(count, timeout=2.0):
    """Sequential requests, each on a fresh connection; latency to the end of the body in ms."""
    req = b"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nConnection: close\r\n\r\n"
    latencies, failed = [], 0
    for _ in range(count):
        if failed >= 3 and not latencies:
            break
        t0 = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
                s.sendall(req)
                data = b""
                while not response_complete(data):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            if response_complete(data) and status_of(data) == 200:
                latencies.append((time.monotonic() - t0) * 1000)
            else:
                failed += 1
        except OSError:
            failed += 1
    return latencies, failed


def still_open(socks):
    n = 0
    for s in socks:
        try:
            s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        except BlockingIOError:
            n += 1
        except OSError:
            pass
    return n


def measure_idle(server, count, hold):
    rss_before = server.rss_kib()
    t0 = time.monotonic()
    socks, failures = open_idle(count, window=256, seconds=30)
    open_seconds = time.monotonic() - t0
    try:
        time.sleep(hold)
        rss_idle = server.rss_kib()
        held = server.sockets()
        latencies, probe_failed = probe(20)
        open_after = still_open(socks)
    finally:
        for s in socks:
            s.close()
    notes = []
    if failures:
        notes.append("failed to open: " + ", ".join("%s %d" % kv for kv in sorted(failures.items())))
    if probe_failed:
        notes.append("%d probes failed" % probe_failed)
    if open_after < len(socks):
        notes.append("%d closed by the server" % (len(socks) - open_after))
    return {"opened": len(socks), "held_sockets": held, "open_seconds": open_seconds,
            "rss_before_kib": rss_before, "rss_idle_kib": rss_idle,
            "value": (rss_idle - rss_before) / len(socks) if socks else None,
            "p50_ms": statistics.median(latencies) if latencies else None,
            "max_ms": max(latencies) if latencies else None,
            "ok": not probe_failed and len(socks) == count and open_after == len(socks),
            "notes": notes}


# ---------------------------------------------------------------- report

def fmt_value(v, unit):
    if v is None:
        return "n/a"
    if unit == "KiB":
        return "%.2f" % v
    return "{:,.0f}".format(v) if v >= 100 else "{:,.1f}".format(v)


def fmt_ms(v):
    if v is None:
        return "-"
    return "%.0f µs" % (v * 1000) if v < 1 else "%.2f ms" % v


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spread(values):
    values = [v for v in values if v is not None]
    if len(values) < 2 or not statistics.median(values):
        return "-"
    return "±%.0f%%" % (50.0 * (max(values) - min(values)) / abs(statistics.median(values)))


def ratio(a, b):
    if a is None or b is None or b == 0 or a <= 0 or b < 0:
        return "-"
    return "%.2f" % (a / b)


def report(results, servers, tests, args, client_cpus, server_cpus, versions, elapsed):
    out = []
    out.append("# Side-by-side benchmark, %s" % time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
    out.append("")
    out.append("- machine: %d CPUs (%s), Linux %s; servers on CPUs %s, load on CPUs %s" % (
        os.cpu_count(), cpu_model(), platform.release(), cpus_text(server_cpus), cpus_text(client_cpus)))
    out.append("- %d round(s), the medians shown; %d s of wrk per measurement; run took %.0f s" % (
        args.rounds, args.duration, elapsed))
    others = [r["other_pct"] for rows in results.values() for samples in rows.values()
              for r in samples if "other_pct" in r]
    if others:
        out.append("- other tasks on the server CPUs during the measurements: %.0f%% of a CPU on average, "
                   "%.0f%% at most (keep the machine otherwise idle)" % (statistics.mean(others), max(others)))
    out.append("- load: %s" % versions["wrk"])
    for name in servers:
        shape = versions.get(name + "-shape")
        out.append("- %s: %s%s" % (name, versions[name],
                                  " (%s)" % plural_shape(shape) if shape else ""))
    ours = "ours" in servers
    peers = [s for s in servers if s != "ours"]
    for test in tests:
        out.append("")
        rows = results.get(test, {})
        if test == "idle":
            out.append("## idle: {:,} idle keep-alive connections".format(args.idle_count))
            out.append("")
            out.append("Each connection makes one request, then stays open and silent. Memory: "
                       "growth of VmRSS summed over the server's processes, per connection (lower is better). "
                       "Probe: 20 requests, each on a new connection, while they are open.")
            out.append("")
            head = "| server | KiB per connection | spread | RSS before | RSS with idle | probe p50 | probe max |"
            line = "|---|---:|---:|---:|---:|---:|---:|"
            if ours:
                head += " server/ours memory |"
                line += "---:|"
            out.append(head + " notes |")
            out.append(line + "---|")
            ours_mem = median([r["value"] for r in rows.get("ours", []) if "value" in r])
            for name in servers:
                samples = [r for r in rows.get(name, []) if "value" in r]
                notes = sorted({n for r in rows.get(name, []) for n in r.get("notes", [])})
                mem = median([r["value"] for r in samples])
                row = "| %s | %s | %s | %s | %s | %s | %s |" % (
                    name, fmt_value(mem, "KiB"), spread([r["value"] for r in samples]),
                    mib(median([r["rss_before_kib"] for r in samples])),
                    mib(median([r["rss_idle_kib"] for r in samples])),
                    fmt_ms(median([r["p50_ms"] for r in samples])),
                    fmt_ms(median([r["max_ms"] for r in samples])))
                if ours:
                    row += " %s |" % ("" if name == "ours" else ratio(mem, ours_mem))
                out.append(row + " %s |" % "; ".join(notes))
            if ours:
                out.append("")
                out.append("server/ours above 1: ours uses less memory per idle connection.")
            continue
        t = TESTS[test]
        out.append("## %s: %s" % (test, t.title))
        out.append("")
        out.append("`wrk -t4 -c%d -d%ds%s` (higher is better)" % (
            t.conns, args.duration, "".join(" -H '%s'" % h for h in t.headers)))
        out.append("")
        head = "| server | %s | spread | p50 | p99 | server CPU |" % t.unit
        line = "|---|---:|---:|---:|---:|---:|"
        if ours:
            head += " ours/server |"
            line += "---:|"
        out.append(head + " notes |")
        out.append(line + "---|")
        ours_value = median([r["value"] for r in rows.get("ours", []) if "value" in r])
        for name in servers:
            samples = [r for r in rows.get(name, []) if "value" in r]
            notes = sorted({n for r in rows.get(name, []) for n in r.get("notes", [])})
            other = max([r["other_pct"] for r in samples], default=0)
            if other >= 10:
                notes.append("other tasks took up to %.0f%% of a CPU on the server CPUs" % other)
            value = median([r["value"] for r in samples])
            row = "| %s | %s | %s | %s | %s | %s |" % (
                name, fmt_value(value, t.unit), spread([r["value"] for r in samples]),
                fmt_ms(median([r["p50_ms"] for r in samples])), fmt_ms(median([r["p99_ms"] for r in samples])),
                "%.0f%%" % median([r["cpu_pct"] for r in samples]) if samples else "-")
            if ours:
                row += " %s |" % ("" if name == "ours" else ratio(ours_value, value))
            if name == "floor" and test == "newconn" and samples:
                notes.append("no floor: one thread accepts every connection")
            out.append(row + " %s |" % "; ".join(notes))
    if ours and peers:
        out.append("")
        out.append("## Summary: ours against each peer")
        out.append("")
        out.append("Above 1 means ours is better: ours/peer for throughput, peer/ours for memory.")
        if "floor" in peers:
            out.append("vs floor: near 1 means ours adds little to the bare system calls of an uncached "
                       "answer (small, index, range); newconn, in brackets, is no floor.")
        out.append("")
        out.append("| test | " + " | ".join("vs %s" % p for p in peers) + " |")
        out.append("|---|" + "---:|" * len(peers))
        for test in tests:
            rows = results.get(test, {})
            ours_value = median([r["value"] for r in rows.get("ours", []) if "value" in r])
            cells = []
            for p in peers:
                peer_value = median([r["value"] for r in rows.get(p, []) if "value" in r])
                cell = ratio(peer_value, ours_value) if test == "idle" else ratio(ours_value, peer_value)
                if p == "floor" and test not in FLOOR_BOUNDS and cell != "-":
                    cell = "(%s)" % cell
                cells.append(cell)
            out.append("| %s | %s |" % (test, " | ".join(cells)))
    return "\n".join(out) + "\n"


def plural_shape(shape):
    processes, threads = shape
    return "%d process%s, %d thread%s" % (processes, "" if processes == 1 else "es",
                                          threads, "" if threads == 1 else "s")


def mib(kib):
    return "-" if kib is None else "%.1f MiB" % (kib / 1024)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


# ---------------------------------------------------------------- main

def reexec_in_netns():
    """A private network namespace with only loopback: port 3000 of the host is never touched."""
    env = dict(os.environ, **{NETNS_MARK: "1"})
    script = 'ip link set lo up && exec "$0" "$@"'
    argv = ["unshare", "-n", "--", "sh", "-c", script, sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
    os.execvpe("unshare", argv, env)


def split_cpus():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= 4:
        return cpus[:2], cpus[2:]
    if len(cpus) >= 2:
        return cpus[:1], cpus[1:]
    return cpus, cpus


def run_one(test, server, args, client_cpus, server_cpus):
    if test == "idle":
        sample = measure_idle(server, args.idle_count, args.idle_hold)
        log("  idle: %s KiB per connection, probe p50 %s" % (
            fmt_value(sample["value"], "KiB"), fmt_ms(sample["p50_ms"])))
        return sample
    t = TESTS[test]
    sample = measure(t, server, client_cpus, args.duration, server_cpus)
    sample["notes"] = []
    if sample["errors"]:
        sample["notes"].append("wrk errors: " + ", ".join("%s %d" % kv for kv in sorted(sample["errors"].items())))
    log("  %s: %s %s" % (test, fmt_value(sample["value"], t.unit), t.unit))
    return sample


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--servers", default="ours,nginx,h2o,floor",
                    help="comma-separated: ours, nginx, h2o, lighttpd, floor")
    ap.add_argument("--tests", default=",".join(ALL_TESTS), help="comma-separated, default all: %(default)s")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--binary", default=os.path.join(TOP, "build", "release", "site-server"),
                    help="our server (default: %(default)s)")
    ap.add_argument("--floor", default=os.path.join(TOP, "build", "release", "floor_server"),
                    help="the floor program (default: %(default)s)")
    ap.add_argument("--site", default=os.path.join(HERE, "out", "site"),
                    help="directory holding dist/; made by bench/make_fixture.sh when missing")
    ap.add_argument("--duration", type=int, default=3, help="seconds of wrk per measurement")
    ap.add_argument("--idle-count", type=int, default=10000)
    ap.add_argument("--idle-hold", type=float, default=3.0, help="seconds the idle connections are held before probing")
    ap.add_argument("--json", help="write every sample to this file")
    ap.add_argument("--output", help="also write the Markdown report to this file")
    ap.add_argument("--no-netns", action="store_true", help="stay in the current network namespace")
    args = ap.parse_args()

    servers = [s.strip() for s in args.servers.split(",") if s.strip()]
    tests = [t.strip() for t in args.tests.split(",") if t.strip()]
    unknown = [t for t in tests if t not in TESTS] + [s for s in servers if s not in KNOWN_SERVERS]
    if unknown or not servers or not tests or args.rounds < 1 or args.duration < 1:
        ap.error("unknown or empty: %s" % ", ".join(unknown or ["servers, tests, rounds or duration"]))
    if not shutil.which("wrk") and any(t != "idle" for t in tests):
        sys.exit("compare.py: wrk is not installed (bench/run.sh installs it)")

    if os.environ.get(NETNS_MARK) != "1" and not args.no_netns:
        if os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
            os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
            reexec_in_netns()
        log("not root: running in the current network namespace")

    site = os.path.abspath(args.site)
    if not os.path.isfile(os.path.join(site, "dist", "large.bin")):
        subprocess.run([os.path.join(HERE, "make_fixture.sh"), site], check=True, stdout=subprocess.DEVNULL)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the servers inherit it
    if "idle" in tests and args.idle_count + 200 > hard:
        args.idle_count = max(100, hard - 200)
        log("descriptor limit %d: idle test reduced to %d connections" % (hard, args.idle_count))

    server_cpus, client_cpus = split_cpus()
    os.sched_setaffinity(0, client_cpus)  # this script and wrk stay off the server CPUs
    run_dir = tempfile.mkdtemp(prefix="site-bench-")
    os.chmod(run_dir, 0o755)
    available = make_servers(args, len(server_cpus), run_dir, site)
    missing = [s for s in servers if s not in available]
    if missing:
        shutil.rmtree(run_dir, ignore_errors=True)
        sys.exit("compare.py: not available: %s (ours: build it or pass --binary; peers: bench/run.sh installs them)"
                 % ", ".join(missing))
    versions = {name: available[name].version for name in servers}
    versions["wrk"] = tool_version(["wrk", "-v"]).split(" Copyright")[0]

    results = {t: {} for t in tests}
    started = time.monotonic()
    current = None
    try:
        for rnd in range(args.rounds):
            order = servers if rnd % 2 == 0 else list(reversed(servers))
            for name in order:
                server = available[name]
                log("round %d/%d: %s" % (rnd + 1, args.rounds, name))
                try:
                    current = server
                    server.start(site, server_cpus, run_dir)
                except RuntimeError as e:
                    current = None
                    for t in tests:
                        results[t].setdefault(name, []).append({"notes": ["did not start: %s" % e]})
                    continue
                try:
                    if any(t != "idle" for t in tests):
                        run_wrk(TESTS["small"], client_cpus, 1)  # warm-up
                    versions[name + "-shape"] = server.shape()
                    for t in tests:
                        samples = results[t].setdefault(name, [])
                        if server.tests is not None and t not in server.tests:
                            samples.append({"notes": ["not measured: the floor answers only %s"
                                                      % ", ".join(server.tests)]})
                            continue
                        if not server.alive():
                            samples.append({"notes": ["server exited: %s" % server.log_tail()]})
                            continue
                        reason = check(TESTS[t] or Test("idle", "/small.txt", 0, ""), site)
                        if reason:
                            samples.append({"notes": [reason]})
                            log("  %s: check failed: %s" % (t, reason))
                            continue
                        try:
                            sample = run_one(t, server, args, client_cpus, server_cpus)
                        except (RuntimeError, OSError, ValueError, subprocess.SubprocessError) as e:
                            sample = {"notes": ["measurement failed: %s" % e]}
                            log("  %s: measurement failed: %s" % (t, e))
                        samples.append(sample)
                finally:
                    server.stop()
                    current = None
    except KeyboardInterrupt:
        log("interrupted")
    finally:
        if current:
            current.stop()
        shutil.rmtree(run_dir, ignore_errors=True)

    text = report(results, servers, tests, args, client_cpus, server_cpus, versions, time.monotonic() - started)
    sys.stdout.write(text)
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "versions": versions}, f, indent=1, default=str)


if __name__ == "__main__":
    main()
