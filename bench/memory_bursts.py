#!/usr/bin/env python3
"""Memory under bursts of held connections: what they cost and whether it comes back.

    bench/memory_bursts.py --server build/release/site-server            # full run
    bench/memory_bursts.py --server ... --short                         # CI form
    bench/memory_bursts.py --server ... --cgroup-only                   # the 128 MiB run alone

Runs as root inside a private network namespace of its own (it re-executes
itself under `unshare -n`; only loopback is up), with the kernel's send
buffers capped at 32 KiB (net.ipv4.tcp_wmem). The server runs on CPUs 0-1,
the clients on the others. Two kinds of held connection, from 127.0.0.2-9:

  half-head    about 2 KB of a request head sent, never finished
  slow-reader  GET of a 1 MiB file with a 4 KiB receive buffer, nothing read

Each burst opens N connections of one kind, waits until the server has read
every request and (slow readers) answered into every socket, takes the RSS
held, closes them, and takes the RSS 10 s later. A probe request on a fresh
connection follows every burst. Then a run under a 128 MiB memory cgroup (a
child of this process's own; v1 or v2): three bursts of 5,000 slow readers,
then three of 10,000 half heads, each followed by a probe.

Every loop and wait is bounded. Exit status 0 when every probe was answered
and, for the cgroup run, the server survived; 1 otherwise.
"""

import argparse
import errno
import fcntl
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time

PORT = 3000
SOURCES = [f"127.0.0.{i}" for i in range(2, 10)]
BIG_SIZE = 1 << 20
HALF_HEAD = (b"GET /probe.html HTTP/1.1\r\nHost: localhost\r\nX-Padding: " + b"p" * 1980)
SLOW_GET = b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"
LISTING_ENTRIES = 5000
LISTING_GET = b"GET /list/ HTTP/1.1\r\nHost: localhost\r\n\r\n"
# 1,000 ranges of one byte each, a head of about 10 KB.
MULTIRANGE_GET = (b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\nRange: bytes="
                  + ",".join(f"{i * 1000}-{i * 1000}" for i in range(1000)).encode() + b"\r\n\r\n")
# A POST answered at once whose declared body has not all come: the server
# waits to drop the rest.
POST_DROP = b"POST /probe.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n" + b"b" * 100
PAYLOADS = {"half-head": HALF_HEAD, "slow-reader": SLOW_GET, "listing-reader": LISTING_GET,
            "multirange-reader": MULTIRANGE_GET, "post-drop": POST_DROP}
PROBE_INTERVAL = 0.0015  # the keep-alive probe's pace
PROBE_TIMEOUT = 5.0      # an answer later than this counts as not answered
CLIENT_RCVBUF = 4096
SETTLE_LIMIT = 60.0      # seconds a burst may take to be read and answered
AFTER_CLOSE = 10.0       # seconds between the close and "RSS after"
CGROUP_LIMIT = 128 << 20
CGROUP_AFTER_CLOSE = 2.0  # the cgroup run's bursts follow each other closely


def log(text):
    print(text, file=sys.stderr, flush=True)


def cpu_sets():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= 4:
        return cpus[:2], cpus[2:]
    return cpus[:1], cpus[1:] or cpus[:1]


def cpu_text(cpus):
    return ",".join(str(c) for c in cpus)


