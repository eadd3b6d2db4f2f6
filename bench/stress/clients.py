#!/usr/bin/env python3
"""The client side of bench/stress.sh: many sockets from one process, driven by
one epoll selector, so that thousands of peers cost one core at most.

Every subcommand prints its results as lines the script counts:
  check PASS|FAIL NAME: DETAIL
  figure NAME VALUE
Every loop is bounded in count and in time. Stdlib only.
"""
import argparse
import errno
import os
import re
import selectors
import socket
import sys
import time

DATE = re.compile(rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
                  rb" \d{4} \d\d:\d\d:\d\d GMT")
RETRY = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp \[::\]:(\d+): "
                   r"accept4: Too many open files; retrying in (\d+ms|\d+s)")
SHED = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: closed \d+ connections? to make room: descriptors: "
                  r"\d+ connections open, and the limit leaves room for \d+")

failures = 0
label = ""  # prefixed to every check name


def check(ok, name, detail=""):
    global failures
    name = label + name
    if not ok:
        failures += 1
    print(f"check {'PASS' if ok else 'FAIL'} {name}: {detail}", flush=True)
    return ok


def figure(name, value):
    print(f"figure {name} {value}", flush=True)


def health_doc(version):
    return ('{"service":"qir-agent","status":"ok","version":"%s"}\n' % version).encode()


def request(target="/healthz", close=False, version="1.1"):
    fields = "Host: stress\r\n" if version == "1.1" else ""
    if close:
        fields += "Connection: close\r\n"
    return f"GET {target} HTTP/{version}\r\n{fields}\r\n".encode()


