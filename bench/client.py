#!/usr/bin/env python3
"""Fixed-count loopback clients for the benchmarks (stdlib only).

Every mode follows `--version VERSION`, the version the agent was built with
(its document's length is checked on every answer):
  client.py keepalive PORT N   N requests, one after another, on one connection
  client.py close PORT N       N requests, each on a new connection (Connection: close)
  client.py probes PORT N      like close, printing p50/p99 latency in ms
  client.py startup PORT CMD...  runs CMD and prints the ms from exec to the
                               first 200 answer on PORT, then ends CMD
  client.py hold PORT N SECS [STALL_BYTES]
                               holds N connections open for SECS seconds; with
                               STALL_BYTES each sends that many bytes of an
                               unfinished header block first
Every wait is bounded; only 127.0.0.1 is ever contacted.
"""
import socket
import sys
import time

BODY_LEN = 0  # the health document's length, from --version


def health_doc(version):
    return ('{"service":"qir-agent","status":"ok","version":"%s"}\n' % version).encode()
REQ = b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"
REQ_CLOSE = b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"


def read_answer(s, buf):
    while True:
        j = buf.find(b"\r\n\r\n")
        if j >= 0:
            head = buf[:j].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                k, _, v = line.partition(":")
                if k.lower() == "content-length":
                    length = int(v)
            if len(buf) >= j + 4 + length:
                if not head.startswith("HTTP/1.1 200 ") or length != BODY_LEN:
                    raise SystemExit("unexpected answer: " + head.splitlines()[0])
                return buf[j + 4 + length:]
        d = s.recv(65536)
        if not d:
            raise SystemExit("connection closed early")
        buf += d


def keepalive(port, n):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    buf = b""
    for _ in range(n):
        s.sendall(REQ)
        buf = read_answer(s, buf)
    s.close()


def one_close(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(REQ_CLOSE)
    read_answer(s, b"")
    s.close()


def close(port, n, report=False):
    lat = []
    for _ in range(n):
        t = time.perf_counter()
        one_close(port)
        lat.append((time.perf_counter() - t) * 1000)
    if report:
        lat.sort()
        print("p50_ms %.3f p99_ms %.3f" % (lat[len(lat) // 2], lat[min(len(lat) - 1, int(len(lat) * 0.99))]))


def hold(port, n, secs, stall):
    socks = []
    chunk = b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-Filler: " + b"a" * max(0, stall - 60)
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if stall:
            s.sendall(chunk[:stall])
        socks.append(s)
    print("holding %d" % len(socks), flush=True)
    time.sleep(secs)
    for s in socks:
        s.close()


def startup(port, cmd):
    import subprocess
    t = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(20000):  # bounded: about 10 s
            try:
                one_close(port)
                print("%.3f" % ((time.perf_counter() - t) * 1000))
                return
            except OSError:
                time.sleep(0.0005)
        raise SystemExit("no answer")
    finally:
        p.terminate()
        p.wait(timeout=10)


def main():
    global BODY_LEN
    if len(sys.argv) < 5 or sys.argv[1] != "--version":
        raise SystemExit(__doc__)
    BODY_LEN = len(health_doc(sys.argv[2]))
    argv = sys.argv[2:]
    if argv[1] == "startup":
        startup(int(argv[2]), argv[3:])
        return
    mode, port, n = argv[1], int(argv[2]), int(argv[3])
    if mode == "keepalive":
        keepalive(port, n)
    elif mode == "close":
        close(port, n)
    elif mode == "probes":
        close(port, n, report=True)
    elif mode == "hold":
        hold(port, n, float(argv[4]), int(argv[5]) if len(argv) > 5 else 0)


main()