def status_kib(pid, key):
    """A KiB figure of /proc/PID/status, such as VmRSS or VmSize."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def server_sockets():
    """Receive-queue sizes of the established server-side sockets of PORT."""
    queues = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state, queue = fields[1], fields[3], fields[4]
                    if state != "01" or int(local.rsplit(":", 1)[1], 16) != PORT:
                        continue
                    queues.append(int(queue.split(":")[1], 16))
        except OSError:
            pass
    return queues


def make_site(root):
    dist = os.path.join(root, "dist")
    os.makedirs(dist, exist_ok=True)
    with open(os.path.join(dist, "probe.html"), "w") as f:
        f.write("<!doctype html><title>probe</title>\n")
    with open(os.path.join(dist, "big.bin"), "wb") as f:
        f.write(os.urandom(BIG_SIZE))
    listing = os.path.join(dist, "list")
    os.makedirs(listing, exist_ok=True)
    for i in range(LISTING_ENTRIES):
        # 45-byte names.
        open(os.path.join(listing, f"entry-{i:05d}-" + "n" * 33), "w").close()


def probe():
    """One GET on a fresh connection; True when it is answered 200 in full."""
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
            s.sendall(b"GET /probe.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = b""
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data.startswith(b"HTTP/1.1 200 ") and data.endswith(b"<title>probe</title>\n")
    except OSError:
        return False


def probe_loop(path):
    """The keep-alive probe: a GET every PROBE_INTERVAL on one connection,
    each answer's send time and wait written to `path` (seconds of
    CLOCK_MONOTONIC, milliseconds; "fail" for no answer within
    PROBE_TIMEOUT, after which it connects anew). Runs until SIGTERM."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    request = b"GET /probe.html HTTP/1.1\r\nHost: localhost\r\n\r\n"
    out = open(path, "w", buffering=1)
    sock = None
    while True:
        if sock is None:
            try:
                sock = socket.create_connection(("127.0.0.1", PORT), timeout=PROBE_TIMEOUT)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                out.write(f"{time.monotonic():.6f} fail\n")
                sock = None
                time.sleep(0.1)
                continue
        sent = time.monotonic()
        try:
            sock.sendall(request)
            data = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    raise OSError("closed")
                data += chunk
                end = data.find(b"\r\n\r\n")
                if end >= 0:
                    length = int(data[:end].lower().split(b"content-length:")[1].split(b"\r\n")[0])
                    if len(data) >= end + 4 + length:
                        break
            out.write(f"{sent:.6f} {(time.monotonic() - sent) * 1000:.3f}\n")
        except (OSError, ValueError, IndexError):
            out.write(f"{sent:.6f} fail\n")
            sock.close()
            sock = None
        time.sleep(PROBE_INTERVAL)


class Prober:
    """Runs probe_loop in a process of its own (on the last client CPU)."""

    def __init__(self, cpu):
        self.path = tempfile.mktemp(prefix="memory-bursts-probe-")
        self.process = subprocess.Popen(["taskset", "-c", str(cpu), sys.executable, os.path.abspath(__file__),
                                         "--server", "-", "--probe-loop", self.path])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not self.samples():
            time.sleep(0.05)

    def samples(self):
        try:
            with open(self.path) as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        result = []
        for line in lines:
            fields = line.split()
            if len(fields) == 2:
                result.append((float(fields[0]), None if fields[1] == "fail" else float(fields[1])))
        return result

    def worst(self, begin, end):
        """(worst answer in ms, answers, failures) of the probes sent in [begin, end)."""
        chosen = [w for t, w in self.samples() if begin <= t < end]
        answered = [w for w in chosen if w is not None]
        return (max(answered) if answered else None, len(answered), len(chosen) - len(answered))

    def stop(self):
        self.process.terminate()
        self.process.wait(5)
        try:
            os.unlink(self.path)
        except OSError:
            pass


def worst_text(worst):
    w, answered, failed = worst
    text = "-" if w is None else f"{w:.1f}"
    return text + (f" ({failed} FAILED)" if failed else "")


class Server:
    def __init__(self, binary, site, cpus, cgroup_procs=None, wrapper="", stderr_path=None):
        self.binary = binary
        prefix = ""
        if cgroup_procs:
            prefix = f"echo $$ > {cgroup_procs} && "
        command = f"{prefix}exec taskset -c {cpu_text(cpus)} {wrapper} {binary}"
        self.stderr = open(stderr_path, "wb") if stderr_path else subprocess.DEVNULL
        self.process = subprocess.Popen(["sh", "-c", command], cwd=site, stderr=self.stderr,
                                        preexec_fn=raise_fd_limit)
        self.pid = self.process.pid
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise SystemExit(f"memory_bursts: the server exited at start ({self.process.returncode})")
            if probe():
                self.fds = fd_count(self.pid)
                return
            time.sleep(0.05)
        self.stop()
        raise SystemExit("memory_bursts: the server did not answer within 10 s")

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)


