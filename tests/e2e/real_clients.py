#!/usr/bin/env python3
"""Checks that real HTTP clients (curl, http.client, wrk) get exact answers.

Usage: real_clients.py PATH_TO_QIR_AGENT VERSION
VERSION is the version the agent was built with.
Starts the agent on a free loopback port, runs the clients, stops the agent.
"""

import datetime
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Set from the command line by main().
BODY = HEALTHY_HEAD = HEALTHY = b""


def json_string_contents(raw):
    """The bytes of a JSON string's contents as the agent writes them: '"' and
    '\\' escaped, short escapes for control characters and \\u00XX for the
    rest, '<' '>' '&' as \\u003c \\u003e \\u0026, U+2028 and U+2029
    escaped, and each byte that begins no valid UTF-8 sequence as \\ufffd."""
    short = {0x22: b'\\"', 0x5C: b"\\\\", 0x0A: b"\\n", 0x0D: b"\\r", 0x09: b"\\t",
             0x08: b"\\b", 0x0C: b"\\f"}
    out = b""
    i = 0
    while i < len(raw):
        c = raw[i]
        if c < 0x80:
            if c in short:
                out += short[c]
            elif c < 0x20 or c in b"<>&":
                out += b"\\u%04x" % c
            else:
                out += bytes([c])
            i += 1
            continue
        char = None
        for n in (2, 3, 4):
            try:
                char = raw[i:i + n].decode("utf-8")  # strict: no overlong forms or surrogates
            except UnicodeDecodeError:
                continue
            break
        if char is None or len(char) != 1:
            out += b"\\ufffd"
            i += 1
        else:
            out += b"\\u%04x" % ord(char) if char in "\u2028\u2029" else char.encode("utf-8")
            i += n
    return out


def set_version(version):
    global BODY, HEALTHY_HEAD, HEALTHY
    BODY = (b'{"service":"qir-agent","status":"ok","version":"' +
            json_string_contents(os.fsencode(version)) + b'"}\n')
    HEALTHY_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <d>\r\n"
                    b"Content-Length: " + str(len(BODY)).encode() + b"\r\n\r\n")
    HEALTHY = HEALTHY_HEAD + BODY
NOT_FOUND = (b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"X-Content-Type-Options: nosniff\r\nDate: <d>\r\nContent-Length: 19\r\n\r\n"
             b"404 page not found\n")


def moved(location):
    return (b"HTTP/1.1 301 Moved Permanently\r\nLocation: " + location +
            b"\r\nDate: <d>\r\nContent-Length: 0\r\n\r\n")


DATE_RE = re.compile(rb"\r\nDate: ([^\r\n]*)")


def is_imf_fixdate(value):
    if not re.fullmatch(rb"[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT", value):
        return False
    try:
        parsed = datetime.datetime.strptime(value.decode(), "%a, %d %b %Y %H:%M:%S GMT")
    except ValueError:
        return False
    # strptime ignores a wrong weekday; compare it explicitly.
    return parsed.strftime("%a") == value[:3].decode()


def normalize_date(raw):
    """Replaces well-formed Date values with <d>; malformed ones stay visible."""
    def sub(m):
        return b"\r\nDate: <d>" if is_imf_fixdate(m.group(1)) else m.group(0)
    return DATE_RE.sub(sub, raw)


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.skipped = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"PASS {name}")
        else:
            self.failed += 1
            print(f"FAIL {name}: {detail}")
        sys.stdout.flush()

    def expect_eq(self, name, got, want):
        self.check(name, got == want, f"\n  expected {want!r}\n  got      {got!r}")

    def skip(self, name, why):
        self.skipped += 1
        print(f"SKIP {name}: {why}")


def port_is_free(port):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def pick_free_port():
    for _ in range(50):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        if port_is_free(port):
            return port
    raise RuntimeError("no free port")


