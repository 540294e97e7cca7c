#!/usr/bin/env python3
"""Plays a corpus against one server and records its answers.

    collect.py --binary B --site DIR --corpus FILE --out FILE --stderr FILE
               [--workers 64] [--idle-ms 500] [--answer-ms 3000] [--user nobody]

Run inside a private network namespace with loopback up (run.sh does that):
the server is started in DIR (which holds dist/) on port 3000, as --user when
running as root, so that unreadable files answer as they would in
production. Every case is played on a fresh connection: its writes are sent
one after another (the pause of the case between them) while everything the
server sends is read, until the server ends the connection or it stays
silent: for --idle-ms after its last byte, or for --answer-ms when it has
sent nothing since our last write (a loaded machine may take a while to
start an answer, and few cases get none at all, so that wait costs little).
Recorded per case: the bytes received and how the connection ended ("eof",
"reset", or "open" when the server stayed silent). The server's standard error goes to --stderr. Cases run
--workers at a time; each has its own connection and the server keeps no
state between requests, so the order does not matter. Bounded: a case ends
after at most --case-seconds whatever happens. Python 3 standard library only.
"""
import argparse
import concurrent.futures
import os
import pickle
import pwd
import select
import signal
import socket
import subprocess
import sys
import time

PORT = 3000


def start_server(binary, site, stderr_path, user):
    command = [binary]
    if os.geteuid() == 0 and user:
        entry = pwd.getpwnam(user)
        command = ["setpriv", "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid,
                   "--clear-groups", "--no-new-privs", "--"] + command
    stderr = open(stderr_path, "wb")
    # A fixed time zone and locale, so log time stamps and error texts do not
    # depend on who runs the comparison.
    env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "LANG": "C"}
    server = subprocess.Popen(command, cwd=site, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=stderr, env=env)
    stderr.close()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if server.poll() is not None:
            sys.exit("collect: the server exited at start with status %s" % server.returncode)
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return server
        except OSError:
            time.sleep(0.02)
    stop_server(server)
    sys.exit("collect: the server did not listen on port %d within 10 s" % PORT)


def stop_server(server):
    if server.poll() is None:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(5)


def play(case, idle, answer_wait, case_seconds):
    """Returns (how the connection ended, the bytes received)."""
    for attempt in range(5):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if case["slow"]:
            # Before connecting, so the window the server sees is small from the start.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(5)
        try:
            sock.connect(("127.0.0.1", PORT))
            break
        except OSError:
            sock.close()
            if attempt == 4:
                raise
            time.sleep(0.1)
    read_size = 2048 if case["slow"] else 1 << 20
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.setblocking(False)
    writes = [memoryview(w) for w in case["writes"] if w]
    received = bytearray()
    start = time.monotonic()
    last_progress = start
    next_write_at = start
    sending = True
    answered = False  # a byte has arrived since our last write
    ending = None
    poller = select.poll()
    try:
        while ending is None:
            now = time.monotonic()
            if now - start > case_seconds:
                ending = "case time limit"
                break
            if sending and not writes:
                sending = False
                if case["shut"]:
                    sock.shutdown(socket.SHUT_WR)
                last_progress = now
            want_write = sending and now >= next_write_at
            events = select.POLLIN | (select.POLLOUT if want_write else 0)
            poller.register(sock, events)
            if sending and not want_write:
                timeout = next_write_at - now
            else:
                timeout = last_progress + (idle if answered else answer_wait) - now
                if timeout <= 0:
                    ending = "open"
                    break
            ready = poller.poll(max(timeout, 0) * 1000 + 1)
            now = time.monotonic()
            for _, event in ready:
                if event & (select.POLLIN | select.POLLHUP | select.POLLERR):
                    try:
                        data = sock.recv(read_size)
                        if case["slow"]:
                            time.sleep(0.001)
                    except BlockingIOError:
                        data = None
                    except ConnectionResetError:
                        ending = "reset"
                        break
                    if data == b"":
                        ending = "eof"
                        break
                    if data:
                        received += data
                        last_progress = now
                        answered = True
                if event & select.POLLOUT and writes:
                    try:
                        sent = sock.send(writes[0])
                    except BlockingIOError:
                        sent = 0
                    except (BrokenPipeError, ConnectionResetError):
                        # The server is gone; what it sent is still to be read.
                        writes.clear()
                        sent = 0
                    if sent:
                        last_progress = now
                        answered = False
                        writes[0] = writes[0][sent:]
                        if not writes[0]:
                            writes.pop(0)
                            next_write_at = now + case["pause"]
    finally:
        sock.close()
    return ending, bytes(received)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--site", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--stderr", required=True)
    parser.add_argument("--workers", type=int, default=64)
    parser.add_argument("--idle-ms", type=int, default=500)
    parser.add_argument("--answer-ms", type=int, default=3000)
    parser.add_argument("--case-seconds", type=float, default=30)
    parser.add_argument("--user", default="nobody")
    args = parser.parse_args()

    with open(args.corpus, "rb") as source:
        cases = pickle.load(source)
    # Stopped from outside, still stop the server on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("collect: stopped"))
    server = start_server(args.binary, args.site, args.stderr, args.user)
    results = {}
    pool = concurrent.futures.ThreadPoolExecutor(args.workers)
    try:
        futures = {pool.submit(play, case, args.idle_ms / 1000, args.answer_ms / 1000,
                               args.case_seconds): case["id"]
                   for case in cases}
        for future in concurrent.futures.as_completed(futures):
            results[futures[future]] = future.result()
        alive = server.poll() is None
    finally:
        # When stopped early, cases not yet begun are dropped, and those under
        # way end as soon as the server is gone.
        pool.shutdown(wait=False, cancel_futures=True)
        stop_server(server)
    with open(args.out, "wb") as out:
        pickle.dump({"results": results, "alive_at_end": alive}, out, protocol=4)
    if not alive:
        print("collect: the server died during the run (status %s)" % server.returncode, file=sys.stderr)


if __name__ == "__main__":
    main()