def raise_fd_limit():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def open_burst(kind, count, partial=False, time_limit=SETTLE_LIMIT):
    """Opens `count` connections and sends each its request; returns the sockets.
    With `partial`, connections that fail or have not connected within
    `time_limit` are left out (a server that leaves them in its backlog)."""
    sockets = []
    pending = {}
    poller = select.epoll()
    payload = PAYLOADS[kind]
    deadline = time.monotonic() + time_limit
    opened = 0
    batch = 256
    while (opened < count or pending) and time.monotonic() < deadline:
        while opened < count and len(pending) < batch:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if kind != "half-head":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, CLIENT_RCVBUF)
            s.bind((SOURCES[opened % len(SOURCES)], 0))
            s.setblocking(False)
            code = s.connect_ex(("127.0.0.1", PORT))
            if code not in (0, errno.EINPROGRESS):
                s.close()
                if partial:
                    opened += 1
                    continue
                raise SystemExit(f"memory_bursts: connect failed: {os.strerror(code)}")
            pending[s.fileno()] = s
            poller.register(s.fileno(), select.EPOLLOUT)
            opened += 1
        for fd, _ in poller.poll(1.0):
            s = pending.pop(fd)
            poller.unregister(fd)
            code = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if code != 0:
                s.close()
                if partial:
                    continue
                raise SystemExit(f"memory_bursts: connect failed: {os.strerror(code)}")
            try:
                s.send(payload)
            except OSError:
                s.close()
                if partial:
                    continue
                raise
            sockets.append(s)
    poller.close()
    if partial:
        for s in pending.values():
            s.close()
        return sockets
    if len(sockets) < count:
        for s in sockets + list(pending.values()):
            s.close()
        raise SystemExit(f"memory_bursts: only {len(sockets)} of {count} connections opened")
    return sockets


def unread(sock):
    buf = fcntl.ioctl(sock.fileno(), termios.FIONREAD, struct.pack("i", 0))
    return struct.unpack("i", buf)[0]


def wait_served(kind, sockets, server):
    """Waits until the server holds every connection in its state: each request
    read from the kernel and, for slow readers, each answer begun."""
    count = len(sockets)
    deadline = time.monotonic() + SETTLE_LIMIT
    while time.monotonic() < deadline and server.alive():
        queues = server_sockets()
        # A dropped body's rest never comes: its server holds the connection
        # with nothing left to read only once it has answered.
        read_all = len(queues) >= count and (kind == "post-drop" or all(q == 0 for q in queues))
        answered = kind == "half-head" or all(unread(s) > 0 for s in sockets)
        if read_all and answered:
            break
        time.sleep(0.2)
    else:
        return False
    # Let the worker finish what the last readiness reports started.
    last = rss_kib(server.pid)
    for _ in range(20):
        time.sleep(0.25)
        now = rss_kib(server.pid)
        if now is None or abs(now - last) < 64:
            break
        last = now
    return True