def sample(pid):
    """The agent's open file descriptors and resident set (KiB)."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, rss


class BadAnswer(Exception):
    pass


def read_answer(buf, pos):
    """One strict HTTP/1.1 answer with a Content-Length body from buf[pos:].
    Returns (status, {name: value}, body, next_pos) or None when incomplete."""
    end = buf.find(b"\r\n\r\n", pos)
    if end < 0:
        if len(buf) - pos > 65536:
            raise BadAnswer("no end of head in 64 KiB")
        return None
    lines = bytes(buf[pos:end]).split(b"\r\n")
    m = re.fullmatch(rb"HTTP/1\.1 (\d{3}) ([^\r\n]+)", lines[0])
    if not m:
        raise BadAnswer(f"status line {lines[0][:80]!r}")
    fields = {}
    for line in lines[1:]:
        name, sep, value = line.partition(b": ")
        if not sep or not re.fullmatch(rb"[A-Za-z0-9-]+", name) or name in fields:
            raise BadAnswer(f"field line {line[:80]!r}")
        fields[name] = value
    if b"Date" not in fields or not DATE.fullmatch(fields[b"Date"]):
        raise BadAnswer("missing or malformed Date")
    if b"Content-Length" not in fields or not fields[b"Content-Length"].isdigit():
        raise BadAnswer("no Content-Length")
    n = int(fields[b"Content-Length"])
    if len(buf) < end + 4 + n:
        return None
    return int(m.group(1)), fields, bytes(buf[end + 4:end + 4 + n]), end + 4 + n


def expect_health(doc, close):
    """A check for a whole conversation: exactly one health answer (with
    Connection: close when asked), then the end of the stream."""
    return expect_health_n(doc, [close])


def expect_health_n(doc, closes):
    want_fields = {b"Content-Type", b"Date", b"Content-Length"}

    def verify(buf):
        pos = 0
        for i, close in enumerate(closes):
            start = pos
            try:
                got = read_answer(buf, pos)
            except BadAnswer as e:
                return f"answer {i + 1}: {e}"
            if got is None:
                return f"answer {i + 1} of {len(closes)} incomplete: {bytes(buf[pos:pos + 120])!r}"
            status, fields, body, pos = got
            if bytes(buf[start:start + 17]) != b"HTTP/1.1 200 OK\r\n":
                return f"answer {i + 1}: status line {bytes(buf[start:start + 40])!r}"
            names = set(fields)
            want = want_fields | ({b"Connection"} if close else set())
            if status != 200 or body != doc or names != want or fields[b"Content-Type"] != b"application/json":
                return f"answer {i + 1}: {bytes(buf[:300])!r}"
            if close and fields[b"Connection"] != b"close":
                return f"answer {i + 1}: Connection {fields[b'Connection']!r}"
        if pos != len(buf):
            return f"{len(buf) - pos} bytes after the answers: {bytes(buf[pos:pos + 80])!r}"
        return None

    return verify


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


# ---------------------------------------------------------------------------
# Conversations: connect, send, maybe half-close, read to the end, verify.


class Job:
    __slots__ = ("sock", "payload", "sent", "buf", "half_close", "verify", "deadline", "connected")


def run_jobs(port, jobs, concurrency, timeout, total_timeout):
    """Runs conversations, `concurrency` at a time. Returns (ok, bad, samples
    of failures, seconds)."""
    sel = selectors.EpollSelector()
    it = iter(jobs)
    active = 0
    ok = bad = 0
    samples = []
    start = time.monotonic()
    stop_at = start + total_timeout
    exhausted = False

    def finish(job, error):
        nonlocal active, ok, bad
        sel.unregister(job.sock)
        job.sock.close()
        active -= 1
        if error is None:
            ok += 1
        else:
            bad += 1
            if len(samples) < 5:
                samples.append(error)

    def launch():
        nonlocal active, exhausted
        while not exhausted and active < concurrency:
            try:
                host, payload, half_close, verify = next(it)
            except StopIteration:
                exhausted = True
                return
            j = Job()
            j.sock = socket.socket(family(host), socket.SOCK_STREAM)
            j.sock.setblocking(False)
            j.payload, j.sent, j.buf = payload, 0, bytearray()
            j.half_close, j.verify = half_close, verify
            j.deadline = time.monotonic() + timeout
            j.connected = False
            err = j.sock.connect_ex((host, port))
            active += 1
            sel.register(j.sock, selectors.EVENT_WRITE, j)
            if err not in (0, errno.EINPROGRESS):
                finish(j, f"connect: {os.strerror(err)}")

    launch()
    while active and time.monotonic() < stop_at:
        for key, events in sel.select(0.2):
            j = key.data
            try:
                if events & selectors.EVENT_WRITE:
                    if not j.connected:
                        err = j.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                        if err:
                            finish(j, f"connect: {os.strerror(err)}")
                            continue
                        j.connected = True
                    j.sent += j.sock.send(j.payload[j.sent:])
                    if j.sent == len(j.payload):
                        if j.half_close:
                            j.sock.shutdown(socket.SHUT_WR)
                        sel.modify(j.sock, selectors.EVENT_READ, j)
                elif events & selectors.EVENT_READ:
                    data = j.sock.recv(65536)
                    if data:
                        j.buf += data
                    else:
                        finish(j, j.verify(j.buf))
            except BlockingIOError:
                pass
            except OSError as e:
                finish(j, f"{e.strerror} after {len(j.buf)} bytes")
        now = time.monotonic()
        for key in list(sel.get_map().values()):
            if key.data.deadline < now:
                finish(key.data, f"no end of stream in {timeout} s; got {bytes(key.data.buf[:120])!r}")
        launch()
    for key in list(sel.get_map().values()):
        finish(key.data, "run out of time")
    left = sum(1 for _ in it) if not exhausted else 0
    return ok, bad + left, samples, time.monotonic() - start


def cmd_probe(a):
    doc = health_doc(a.version)
    hosts = a.hosts.split(",")
    jobs = ((hosts[i % len(hosts)], request(close=True), False, expect_health(doc, True)) for i in range(a.count))
    ok, bad, samples, secs = run_jobs(a.port, jobs, a.concurrency, 10, a.max_seconds)
    figure("probes_per_second", int(ok / secs) if secs else 0)
    check(ok == a.count and bad == 0, a.name,
          f"{ok} of {a.count} new connections answered exactly in {secs:.1f} s; failures {bad} {samples}")


def cmd_halfclose(a):
    """Requests followed by a half-close: the answers must still come, then the end."""
    doc = health_doc(a.version)
    hosts = a.hosts.split(",")
    kinds = [
        (request(), [False]),                          # keep-alive asked, then EOF
        (request(version="1.0"), [True]),              # HTTP/1.0 closes by default
        (request() * 3, [False, False, False]),        # pipelined, then EOF
        (request(close=True), [True]),
    ]
    jobs = ((hosts[i % len(hosts)], kinds[i % len(kinds)][0], True, expect_health_n(doc, kinds[i % len(kinds)][1]))
            for i in range(a.count))
    ok, bad, samples, secs = run_jobs(a.port, jobs, 16, 10, a.max_seconds)
    check(ok == a.count and bad == 0, "half-close after requests",
          f"{ok} of {a.count} answered then ended; failures {bad} {samples}")


def cmd_reset(a):
    """Peers that reset: in the middle of an answer (pipelined requests, a few
    answers read, then RST), in the middle of a request, right after connecting."""
    hosts = a.hosts.split(",")
    deadline = time.monotonic() + a.max_seconds
    done = 0
    mid_answer = 0
    for i in range(a.count):
        if time.monotonic() > deadline:
            break
        s = socket.socket(family(hosts[i % len(hosts)]), socket.SOCK_STREAM)
        # A small receive buffer keeps the agent's answers in flight.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(5)
        s.connect((hosts[i % len(hosts)], a.port))
        kind = i % 3
        if kind == 0:
            s.sendall(request() * 2000)
            got = s.recv(1000)
            mid_answer += got.startswith(b"HTTP/1.1 200 OK")
        elif kind == 1:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: stre")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()  # RST
        done += 1
    check(done == a.count and mid_answer == (a.count + 2) // 3, "peers that reset",
          f"{done} resets, {mid_answer} of them in the middle of answers to 2000 pipelined requests")


def cmd_pipeline(a):
    """Many pipelined requests sent without reading for a while, then read:
    every answer must arrive, in order, while the agent's RSS stays bounded."""
    pad = "p" * a.pad
    reqs = []
    for i in range(a.count):
        # Odd requests get a 301 whose Location names them: the order shows.
        target = "/healthz" if i % 2 == 0 else f"//s/{i}/{pad}"
        reqs.append(request(target))
    stream = b"".join(reqs)
    doc = health_doc(a.version)
    s = socket.socket(family(a.host), socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
    s.connect((a.host, a.port))
    s.setblocking(False)
    _, rss0 = sample(a.pid)
    peak = rss0
    sent = 0
    # Phase 1: send without reading until the socket takes no more, then
    # keep not reading for the stall time.
    stall_end = None
    t0 = time.monotonic()
    while True:
        now = time.monotonic()
        if stall_end is not None and now >= stall_end:
            break
        if now - t0 > a.max_seconds / 2:
            break
        try:
            sent += s.send(stream[sent:sent + 262144])
        except BlockingIOError:
            if stall_end is None:
                stall_end = now + a.stall
            time.sleep(0.02)
        peak = max(peak, sample(a.pid)[1])
        if sent == len(stream):
            if stall_end is None:
                stall_end = now + a.stall
    sent_before_reading = sent
    # Phase 2: read everything, sending the rest.
    buf = bytearray()
    sel = selectors.EpollSelector()
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    deadline = time.monotonic() + a.max_seconds
    answers = 0
    pos = 0
    error = None
    last_sample = 0.0
    while answers < a.count and time.monotonic() < deadline and error is None:
        for _, ev in sel.select(0.5):
            if ev & selectors.EVENT_WRITE:
                if sent < len(stream):
                    try:
                        sent += s.send(stream[sent:sent + 262144])
                    except BlockingIOError:
                        pass
                else:
                    sel.modify(s, selectors.EVENT_READ)
            if ev & selectors.EVENT_READ:
                data = s.recv(1 << 20)
                if not data:
                    error = "closed early"
                    break
                buf += data
        while error is None and answers < a.count:
            try:
                got = read_answer(buf, pos)
            except BadAnswer as e:
                error = f"answer {answers}: {e}"
                break
            if got is None:
                break
            status, fields, body, pos = got
            i = answers
            if i % 2 == 0:
                good = status == 200 and body == doc
            else:
                good = status == 301 and fields.get(b"Location") == f"/s/{i}/{pad}".encode() and body == b""
            if not good:
                error = f"answer {i} out of order or wrong: {status} {fields.get(b'Location', b'')[:40]!r}"
            answers += 1
        if pos > (8 << 20):
            del buf[:pos]
            pos = 0
        now = time.monotonic()
        if now - last_sample > 0.1:
            peak = max(peak, sample(a.pid)[1])
            last_sample = now
    if error is None and answers == a.count:
        # Nothing more may come: one answer per request.
        time.sleep(0.2)
        try:
            extra = bytes(buf[pos:]) + s.recv(65536)
        except BlockingIOError:
            extra = bytes(buf[pos:])
        if extra:
            error = f"{len(extra)} bytes after the last answer: {extra[:60]!r}"
    s.close()
    figure("pipelined_sent_before_reading", sent_before_reading)
    figure("pipelined_peak_rss_kb", peak)
    figure("pipelined_rss_before_kb", rss0)
    check(error is None and answers == a.count, "pipelined answers all arrive in order",
          f"{answers} of {a.count} answers; {error or 'in order'}")
    if a.max_growth_kb:  # a stream far larger than the kernel's buffers
        check(sent_before_reading < len(stream), "pipelining peer is not read from while its answers wait",
              f"{sent_before_reading} of {len(stream)} request bytes taken before the peer read")
        check(peak - a.baseline_rss <= a.max_growth_kb, "RSS bounded while the peer does not read",
              f"peak {peak} KiB, before {a.baseline_rss} KiB, allowed growth {a.max_growth_kb} KiB")


def cmd_longtarget(a):
    """Peers that send a 1 MiB non-canonical target ("//" then 1 MiB of "<")
    and never read the 301, whose Location is three times as long: while
    they are held each may cost the agent its own unsent answer at most."""
    target = "//" + "<" * (1 << 20)
    req = f"GET {target} HTTP/1.1\r\nHost: stress\r\n\r\n".encode()
    answer_bytes = 3 * (1 << 20) + 4096  # the Location escapes each "<" as "%3C"
    _, before = sample(a.pid)
    socks = []
    deadline = time.monotonic() + a.max_seconds
    for _ in range(a.count):
        s = socket.socket(family(a.host), socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect((a.host, a.port))
        s.sendall(req)
        socks.append(s)
    # Held: the agent has read the requests and written what the sockets
    # take. Sampled only once every peer's answer has begun to arrive
    # (peeked at, not read): until then RSS also counts the answers still
    # being built (the 3 MiB Location and the head it goes into), which no
    # peer holds. Then RSS is sampled until it stops growing.
    for s in socks:
        while time.monotonic() < deadline:
            try:
                head = s.recv(16, socket.MSG_PEEK)
            except OSError:
                break
            if len(head) == 16 or not head:  # begun, or closed (the check below says which)
                break
            time.sleep(0.01)
    peak, last, steady = before, before, 0
    while steady < 5 and time.monotonic() < deadline:
        time.sleep(0.2)
        _, rss = sample(a.pid)
        peak = max(peak, rss)
        steady = steady + 1 if abs(rss - last) < 256 else 0
        last = rss
    # Each peer got (the start of) its 301, and nothing else.
    ok = 0
    for s in socks:
        try:
            ok += s.recv(16) == b"HTTP/1.1 301 Mov"
        except OSError:
            pass
        s.close()
    figure("long_target_rss_before_kb", before)
    figure("long_target_peak_rss_kb", peak)
    check(ok == a.count, "long-target peers answered with a 301", f"{ok} of {a.count}")
    per_peer = (peak - before) * 1024 // max(1, a.count)
    check(per_peer <= answer_bytes, "a held long-target peer costs no more than its unsent answer",
          f"{per_peer} bytes each (answer {answer_bytes}); RSS {before} KiB before, peak {peak} KiB")


def cmd_neighbours(a):
    """A crowd of peers that each hold an unfinished 60,000-byte target
    (buffers below glibc's mmap threshold), then leave while four keep-alive
    neighbours stay and go on asking: the memory must go back all the same."""
    doc = health_doc(a.version)
    _, before = sample(a.pid)
    deadline = time.monotonic() + a.max_seconds
    crowd, failed = connect_many(selectors.EpollSelector(), a.port, ["127.0.0.1"], a.count, "crowd", deadline)
    for s in crowd:
        s.settimeout(10)
        s.sendall(b"GET /" + b"a" * 60000)
    neighbours = [socket.create_connection(("127.0.0.1", a.port), timeout=10) for _ in range(4)]

    def ask_neighbours():
        ok = 0
        for n in neighbours:
            n.sendall(request("/healthz?probe=1"))
            buf = b""
            while not buf.endswith(doc):
                d = n.recv(65536)
                if not d:
                    break
                buf += d
            ok += buf.endswith(doc)
        return ok

    ok, peak, rounds = 0, before, 0
    for _ in range(10):  # held a while
        time.sleep(0.2)
        peak = max(peak, sample(a.pid)[1])
        ok += ask_neighbours()
        rounds += 1
    for s in crowd:
        s.close()
    after = peak
    for _ in range(int(a.settle * 5)):  # the crowd has gone; the neighbours stay
        time.sleep(0.2)
        ok += ask_neighbours()
        rounds += 1
        after = sample(a.pid)[1]
    for n in neighbours:
        n.close()
    figure("neighbours_rss_kb", f"{before} / {peak} / {after}")
    check(failed == 0 and ok == 4 * rounds, "crowd with neighbours: every neighbour's request answered",
          f"{ok} of {4 * rounds}; {len(crowd)} crowd peers connected, {failed} failed")
    check(after <= before + a.max_growth_kb, f"{a.count} peers with unfinished targets: memory back with 4 neighbours",
          f"RSS {before} KiB before, {peak} KiB peak, {after} KiB {a.settle:g} s after the crowd left "
          f"(at most {before + a.max_growth_kb})")


# ---------------------------------------------------------------------------
# Held connections: idle ones and slow ones (a header byte every 100 ms).


def connect_many(sel, port, hosts, n, label, deadline, in_flight=512):
    """Opens n connections, at most in_flight handshakes at once. Returns the
    connected sockets and the number that failed."""
    done, failed, pending = [], 0, {}
    i = 0
    while (i < n or pending) and time.monotonic() < deadline:
        while i < n and len(pending) < in_flight:
            host = hosts[i % len(hosts)]
            s = socket.socket(family(host), socket.SOCK_STREAM)
            s.setblocking(False)
            err = s.connect_ex((host, port))
            i += 1
            if err not in (0, errno.EINPROGRESS):
                failed += 1
                s.close()
                continue
            pending[s.fileno()] = s
            sel.register(s, selectors.EVENT_WRITE, ("connecting", label))
        for key, _ in sel.select(0.1):
            s = key.fileobj
            sel.unregister(s)
            del pending[s.fileno()]
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                failed += 1
                s.close()
            else:
                done.append(s)
    for s in pending.values():
        sel.unregister(s)
        s.close()
        failed += 1
    return done, failed + (n - i)


def cmd_hold(a):
    doc = health_doc(a.version)
    hosts = a.hosts.split(",")
    sel = selectors.EpollSelector()
    start = time.monotonic()
    deadline = start + a.max_seconds
    idle, idle_failed = connect_many(sel, a.port, hosts, a.idle, "idle", deadline)
    slow, slow_failed = connect_many(sel, a.port, hosts, a.slow, "slow", deadline)
    connect_secs = time.monotonic() - start
    figure("held_connect_seconds", f"{connect_secs:.1f}")
    check(idle_failed == 0 and slow_failed == 0, "connections held",
          f"{len(idle)} idle and {len(slow)} slow connected in {connect_secs:.1f} s "
          f"({idle_failed + slow_failed} failed)")
    for s in idle:
        sel.register(s, selectors.EVENT_READ, "idle")
    for s in slow:
        sel.register(s, selectors.EVENT_READ, "slow")
    fds, rss = sample(a.pid)
    peak_fds, peak_rss = fds, rss
    with open(a.ready_file, "w") as f:
        f.write("ready\n")

    # Hold until told to release: the slow ones send a header byte every
    # 100 ms, and nothing may come back on any of them.
    head = request()[:-2] + b"X-Slow: "  # the request line and Host, then a field that never ends
    slow_sent = [0] * len(slow)
    unexpected = 0
    samples = []
    next_tick = time.monotonic()
    next_sample = time.monotonic() + 0.5
    ticks = late_ticks = 0
    while not os.path.exists(a.release_file) and time.monotonic() < deadline:
        now = time.monotonic()
        if now >= next_tick:
            ticks += 1
            if now - next_tick > 0.05:
                late_ticks += 1
            for k, s in enumerate(slow):
                byte = head[slow_sent[k]:slow_sent[k] + 1] if slow_sent[k] < len(head) else b"a"
                try:
                    slow_sent[k] += s.send(byte)
                except OSError:
                    pass  # seen by the read side
            next_tick = max(next_tick + 0.1, now)
        if now >= next_sample:
            fds, rss = sample(a.pid)
            peak_fds, peak_rss = max(peak_fds, fds), max(peak_rss, rss)
            next_sample = now + 0.5
        for key, _ in sel.select(max(0.0, min(next_tick, next_sample) - time.monotonic())):
            unexpected += 1
            if len(samples) < 3:
                try:
                    samples.append((key.data, key.fileobj.recv(200)))
                except OSError as e:
                    samples.append((key.data, e.strerror))
            sel.unregister(key.fileobj)
    released = os.path.exists(a.release_file)
    held_secs = time.monotonic() - start - connect_secs
    figure("held_peak_fds", peak_fds)
    figure("held_peak_rss_kb", peak_rss)
    figure("slow_header_bytes_sent", sum(slow_sent))
    check(released, "released in time", f"held {held_secs:.1f} s")
    check(unexpected == 0, "held connections neither answered nor closed",
          f"{unexpected} events on held connections {samples}")
    # The slow clients sent a byte on (nearly) every tick.
    min_sent = min(slow_sent) if slow_sent else 0
    check(not slow or min_sent >= ticks * 0.9 - 1, "slow clients sent a byte every 100 ms",
          f"{ticks} ticks in {held_secs:.1f} s ({late_ticks} late); fewest bytes sent by one client {min_sent}")

    # Release: each held connection ends its request (asking to close) and
    # must get the exact answer; the slow ones prove their long header block
    # was kept, the idle ones that they were still being served.
    for k, s in enumerate(slow):
        rest = head[slow_sent[k]:] + b"a" if slow_sent[k] < len(head) else b""
        try:
            s.sendall(rest + b"\r\nConnection: close\r\n\r\n")
        except OSError:
            pass
    for s in idle:
        try:
            s.sendall(request(close=True))
        except OSError:
            pass
    verify = expect_health(doc, True)
    ok, bad, bad_samples = 0, 0, []
    open_socks = {}
    for s in idle + slow:
        try:
            sel.unregister(s)
        except KeyError:
            pass
        sel.register(s, selectors.EVENT_READ, bytearray())
        open_socks[s.fileno()] = s
    end_by = time.monotonic() + a.release_seconds
    while open_socks and time.monotonic() < end_by:
        for key, _ in sel.select(0.2):
            s, buf = key.fileobj, key.data
            try:
                data = s.recv(65536)
            except OSError as e:
                data, buf = b"", bytearray(f"error {e.strerror}".encode())
            if data:
                buf += data
                continue
            err = verify(buf)
            if err is None:
                ok += 1
            else:
                bad += 1
                if len(bad_samples) < 3:
                    bad_samples.append(err)
            sel.unregister(s)
            del open_socks[s.fileno()]
            s.close()
    for s in open_socks.values():
        s.close()
    held = len(idle) + len(slow)
    check(ok == held and bad == 0, "every held connection answered on release",
          f"{ok} of {held} exact; {bad} wrong {bad_samples}; {len(open_socks)} unanswered")


# ---------------------------------------------------------------------------
# Out of file descriptors: an agent with a low RLIMIT_NOFILE.


def retry_lines(path, port):
    with open(path) as f:
        lines = f.read().splitlines()
    pauses, other = [], []
    for line in lines:
        m = RETRY.fullmatch(line)
        if m and int(m.group(1)) == port:
            pauses.append(m.group(2))
        else:
            other.append(line)
    return pauses, other


def to_ms(p):
    return int(p[:-2]) if p.endswith("ms") else int(p[:-1]) * 1000


def doubling(pauses):
    want = 5
    for p in pauses:
        if to_ms(p) != want:
            return False
        want = min(want * 2, 1000)
    return True


def cmd_exhaust(a):
    doc = health_doc(a.version)
    host = "127.0.0.1"

    def probe_once():
        ok, bad, samples, _ = run_jobs(a.port, [(host, request(close=True), False, expect_health(doc, True))],
                                       1, 10, 12)
        return ok == 1, samples

    def crowd(round_name):
        """Opens more connections than the agent has descriptors for, each
        sending a keep-alive request, then probes while they are held: the
        agent makes room by closing the connections idle longest, so every
        request and every probe is answered."""
        socks = []
        for _ in range(a.connections):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(5)
            s.connect((host, a.port))  # completes in the backlog until accepted
            s.send(request())
            socks.append(s)
        answered = 0
        for s in socks:
            try:
                answered += s.recv(4096).startswith(b"HTTP/1.1 200 OK")
            except OSError:
                pass
        check(answered == a.connections, f"{round_name}: every connection of the crowd answered",
              f"{answered} of {a.connections}")
        probes = sum(probe_once()[0] for _ in range(20))
        check(probes == 20, f"{round_name}: probes answered while the crowd is held", f"{probes} of 20")
        closed = 0
        for s in socks:
            s.setblocking(False)
            try:
                closed += s.recv(1) == b""
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        check(closed > 0, f"{round_name}: room made by closing idle connections", f"{closed} of {len(socks)} closed")
        return socks

    for round_name in ("out of fds", "out of fds again"):
        for s in crowd(round_name):
            s.close()
        ok, samples = probe_once()
        check(ok, f"{round_name}: serves once the crowd has gone", f"{samples}")
    with open(a.stderr) as f:
        lines = f.read().splitlines()
    shed = [line for line in lines if SHED.fullmatch(line)]
    figure("fd_exhaustion_shed_lines", len(shed))
    check(bool(shed), "out of fds: the room made is logged", f"{len(shed)} lines")
    stamps = [line[:19] for line in shed]
    check(len(stamps) == len(set(stamps)), "out of fds: room made logged at most once a second", f"{stamps}")
    pauses, other = retry_lines(a.stderr, a.port)
    other = [line for line in other if not SHED.fullmatch(line)]
    check(not other, "out of fds: nothing else on stderr", f"{other[:3]}")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--version", required=True, help="the version the agent was built with")
    p.add_argument("--hosts", default="127.0.0.1")
    p.add_argument("--max-seconds", type=float, default=60)
    p.add_argument("--label", default="")
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("probe")
    s.add_argument("--count", type=int, required=True)
    s.add_argument("--concurrency", type=int, default=8)
    s.add_argument("--name", default="new-connection probes")
    s = sub.add_parser("halfclose")
    s.add_argument("--count", type=int, required=True)
    s = sub.add_parser("reset")
    s.add_argument("--count", type=int, required=True)
    s = sub.add_parser("pipeline")
    s.add_argument("--count", type=int, required=True)
    s.add_argument("--pad", type=int, default=2000)
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--pid", type=int, required=True)
    s.add_argument("--stall", type=float, default=1.0)
    s.add_argument("--baseline-rss", type=int, required=True)
    s.add_argument("--max-growth-kb", type=int, required=True, help="0: no bound checks (warm-up)")
    s = sub.add_parser("longtarget")
    s.add_argument("--count", type=int, required=True)
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--pid", type=int, required=True)
    s = sub.add_parser("neighbours")
    s.add_argument("--count", type=int, required=True)
    s.add_argument("--pid", type=int, required=True)
    s.add_argument("--settle", type=float, default=3)
    s.add_argument("--max-growth-kb", type=int, required=True)
    s = sub.add_parser("hold")
    s.add_argument("--idle", type=int, required=True)
    s.add_argument("--slow", type=int, required=True)
    s.add_argument("--pid", type=int, required=True)
    s.add_argument("--ready-file", required=True)
    s.add_argument("--release-file", required=True)
    s.add_argument("--release-seconds", type=float, default=30)
    s = sub.add_parser("exhaust")
    s.add_argument("--connections", type=int, default=200)
    s.add_argument("--stderr", required=True)
    a = p.parse_args()
    global label
    label = a.label
    {"probe": cmd_probe, "halfclose": cmd_halfclose, "reset": cmd_reset, "pipeline": cmd_pipeline,
     "longtarget": cmd_longtarget, "neighbours": cmd_neighbours,
     "hold": cmd_hold, "exhaust": cmd_exhaust}[a.cmd](a)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
