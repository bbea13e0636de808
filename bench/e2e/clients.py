#!/usr/bin/python3
"""Measuring clients, run inside the application namespace. Each prints one JSON object.

    clients.py connrate HOST PORT --count N [--workers W] [--deadline S]
    clients.py latency  HOST PORT --count N [--deadline S]
    clients.py dns      HOST PORT --count N [--window W] [--deadline S]
    clients.py hold     HOST PORT [--deadline S]    (commands on stdin: "open N", "close", "quit")

Every loop is bounded by its count and by a deadline; a run that hits the deadline reports what it
finished and says so ("complete": false).
"""
import argparse
import json
import random
import resource
import select
import socket
import struct
import sys
import threading
import time


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def connrate(a):
    """Short HTTP/1.0 requests, a new connection each, from a few workers in parallel."""
    request = b"GET /generate_204 HTTP/1.0\r\nHost: bench.test\r\n\r\n"
    lock = threading.Lock()
    state = {"next": 0, "ok": 0, "failed": 0, "error": ""}
    start = time.monotonic()
    end_by = start + a.deadline

    def worker():
        while True:
            with lock:
                if state["next"] >= a.count or time.monotonic() > end_by:
                    return
                state["next"] += 1
            ok = False
            try:
                with socket.create_connection((a.host, a.port), timeout=5) as s:
                    s.sendall(request)
                    data = b""
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                        if len(data) > 65536:
                            break
                    ok = data.startswith(b"HTTP/1.1 204") or data.startswith(b"HTTP/1.0 204")
                    if not ok and not state["error"]:
                        state["error"] = "unexpected answer: %r" % data[:40]
            except OSError as e:
                if not state["error"]:
                    state["error"] = str(e)
            with lock:
                state["ok" if ok else "failed"] += 1

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(a.workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=max(0.0, end_by + 10 - time.monotonic()))
    elapsed = time.monotonic() - start
    done = state["ok"] + state["failed"]
    out({"value": state["ok"] / elapsed if elapsed > 0 else 0.0, "ok": state["ok"],
         "failed": state["failed"], "seconds": elapsed, "complete": done >= a.count,
         "error": state["error"]})


def read_head(s, buf):
    """Reads one response head (a 204 carries no body) from a kept-alive connection."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(4096)
        if not chunk:
            raise OSError("connection closed by the server")
        buf += chunk
    i = buf.index(b"\r\n\r\n") + 4
    return buf[:i], buf[i:]


def latency(a):
    """Request/response round trips on one kept-alive HTTP/1.1 connection."""
    request = b"GET /generate_204 HTTP/1.1\r\nHost: bench.test\r\n\r\n"
    samples = []
    error = ""
    start = time.monotonic()
    try:
        with socket.create_connection((a.host, a.port), timeout=5) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            buf = b""
            warmup = 20
            for i in range(a.count + warmup):
                if time.monotonic() - start > a.deadline:
                    break
                t0 = time.perf_counter_ns()
                s.sendall(request)
                head, buf = read_head(s, buf)
                t1 = time.perf_counter_ns()
                if not head.startswith(b"HTTP/1.1 204"):
                    raise OSError("unexpected answer: %r" % head[:40])
                if i >= warmup:
                    samples.append((t1 - t0) / 1e6)
    except OSError as e:
        error = str(e)
    samples.sort()

    def pct(p):
        if not samples:
            return None
        return samples[min(len(samples) - 1, max(0, int(round(p / 100.0 * len(samples))) - 1))]

    out({"p50": pct(50), "p99": pct(99), "count": len(samples),
         "complete": len(samples) >= a.count, "error": error})


def dns_query(qid, name):
    header = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    qname = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    return header + qname + struct.pack("!HH", 1, 1)


def dns(a):
    """A-record queries over UDP with a small window of outstanding queries."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((a.host, a.port))
    s.setblocking(False)
    outstanding = {}  # id -> send time
    ids = random.sample(range(1, 65536), min(a.count, 65535))
    sent = answered = lost = bad = 0
    error = ""
    start = time.monotonic()
    end_by = start + a.deadline
    while (sent < len(ids) or outstanding) and time.monotonic() < end_by:
        while sent < len(ids) and len(outstanding) < a.window:
            qid = ids[sent]
            try:
                s.send(dns_query(qid, "q%d.bench.test" % sent))
            except OSError as e:
                error = error or str(e)
            outstanding[qid] = time.monotonic()
            sent += 1
        r, _, _ = select.select([s], [], [], 0.05)
        if r:
            for _ in range(64):
                try:
                    data = s.recv(2048)
                except (BlockingIOError, InterruptedError):
                    break
                except OSError as e:
                    error = error or str(e)
                    break
                if len(data) < 12:
                    bad += 1
                    continue
                qid, flags, _, ancount = struct.unpack("!HHHH", data[:8])
                if qid not in outstanding:
                    continue
                del outstanding[qid]
                if flags & 0x8000 and flags & 0xF == 0 and ancount >= 1:
                    answered += 1
                else:
                    bad += 1
        now = time.monotonic()
        for qid in [q for q, t in outstanding.items() if now - t > 1.0]:
            del outstanding[qid]
            lost += 1
    elapsed = time.monotonic() - start
    out({"value": answered / elapsed if elapsed > 0 else 0.0, "answered": answered, "lost": lost,
         "bad": bad, "seconds": elapsed, "complete": answered + lost + bad >= len(ids),
         "error": error})


def hold(a):
    """Opens idle connections on command and keeps them until told to close them."""
    conns = []
    start = time.monotonic()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "open":
            want = int(words[1])
            error = ""
            t0 = time.monotonic()
            # Batches stay below the stack's listen backlog; each connection is proven end to
            # end by the sink's one-byte answer before it counts.
            while len(conns) < want and not error:
                batch = []
                for _ in range(min(200, want - len(conns))):
                    if time.monotonic() - start > a.deadline:
                        error = "deadline"
                        break
                    try:
                        s = socket.create_connection((a.host, a.port), timeout=10)
                        s.sendall(b"x")
                        batch.append(s)
                    except OSError as e:
                        error = str(e)
                        break
                for s in batch:
                    try:
                        if s.recv(1) != b"!":
                            raise OSError("no answer from the sink")
                        conns.append(s)
                    except OSError as e:
                        error = error or str(e)
                        s.close()
            out({"open": len(conns), "seconds": time.monotonic() - t0, "error": error})
        elif words[0] == "close":
            for s in conns:
                s.close()
            conns = []
            out({"open": 0})
        elif words[0] == "quit":
            break
    for s in conns:
        s.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["connrate", "latency", "dns", "hold"])
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("--count", type=int, default=1000)
    p.add_argument("--workers", type=int, default=8)
    p.add_argument("--window", type=int, default=8)
    p.add_argument("--deadline", type=float, default=60.0)
    a = p.parse_args()
    a.count = max(1, min(a.count, 1000000))
    a.workers = max(1, min(a.workers, 64))
    a.window = max(1, min(a.window, 256))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    {"connrate": connrate, "latency": latency, "dns": dns, "hold": hold}[a.mode](a)


if __name__ == "__main__":
    main()