def burst(server, kind, count, baseline, after_wait=AFTER_CLOSE, prober=None):
    sockets = open_burst(kind, count)
    settled = wait_served(kind, sockets, server)
    held = rss_kib(server.pid) if server.alive() else None
    # The probe's pace while the burst is held, before anything is freed.
    time.sleep(1.0)
    closing = time.monotonic()
    for s in sockets:
        # A reset, as from a client that gives up: nothing lingers in TIME_WAIT.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    # The server closes every socket, then has `after_wait` seconds.
    deadline = time.monotonic() + SETTLE_LIMIT
    while time.monotonic() < deadline and server.alive() and (fd_count(server.pid) or 0) > server.fds:
        time.sleep(0.01)
    closed = time.monotonic()
    time.sleep(after_wait)
    after = rss_kib(server.pid) if server.alive() else None
    ok = server.alive() and probe()
    worst_close = worst_give_back = worst_held = None
    if prober is not None:
        worst_held = prober.worst(closing - 1.0, closing)
        worst_close = prober.worst(closing, closed)
        worst_give_back = prober.worst(closed, time.monotonic())
        ok = ok and worst_close[2] == 0 and worst_give_back[2] == 0
    return {
        "worst_held": worst_held, "worst_close": worst_close, "worst_give_back": worst_give_back,
        "kind": kind, "count": count, "settled": settled, "held": held, "after": after,
        "per_conn": None if held is None else (held - baseline) / count,
        "probe": ok, "fds": fd_count(server.pid),
    }


def mib(kib):
    return "killed" if kib is None else f"{kib / 1024:.1f}"


def print_bursts(title, baseline, results, after_wait=AFTER_CLOSE):
    print(f"\n### {title}\n")
    print(f"baseline RSS {mib(baseline)} MiB\n")
    print(f"| burst | kind | connections | RSS held (MiB) | KiB per connection | RSS {after_wait:g} s after (MiB) | after - baseline (MiB) | probe | fds after | worst probe while held (ms) | worst probe at close (ms) | worst probe after (give-back) (ms) |")
    print("|---:|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|")
    for i, r in enumerate(results, 1):
        per = "-" if r["per_conn"] is None else f"{r['per_conn']:.1f}"
        above = "-" if r["after"] is None else f"{(r['after'] - baseline) / 1024:.1f}"
        note = "" if r["settled"] else " (not settled)"
        print(f"| {i} | {r['kind']}{note} | {r['count']} | {mib(r['held'])} | {per} | {mib(r['after'])} | {above} | "
              f"{'ok' if r['probe'] else 'FAILED'} | {r['fds'] if r['fds'] is not None else '-'} | "
              f"{worst_text(r['worst_held']) if r.get('worst_held') else '-'} | "
              f"{worst_text(r['worst_close']) if r.get('worst_close') else '-'} | "
              f"{worst_text(r['worst_give_back']) if r.get('worst_give_back') else '-'} |")
    sys.stdout.flush()


def own_memory_cgroup():
    """(kind, directory) of this process's memory cgroup, or None."""
    with open("/proc/self/cgroup") as f:
        lines = [line.rstrip("\n").split(":", 2) for line in f]
    for _, controllers, path in lines:
        if "memory" in controllers.split(","):
            base = "/sys/fs/cgroup/memory"
            # In a container the hierarchy may be mounted at this cgroup itself.
            for directory in (base + path, base):
                if os.path.exists(os.path.join(directory, "memory.limit_in_bytes")):
                    return "v1", directory
    for hid, controllers, path in lines:
        if hid == "0" and controllers == "":
            for base in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
                for directory in (base + path, base):
                    if os.path.exists(os.path.join(directory, "cgroup.controllers")):
                        return "v2", directory
    return None


def make_cgroup(limit=CGROUP_LIMIT):
    """(kind, directory) of a new child limited to `limit` bytes; raises
    OSError with the reason when the host does not allow one."""
    found = own_memory_cgroup()
    if found is None:
        raise OSError("no memory cgroup of this process found")
    kind, parent = found
    if kind == "v2":
        with open(os.path.join(parent, "cgroup.subtree_control")) as f:
            enabled = f.read().split()
        if "memory" not in enabled:
            # Refused (EBUSY) while the parent itself holds processes.
            with open(os.path.join(parent, "cgroup.subtree_control"), "w") as f:
                f.write("+memory")
    child = os.path.join(parent, f"memory_bursts_{os.getpid()}_{limit >> 20}")
    os.mkdir(child)
    try:
        if kind == "v1":
            with open(os.path.join(child, "memory.limit_in_bytes"), "w") as f:
                f.write(str(limit))
            memsw = os.path.join(child, "memory.memsw.limit_in_bytes")
            if os.path.exists(memsw):
                with open(memsw, "w") as f:
                    f.write(str(limit))
        else:
            with open(os.path.join(child, "memory.max"), "w") as f:
                f.write(str(limit))
            swap = os.path.join(child, "memory.swap.max")
            if os.path.exists(swap):
                with open(swap, "w") as f:
                    f.write("0")
    except OSError:
        os.rmdir(child)
        raise
    return kind, child