class Agent:
    def __init__(self, binary):
        self.proc = None
        self.port = None
        self.stdout = b""
        self.stderr = b""
        for _ in range(5):
            port = pick_free_port()
            env = dict(os.environ, PORT=str(port))
            proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self._readers = [threading.Thread(target=self._drain, args=(proc.stdout, "stdout")),
                             threading.Thread(target=self._drain, args=(proc.stderr, "stderr"))]
            for t in self._readers:
                t.daemon = True
                t.start()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                    self.proc, self.port = proc, port
                    return
                except OSError:
                    time.sleep(0.01)
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
                raise RuntimeError(f"agent did not accept on port {port} within 10 s")
            for t in self._readers:
                t.join(5)
            if b"in use" not in self.stderr:
                raise RuntimeError(f"agent exited: stdout={self.stdout!r} stderr={self.stderr!r}")
            self.stdout = self.stderr = b""
        raise RuntimeError("could not start the agent on a free port")

    def _drain(self, pipe, which):
        while True:
            chunk = pipe.read1(65536) if hasattr(pipe, "read1") else pipe.read(65536)
            if not chunk:
                return
            setattr(self, which, getattr(self, which) + chunk)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        for t in self._readers:
            t.join(5)
        return self.proc.returncode


def run(cmd, timeout=30):
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


def check_curl(r, port):
    if not shutil.which("curl"):
        r.skip("curl", "curl is not on PATH")
        return
    base4 = f"http://127.0.0.1:{port}"
    base6 = f"http://[::1]:{port}"
    curl = ["curl", "-sS", "--max-time", "10", "--path-as-is", "-g"]
    cases = [
        ("curl GET /healthz over IPv4", curl + ["-i", base4 + "/healthz"], HEALTHY),
        ("curl GET /healthz over IPv6", curl + ["-i", base6 + "/healthz"], HEALTHY),
        ("curl GET with query", curl + ["-i", base4 + "/healthz?probe=1"], HEALTHY),
        ("curl HEAD /healthz", curl + ["-I", base4 + "/healthz"], HEALTHY_HEAD),
        ("curl POST with body", curl + ["-i", "--data-binary", "probe=1", base4 + "/healthz"],
         HEALTHY),
        ("curl GET /nope", curl + ["-i", base4 + "/nope"], NOT_FOUND),
        ("curl GET //healthz?x=1", curl + ["-i", base4 + "//healthz?x=1"],
         moved(b"/healthz?x=1")),
    ]
    for name, cmd, want in cases:
        p = run(cmd)
        r.expect_eq(name, (p.returncode, normalize_date(p.stdout), p.stderr), (0, want, b""))

    # Two transfers in one invocation reuse the kept-alive connection.
    p = run(curl + ["-o", "/dev/null", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n",
                    base4 + "/healthz", base4 + "/healthz"])
    r.expect_eq("curl reuses the connection", (p.returncode, p.stdout), (0, b"200 1\n200 0\n"))

    p = run(curl + ["--http1.0", "-o", "-", "-w", "%{http_code}\\n", base4 + "/healthz"])
    r.expect_eq("curl HTTP/1.0 GET", (p.returncode, p.stdout), (0, BODY + b"200\n"))


def check_http_client(r, port):
    for host in ("127.0.0.1", "::1"):
        conn = http.client.HTTPConnection(host, port, timeout=10)
        try:
            steps = [
                ("GET", "/healthz", None, 200, "OK",
                 [("Content-Type", "application/json"), ("Date", "<d>"), ("Content-Length", str(len(BODY)))],
                 BODY),
                ("HEAD", "/healthz", None, 200, "OK",
                 [("Content-Type", "application/json"), ("Date", "<d>"), ("Content-Length", str(len(BODY)))],
                 b""),
                ("POST", "/healthz", b"0123456789", 200, "OK",
                 [("Content-Type", "application/json"), ("Date", "<d>"), ("Content-Length", str(len(BODY)))],
                 BODY),
                ("GET", "/nope", None, 404, "Not Found",
                 [("Content-Type", "text/plain; charset=utf-8"),
                  ("X-Content-Type-Options", "nosniff"), ("Date", "<d>"),
                  ("Content-Length", "19")],
                 b"404 page not found\n"),
                ("GET", "//healthz?x=1", None, 301, "Moved Permanently",
                 [("Location", "/healthz?x=1"), ("Date", "<d>"), ("Content-Length", "0")], b""),
            ]
            first_sock = None
            for method, target, body, status, reason, headers, want_body in steps:
                name = f"http.client {method} {target} via {host}"
                conn.request(method, target, body=body)
                resp = conn.getresponse()
                got_body = resp.read()
                got_headers = [(k, "<d>" if k == "Date" and is_imf_fixdate(v.encode()) else v)
                               for k, v in resp.getheaders()]
                r.expect_eq(name, (resp.status, resp.reason, got_headers, got_body),
                            (status, reason, headers, want_body))
                if first_sock is None:
                    first_sock = conn.sock
            r.check(f"http.client kept one connection via {host}",
                    conn.sock is first_sock and first_sock is not None,
                    "the connection was replaced between requests")
        except (OSError, http.client.HTTPException) as e:
            r.check(f"http.client via {host}", False, repr(e))
        finally:
            conn.close()


