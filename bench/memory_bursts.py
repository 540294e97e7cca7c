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


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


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


class Server:
    def __init__(self, binary, site, cpus, cgroup_procs=None):
        self.binary = binary
        prefix = ""
        if cgroup_procs:
            prefix = f"echo $$ > {cgroup_procs} && "
        command = f"{prefix}exec taskset -c {cpu_text(cpus)} {binary}"
        self.process = subprocess.Popen(["sh", "-c", command], cwd=site, stderr=subprocess.DEVNULL,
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


def open_burst(kind, count):
    """Opens `count` connections and sends each its request; returns the sockets."""
    sockets = []
    pending = {}
    poller = select.epoll()
    payload = HALF_HEAD if kind == "half-head" else SLOW_GET
    deadline = time.monotonic() + SETTLE_LIMIT
    opened = 0
    batch = 256
    while (opened < count or pending) and time.monotonic() < deadline:
        while opened < count and len(pending) < batch:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if kind == "slow-reader":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, CLIENT_RCVBUF)
            s.bind((SOURCES[opened % len(SOURCES)], 0))
            s.setblocking(False)
            code = s.connect_ex(("127.0.0.1", PORT))
            if code not in (0, errno.EINPROGRESS):
                s.close()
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
                raise SystemExit(f"memory_bursts: connect failed: {os.strerror(code)}")
            s.send(payload)
            sockets.append(s)
    poller.close()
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
        read_all = len(queues) >= count and all(q == 0 for q in queues)
        answered = kind != "slow-reader" or all(unread(s) > 0 for s in sockets)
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


def burst(server, kind, count, baseline, after_wait=AFTER_CLOSE):
    sockets = open_burst(kind, count)
    settled = wait_served(kind, sockets, server)
    held = rss_kib(server.pid) if server.alive() else None
    for s in sockets:
        # A reset, as from a client that gives up: nothing lingers in TIME_WAIT.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    # The server closes every socket, then has `after_wait` seconds.
    deadline = time.monotonic() + SETTLE_LIMIT
    while time.monotonic() < deadline and server.alive() and (fd_count(server.pid) or 0) > server.fds:
        time.sleep(0.1)
    time.sleep(after_wait)
    after = rss_kib(server.pid) if server.alive() else None
    ok = server.alive() and probe()
    return {
        "kind": kind, "count": count, "settled": settled, "held": held, "after": after,
        "per_conn": None if held is None else (held - baseline) / count,
        "probe": ok, "fds": fd_count(server.pid),
    }


def mib(kib):
    return "killed" if kib is None else f"{kib / 1024:.1f}"


def print_bursts(title, baseline, results, after_wait=AFTER_CLOSE):
    print(f"\n### {title}\n")
    print(f"baseline RSS {mib(baseline)} MiB\n")
    print(f"| burst | kind | connections | RSS held (MiB) | KiB per connection | RSS {after_wait:g} s after (MiB) | after - baseline (MiB) | probe | fds after |")
    print("|---:|---|---:|---:|---:|---:|---:|---|---:|")
    for i, r in enumerate(results, 1):
        per = "-" if r["per_conn"] is None else f"{r['per_conn']:.1f}"
        above = "-" if r["after"] is None else f"{(r['after'] - baseline) / 1024:.1f}"
        note = "" if r["settled"] else " (not settled)"
        print(f"| {i} | {r['kind']}{note} | {r['count']} | {mib(r['held'])} | {per} | {mib(r['after'])} | {above} | "
              f"{'ok' if r['probe'] else 'FAILED'} | {r['fds'] if r['fds'] is not None else '-'} |")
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


def make_cgroup():
    """(kind, directory) of a new child limited to 128 MiB; raises OSError
    with the reason when the host does not allow one."""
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
    child = os.path.join(parent, f"memory_bursts_{os.getpid()}")
    os.mkdir(child)
    try:
        if kind == "v1":
            with open(os.path.join(child, "memory.limit_in_bytes"), "w") as f:
                f.write(str(CGROUP_LIMIT))
            memsw = os.path.join(child, "memory.memsw.limit_in_bytes")
            if os.path.exists(memsw):
                with open(memsw, "w") as f:
                    f.write(str(CGROUP_LIMIT))
        else:
            with open(os.path.join(child, "memory.max"), "w") as f:
                f.write(str(CGROUP_LIMIT))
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


def in_namespace(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with open("/proc/sys/net/ipv4/tcp_wmem", "w") as f:
        f.write("4096 16384 32768")
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write("1024 65535")
    raise_fd_limit()
    server_cpus, client_cpus = cpu_sets()
    os.sched_setaffinity(0, client_cpus)
    binary = os.path.abspath(args.server)
    site = tempfile.mkdtemp(prefix="memory-bursts-")
    ok = True
    try:
        make_site(site)
        print(f"## memory bursts: {args.server}\n")
        print(f"server on CPUs {cpu_text(server_cpus)}, clients on {cpu_text(client_cpus)}; "
              f"tcp_wmem 4096 16384 32768; client receive buffer {CLIENT_RCVBUF} for slow readers")
        if not args.cgroup_only:
            for kind in args.kinds.split(","):
                server = Server(binary, site, server_cpus)
                try:
                    time.sleep(0.5)
                    baseline = rss_kib(server.pid)
                    results = [burst(server, kind, args.connections, baseline) for _ in range(args.bursts)]
                finally:
                    server.stop()
                print_bursts(f"{args.bursts} bursts of {args.connections} {kind} connections", baseline, results)
                ok &= all(r["probe"] for r in results)
        if not args.no_cgroup:
            slow, half = (1000, 2000) if args.short else (5000, 10000)
            bursts = [("slow-reader", slow)] * 3 + [("half-head", half)] * 3
            ok &= cgroup_run(binary, site, server_cpus, bursts)
    finally:
        shutil.rmtree(site, ignore_errors=True)
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True, help="the server binary")
    parser.add_argument("--connections", type=int, default=8000)
    parser.add_argument("--bursts", type=int, default=4)
    parser.add_argument("--kinds", default="half-head,slow-reader")
    parser.add_argument("--short", action="store_true", help="2,000 connections, 3 bursts, a small cgroup run")
    parser.add_argument("--no-cgroup", action="store_true")
    parser.add_argument("--cgroup-only", action="store_true")
    parser.add_argument("--in-netns", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.short:
        args.connections, args.bursts = 2000, 3
    if args.in_netns:
        return in_namespace(args)
    if os.geteuid() != 0:
        raise SystemExit("memory_bursts: needs root (a network namespace, tcp_wmem, a memory cgroup)")
    return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--in-netns"] + sys.argv[1:]).returncode


if __name__ == "__main__":
    sys.exit(main())