def cgroup_run(binary, site, server_cpus, bursts):
    try:
        kind, group = make_cgroup()
    except OSError as e:
        # Not the server's failure: the host gives no memory cgroup to make.
        print(f"\ncgroup run skipped: no 128 MiB memory cgroup could be made here ({e})")
        return True
    survived = True
    results = []
    server = None
    try:
        server = Server(binary, site, server_cpus, os.path.join(group, "cgroup.procs"))
        baseline = rss_kib(server.pid)
        for burst_kind, count in bursts:
            if not server.alive():
                break
            r = burst(server, burst_kind, count, baseline, after_wait=CGROUP_AFTER_CLOSE)
            results.append(r)
            if not r["probe"]:
                survived = False
        survived = survived and server.alive() and len(results) == len(bursts)
        print_bursts(f"under a 128 MiB memory cgroup ({kind})", baseline, results, CGROUP_AFTER_CLOSE)
        print(f"\nserver survived: {'yes' if survived else 'NO'}")
    finally:
        if server is not None:
            server.stop()
        for _ in range(50):
            try:
                os.rmdir(group)
                break
            except OSError:
                time.sleep(0.1)
    return survived


def cgroup_use_mib(kind, group):
    name = "memory.usage_in_bytes" if kind == "v1" else "memory.current"
    try:
        with open(os.path.join(group, name)) as f:
            return int(f.read()) / (1 << 20)
    except (OSError, ValueError):
        return None


def closed_by_server(sockets):
    """How many of `sockets` the server has closed (or reset)."""
    poller = select.poll()
    for s in sockets:
        poller.register(s.fileno(), select.POLLRDHUP)
    ended = sum(1 for _, events in poller.poll(0)
                if events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR))
    return ended


def remove_cgroup(group):
    for _ in range(50):
        try:
            os.rmdir(group)
            return
        except OSError:
            time.sleep(0.1)


def pressure_run(binary, site, server_cpus, client_cpus, limit, plan):
    """Holds the plan's connections one kind after another, all at once,
    under a memory cgroup of `limit` bytes, with the keep-alive probe
    throughout; True when the server lived and every probe was answered."""
    try:
        kind, group = make_cgroup(limit)
    except OSError as e:
        print(f"\n{limit >> 20} MiB run skipped: no memory cgroup could be made here ({e})")
        return True
    server = prober = None
    held = []
    rows = []
    try:
        server = Server(binary, site, server_cpus, os.path.join(group, "cgroup.procs"))
        prober = Prober(client_cpus[-1])
        began = time.monotonic()
        for burst_kind, count in plan:
            step_began = time.monotonic()
            sockets = open_burst(burst_kind, count, partial=True, time_limit=20.0)
            held.append(sockets)
            time.sleep(3.0)
            rows.append({"kind": burst_kind, "count": count, "connected": len(sockets),
                         "closed": closed_by_server(sockets), "alive": server.alive(),
                         "rss": rss_kib(server.pid) if server.alive() else None,
                         "use": cgroup_use_mib(kind, group), "fds": fd_count(server.pid), "worst": prober.worst(step_began, time.monotonic())})
            if not server.alive():
                break
        for sockets in held:
            for s in sockets:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
        held = []
        time.sleep(3.0)
        fresh = server.alive() and all(probe() for _ in range(5))
        overall = prober.worst(began, time.monotonic())
        alive = server.alive()
    finally:
        for sockets in held:
            for s in sockets:
                s.close()
        if prober is not None:
            prober.stop()
        if server is not None:
            server.stop()
        remove_cgroup(group)
    print(f"\n### held at once under a {limit >> 20} MiB memory cgroup ({kind})\n")
    print("| step | kind | asked | connected | closed by the server | server alive | server fds | RSS (MiB) | cgroup use (MiB) | worst keep-alive probe (ms) |")
    print("|---:|---|---:|---:|---:|---|---:|---:|---:|---:|")
    for i, r in enumerate(rows, 1):
        use = "-" if r["use"] is None else f"{r['use']:.1f}"
        print(f"| {i} | {r['kind']} | {r['count']} | {r['connected']} | {r['closed']} | {'yes' if r['alive'] else 'KILLED'} | "
              f"{r['fds'] if r['fds'] is not None else '-'} | {mib(r['rss'])} | {use} | {worst_text(r['worst'])} |")
    failed = overall[2]
    print(f"\nserver alive at the end: {'yes' if alive else 'NO'}; keep-alive probes answered {overall[1]}, "
          f"not answered {failed}; 5 fresh probes after the close: {'ok' if fresh else 'FAILED'}")
    sys.stdout.flush()
    return alive and failed == 0 and fresh