WRK_SCRIPT = r'''
local expected = '%(body)s'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) seen = 0; bad = 0 end
function response(status, headers, body)
  seen = seen + 1
  if status ~= 200 or body ~= expected or headers["Content-Length"] ~= "%(length)d" then
    bad = bad + 1
  end
end
function done(summary, latency, requests)
  local s, b = 0, 0
  for _, t in ipairs(threads) do s = s + t:get("seen"); b = b + t:get("bad") end
  io.write(string.format("qir-check seen=%%d bad=%%d\n", s, b))
end
'''


def check_wrk(r, port):
    if not shutil.which("wrk"):
        r.skip("wrk", "wrk is not on PATH")
        return
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        # The body as Lua decimal escapes, whatever bytes the version gives it.
        body = "".join("\\%d" % b for b in BODY)
        f.write(WRK_SCRIPT % {"body": body, "length": len(BODY)})
        script = f.name
    try:
        runs = [
            ("wrk keep-alive", ["-d2s"]),
            ("wrk Connection: close", ["-d1s", "-H", "Connection: close"]),
        ]
        for name, extra in runs:
            cmd = ["wrk", "-t1", "-c10", "--timeout", "5s", "-s", script] + extra + [
                f"http://127.0.0.1:{port}/healthz"]
            p = run(cmd, timeout=60)
            out = p.stdout.decode(errors="replace")
            problems = []
            if p.returncode != 0:
                problems.append(f"exit status {p.returncode}")
            m = re.search(r"(\d+) requests in", out)
            if not m or int(m.group(1)) == 0:
                problems.append("no requests completed")
            sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                             out)
            if sock and any(int(x) for x in sock.groups()):
                problems.append("socket errors")
            if "Non-2xx or 3xx responses" in out:
                problems.append("non-2xx answers")
            check = re.search(r"qir-check seen=(\d+) bad=(\d+)", out)
            if not check or int(check.group(1)) == 0 or int(check.group(2)) != 0:
                problems.append("answers not exact")
            r.check(name, not problems, f"{problems}\n{out}{p.stderr.decode(errors='replace')}")
    finally:
        os.unlink(script)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    version = sys.argv[2]
    set_version(version)
    r = Results()
    agent = Agent(sys.argv[1])
    try:
        check_curl(r, agent.port)
        check_http_client(r, agent.port)
        check_wrk(r, agent.port)
        r.check("agent still running", agent.proc.poll() is None,
                f"exit status {agent.proc.returncode}")
    finally:
        status = agent.stop()
    # Under ThreadSanitizer the re-raised signal is lost and the handler's
    # fallback exit status, 128 + SIGTERM, ends the agent instead.
    ended_by_term = status == -signal.SIGTERM or (
        os.environ.get("QIR_E2E_THREAD_SANITIZER") == "1" and status == 128 + signal.SIGTERM)
    r.check("agent ends by SIGTERM", ended_by_term, f"status {status}")
    r.expect_eq("agent banner", agent.stdout,
                f"Starting Brindlevox QIR Agent version {version} on port {agent.port}...\n".encode())
    r.expect_eq("agent wrote nothing to stderr", agent.stderr, b"")
    summary = f"{r.passed} passed, {r.failed} failed"
    if r.skipped:
        summary += f", {r.skipped} skipped"
    print(summary)
    return 1 if r.failed else 0


if __name__ == "__main__":
    sys.exit(main())
