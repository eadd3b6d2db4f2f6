#!/usr/bin/env python3
"""Floods of peers that cost the agent memory, for the image test and for
measuring what each kind of peer costs. One process, one epoll selector,
loopback only; every loop is bounded in count and time.

  flood.py PORT idle N        N connections that send nothing
  flood.py PORT target N SIZE N peers that each send "GET /" and SIZE more
                              target bytes, never ending the request line
  flood.py PORT pipeline N    N peers that pipeline requests and never read

Each flood opens its peers (those that cannot connect within the time are
counted, not retried), sends, then writes "holding" and its counts on one line
to standard output and holds every connection open until standard input ends
or --hold seconds have passed; then closes them all. Counts: "open" peers
still connected, "answered" peers that got an answer (a status line) and
"closed" peers the agent closed.
"""
import argparse
import errno
import selectors
import socket
import sys
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("kind", choices=["idle", "target", "pipeline"])
    p.add_argument("count", type=int)
    p.add_argument("size", type=int, nargs="?", default=1 << 20)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--seconds", type=float, default=60, help="to open the peers and send")
    p.add_argument("--hold", type=float, default=120, help="longest hold")
    a = p.parse_args()
    if a.host not in ("127.0.0.1", "::1"):
        sys.exit("loopback only")

    if a.kind == "target":
        payload = b"GET /" + b"a" * a.size
    elif a.kind == "pipeline":
        # A long target answered by a 301 naming it: many times the socket
        # buffers' worth of answers, so that the agent holds its share.
        one = b"GET //" + b"p" * 2000 + b" HTTP/1.1\r\nHost: flood\r\n\r\n"
        payload = one * max(1, a.size // len(one))
    else:
        payload = b""

    sel = selectors.DefaultSelector()
    fam = socket.AF_INET6 if ":" in a.host else socket.AF_INET
    peers = {}  # socket -> [bytes sent, answered, closed]
    deadline = time.monotonic() + a.seconds
    failed = 0
    pending = 0  # connects under way

    def register(s):
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ)

    opened = 0
    while (opened < a.count or pending or any_to_send(peers, payload)) and time.monotonic() < deadline:
        while opened < a.count and pending < 500:
            s = socket.socket(fam, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect((a.host, a.port))
            except BlockingIOError:
                pass
            except OSError as e:
                if e.errno in (errno.EMFILE, errno.ENFILE):
                    s.close()
                    a.count = opened  # out of descriptors here: this is the flood
                    break
                s.close()
                failed += 1
                opened += 1
                continue
            peers[s] = [None, False, False]  # None: not connected yet
            register(s)
            opened += 1
            pending += 1
        for key, ev in sel.select(timeout=0.05):
            s = key.fileobj
            st = peers[s]
            if st[0] is None:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                pending -= 1
                if err:
                    sel.unregister(s)
                    s.close()
                    del peers[s]
                    failed += 1
                    continue
                st[0] = 0
            if ev & selectors.EVENT_READ and a.kind != "pipeline" and not take_answer(sel, s, st):
                continue
            if st[0] < len(payload):
                try:
                    st[0] += s.send(payload[st[0]:st[0] + 262144])
                except BlockingIOError:
                    pass
                except OSError:
                    st[2] = True
                    sel.unregister(s)
                    continue
            if st[0] >= len(payload):
                # Sent: watch only for an answer or a close (never, for pipeline).
                if a.kind == "pipeline":
                    sel.unregister(s)
                else:
                    sel.modify(s, selectors.EVENT_READ)
        if a.kind == "pipeline" and not any_to_send(peers, payload) and not pending and opened >= a.count:
            break

    def counts():
        return (f"open {sum(1 for st in peers.values() if not st[2])} "
                f"answered {sum(1 for st in peers.values() if st[1])} "
                f"closed {sum(1 for st in peers.values() if st[2])} unconnected {failed}")

    print("holding " + counts(), flush=True)
    # Hold until stdin ends (the caller is done) or --hold passes; notice
    # answers and closes meanwhile.
    stop = time.monotonic() + a.hold
    sel_in = selectors.DefaultSelector()
    sel_in.register(sys.stdin, selectors.EVENT_READ)
    while time.monotonic() < stop:
        if sel_in.select(timeout=0):
            if not sys.stdin.buffer.read1(4096):
                break
        for key, ev in sel.select(timeout=0.1):
            take_answer(sel, key.fileobj, peers[key.fileobj])
    print("released " + counts(), flush=True)
    for s in peers:
        s.close()


def take_answer(sel, s, st):
    """Reads what the agent sent a peer; False once it has closed."""
    try:
        d = s.recv(65536)
        if d.startswith(b"HTTP/1.1 "):
            st[1] = True
        if d:
            return True
    except BlockingIOError:
        return True
    except OSError:
        pass
    st[2] = True
    sel.unregister(s)
    return False


def any_to_send(peers, payload):
    return any(st[0] is not None and st[0] < len(payload) and not st[2] for st in peers.values())


main()