def vm_size_kib(pid):
    return status_kib(pid, "VmSize")


def address_space_run(binary, site, server_cpus, client_cpus, listings, half_heads):
    """The server under prlimit --as of its VmSize at start plus 4 MiB:
    `listings` listing readers that read nothing, then `half_heads` heads
    without their end. True when it lived and every later probe was answered."""
    first = Server(binary, site, server_cpus)
    vm = vm_size_kib(first.pid)
    first.stop()
    limit = (vm + 4096) * 1024
    log_path = tempfile.mktemp(prefix="memory-bursts-stderr-")
    server = prober = None
    held = []
    try:
        server = Server(binary, site, server_cpus, wrapper=f"prlimit --as={limit}", stderr_path=log_path)
        prober = Prober(client_cpus[-1])
        held.append(open_burst("listing-reader", listings, partial=True, time_limit=20.0))
        time.sleep(2.0)
        later = time.monotonic()
        held.append(open_burst("half-head", half_heads, partial=True, time_limit=30.0))
        time.sleep(3.0)
        alive = server.alive()
        fresh = alive and all(probe() for _ in range(5))
        worst = prober.worst(later, time.monotonic())
        status = server.process.poll()
    finally:
        for sockets in held:
            for s in sockets:
                s.close()
        if prober is not None:
            prober.stop()
        if server is not None:
            server.stop()
    with open(log_path, "rb") as f:
        lines = f.read().decode(errors="replace").splitlines()
    os.unlink(log_path)
    print(f"\n### under prlimit --as {limit >> 10} KiB (VmSize at start {vm} KiB + 4 MiB)\n")
    print(f"{listings} listing readers, then {half_heads} half heads ({sum(len(h) for h in held)} connected)")
    print(f"server alive: {'yes' if alive else f'NO (exit status {status})'}; keep-alive probes after the listings: "
          f"answered {worst[1]}, not answered {worst[2]}; 5 fresh probes: {'ok' if fresh else 'FAILED'}")
    for line in lines[:3]:
        print(f"    stderr: {line}")
    if len(lines) > 3:
        print(f"    stderr: ... {len(lines)} lines in all, the last:")
        print(f"    stderr: {lines[-1]}")
    sys.stdout.flush()
    return alive and worst[2] == 0 and fresh


def kind_count(kind, args):
    """Listing and multirange readers hold far more each: fewer of them."""
    if kind in ("listing-reader", "multirange-reader"):
        return max(1, args.connections // 10 if kind == "listing-reader" else args.connections // 2)
    return args.connections


def in_namespace(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with open("/proc/sys/net/ipv4/tcp_wmem", "w") as f:
        f.write("4096 16384 32768")
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write("1024 65535")
    raise_fd_limit()
    server_cpus, client_cpus = cpu_sets()
    # The keep-alive probe has the last client CPU to itself.
    os.sched_setaffinity(0, client_cpus[:-1] or client_cpus)
    binary = os.path.abspath(args.server)
    site = tempfile.mkdtemp(prefix="memory-bursts-")
    ok = True
    try:
        make_site(site)
        print(f"## memory bursts: {args.server}\n")
        print(f"server on CPUs {cpu_text(server_cpus)}, clients on {cpu_text(client_cpus)}; "
              f"tcp_wmem 4096 16384 32768; client receive buffer {CLIENT_RCVBUF} for slow readers")
        only = args.cgroup_only or args.pressure_only or args.address_space_only
        if not only:
            for kind in args.kinds.split(","):
                count = kind_count(kind, args)
                server = Server(binary, site, server_cpus)
                prober = None
                try:
                    time.sleep(0.5)
                    baseline = rss_kib(server.pid)
                    prober = Prober(client_cpus[-1])
                    # The probe's connection stays: it is not the burst's.
                    server.fds = fd_count(server.pid)
                    results = [burst(server, kind, count, baseline, prober=prober) for _ in range(args.bursts)]
                finally:
                    if prober is not None:
                        prober.stop()
                    server.stop()
                print_bursts(f"{args.bursts} bursts of {count} {kind} connections", baseline, results)
                ok &= all(r["probe"] for r in results)
        if not args.no_cgroup and (not only or args.cgroup_only):
            slow, half = (1000, 2000) if args.short else (5000, 10000)
            bursts = [("slow-reader", slow)] * 3 + [("half-head", half)] * 3
            ok &= cgroup_run(binary, site, server_cpus, bursts)
        if not args.no_cgroup and not args.short and (not only or args.pressure_only):
            ok &= pressure_run(binary, site, server_cpus, client_cpus, 48 << 20,
                               [("slow-reader", 5000), ("half-head", 9000), ("listing-reader", 200)])
            ok &= pressure_run(binary, site, server_cpus, client_cpus, 128 << 20,
                               [("slow-reader", 9000), ("half-head", 19000), ("listing-reader", 400)])
        if not args.short and not args.no_cgroup and (not only or args.address_space_only):
            ok &= address_space_run(binary, site, server_cpus, client_cpus, 150, 12000)
    finally:
        shutil.rmtree(site, ignore_errors=True)
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True, help="the server binary")
    parser.add_argument("--connections", type=int, default=8000)
    parser.add_argument("--bursts", type=int, default=4)
    parser.add_argument("--kinds", help="default: every kind; with --short, half-head,slow-reader")
    parser.add_argument("--short", action="store_true", help="2,000 connections, 3 bursts, a small cgroup run")
    parser.add_argument("--no-cgroup", action="store_true", help="the bursts alone: no cgroup, pressure or prlimit run")
    parser.add_argument("--cgroup-only", action="store_true")
    parser.add_argument("--pressure-only", action="store_true", help="only the runs held at once under 48 and 128 MiB")
    parser.add_argument("--address-space-only", action="store_true", help="only the prlimit --as run")
    parser.add_argument("--in-netns", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--probe-loop", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.probe_loop:
        return probe_loop(args.probe_loop)
    if args.short:
        args.connections, args.bursts = 2000, 3
    if args.kinds is None:
        args.kinds = "half-head,slow-reader" if args.short else "half-head,slow-reader,listing-reader,multirange-reader,post-drop"
    if args.in_netns:
        return in_namespace(args)
    if os.geteuid() != 0:
        raise SystemExit("memory_bursts: needs root (a network namespace, tcp_wmem, a memory cgroup)")
    return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--in-netns"] + sys.argv[1:]).returncode


if __name__ == "__main__":
    sys.exit(main())
