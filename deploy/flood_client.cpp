// A small flood client for the memory floods of deploy/test-image.sh (cgroup v1,
// under podman) and deploy/test-cgroup-v2.sh (cgroup v2, in a VM):
// crowds of peers that cost the agent memory or descriptors, held while
// probes run, and the probe itself. Built static, so that it runs in an
// initramfs with nothing else. Loopback only; every loop is bounded in count
// and in time.
//
//   flood_client PORT idle N [options]        N connections that each make one
//                                             request, read the answer, then stay idle
//   flood_client PORT silent N [options]      N connections that send nothing
//   flood_client PORT targets N [options]     N peers that send "GET /" and 1 MiB of
//                                             'a', never ending the request line
//   flood_client PORT nonreaders N [options]  N peers that pipeline 2 MiB of requests
//                                             and never read (SO_RCVBUF 4 KiB)
//   flood_client PORT redirects N [options]   N peers that each send one complete
//                                             request for "//" and 1,040,000 '"' (a
//                                             301 with a Location of about 3 MiB) and
//                                             never read (SO_RCVBUF 4 KiB)
//   flood_client PORT probe VERSION [options] one new connection, GET /healthz, the
//                                             exact health document; prints "ok" or
//                                             "fail: why"; exit status 0 or 1
// Options:
//   --host A         127.0.0.1 (default) or ::1
//   --sources K      spread a crowd over the source addresses 127.0.0.1..127.0.0.K,
//                    for more connections than one address has ports (IPv4 only)
//   --open-seconds S longest time to open the crowd (default 60)
//   --hold S         longest time to hold it (default 600)
//   --rate R         connections the server closes are replaced, at most R a
//                    second (default 100)
//   --timeout S      the probe's timeout, connect to last byte (default 2)
//
// A crowd opens its peers (at most 500 connects under way at once), then writes
// one line "holding ..." with its counts to standard output once every peer is
// started and for 2 s none has connected or sent a byte, or once
// --open-seconds have passed. It then holds them until SIGTERM, SIGINT or
// --hold seconds, replacing every connection the server closes, and writes
// "released ..." with its counts before it exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Options {
  int port = 0;
  std::string mode;
  long count = 0;
  std::string version;
  std::string host = "127.0.0.1";
  int sources = 1;
  double open_seconds = 60;
  double hold_seconds = 600;
  double rate = 100;
  double timeout = 2;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "flood_client: %s\n"
               "usage: flood_client PORT {idle|silent|targets|nonreaders|redirects} N [options]\n"
               "       flood_client PORT probe VERSION [options]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  if (argc < 4) usage("too few arguments");
  Options o;
  o.port = std::atoi(argv[1]);
  if (o.port <= 0 || o.port > 65535) usage("bad port");
  o.mode = argv[2];
  if (o.mode == "probe") {
    o.version = argv[3];
  } else {
    o.count = std::atol(argv[3]);
    if (o.count <= 0 || o.count > 1000000) usage("bad count");
  }
  for (int i = 4; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) usage("option without a value");
    const char* v = argv[++i];
    if (a == "--host") o.host = v;
    else if (a == "--sources") o.sources = std::atoi(v);
    else if (a == "--open-seconds") o.open_seconds = std::atof(v);
    else if (a == "--hold") o.hold_seconds = std::atof(v);
    else if (a == "--rate") o.rate = std::atof(v);
    else if (a == "--timeout") o.timeout = std::atof(v);
    else usage("unknown option");
  }
  if (o.host != "127.0.0.1" && o.host != "::1") usage("loopback only");
  if (o.sources < 1 || o.sources > 250) usage("--sources: 1 to 250");
  if (o.sources > 1 && o.host != "127.0.0.1") usage("--sources needs IPv4");
  return o;
}

// A non-blocking socket connecting to the agent; -1 with errno on failure.
int start_connect(const Options& o, long nth, bool small_receive_buffer) {
  const bool v6 = o.host == "::1";
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (small_receive_buffer) {
    // Set before connecting, so that the window offered is small from the start.
    int size = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  int rc;
  if (v6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(o.port);
    to.sin6_addr = in6addr_loopback;
    rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    if (o.sources > 1) {
      int one = 1;
      setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7f000001u + static_cast<uint32_t>(nth % o.sources));
      if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
      }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(o.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  if (rc < 0 && errno != EINPROGRESS) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// ---- probe ------------------------------------------------------------------

int probe(const Options& o) {
  const std::string body =
      std::string(R"({"service":"qir-agent","status":"ok","version":")") + o.version + "\"}\n";
  const auto start = Clock::now();
  auto left_ms = [&] {
    double left = o.timeout - seconds_since(start);
    return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
  };
  auto fail = [&](const std::string& why) {
    std::printf("fail: %s (%.0f ms)\n", why.c_str(), seconds_since(start) * 1000);
    return 1;
  };
  int fd = start_connect(o, 0, false);
  if (fd < 0) return fail(std::string("connect: ") + std::strerror(errno));
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, left_ms()) <= 0) return close(fd), fail("connect: timed out");
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err) return close(fd), fail(std::string("connect: ") + std::strerror(err));
  const std::string_view request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return close(fd), fail(std::string("send: ") + std::strerror(errno));
  std::string got;
  size_t want = std::string::npos;  // the whole answer's length, once the head is in
  while (got.size() < want) {
    p = {fd, POLLIN, 0};
    int ms = left_ms();
    if (ms == 0 || poll(&p, 1, ms) <= 0) return close(fd), fail("timed out after " + std::to_string(got.size()) + " bytes");
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    size_t head_end = got.find("\r\n\r\n");
    if (want == std::string::npos && head_end != std::string::npos) {
      size_t cl = got.find("\r\nContent-Length: ");
      if (cl == std::string::npos || cl > head_end) return close(fd), fail("no Content-Length");
      want = head_end + 4 + std::strtoul(got.c_str() + cl + 18, nullptr, 10);
    }
  }
  close(fd);
  size_t head_end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 200 ", 0) != 0) return fail("status: " + got.substr(0, got.find('\r')));
  if (head_end == std::string::npos || got.size() != want) return fail("incomplete answer, " + std::to_string(got.size()) + " bytes");
  if (got.compare(head_end + 4, std::string::npos, body) != 0) return fail("body: " + got.substr(head_end + 4));
  std::printf("ok (%.0f ms)\n", seconds_since(start) * 1000);
  return 0;
}

// ---- crowds -----------------------------------------------------------------

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

struct Peer {
  size_t sent = 0;
  bool connected = false;
  bool answered = false;  // got bytes back (idle: its answer)
};

int crowd(const Options& o) {
  // What each peer sends, and whether it reads.
  std::string payload;
  bool reads = false, small_rcvbuf = false;
  if (o.mode == "idle") {
    payload = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    reads = true;
  } else if (o.mode == "silent") {
  } else if (o.mode == "targets") {
    payload = "GET /" + std::string(1 << 20, 'a');
    reads = true;  // to see a 503 and the close after it
  } else if (o.mode == "nonreaders") {
    // A long target answered by a 301 naming it, pipelined: many times the
    // socket buffers' worth of answers.
    const std::string one = "GET //" + std::string(2000, 'p') + " HTTP/1.1\r\nHost: flood\r\n\r\n";
    while (payload.size() < (2u << 20)) payload += one;
    small_rcvbuf = true;
  } else if (o.mode == "redirects") {
    payload = "GET //" + std::string(1040000, '"') + " HTTP/1.1\r\nHost: flood\r\n\r\n";
    small_rcvbuf = true;
  } else {
    usage("unknown mode");
  }

  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return std::perror("epoll_create1"), 1;
  std::unordered_map<int, Peer> peers;
  peers.reserve(static_cast<size_t>(o.count) * 2);
  long initial_left = o.count, to_replace = 0, pending = 0, nth = 0;
  long connected_total = 0, closed = 0, replaced = 0, failed = 0, answered_total = 0;
  size_t sent_total = 0;
  bool out_of_descriptors = false;
  double tokens = o.rate;  // replacements allowed now (a bucket of one second)
  auto last_refill = Clock::now(), last_progress = Clock::now();
  const auto start = Clock::now();
  bool holding = false;
  Clock::time_point hold_start;

  auto counts = [&] {
    long open = 0;
    for (auto& [fd, p] : peers) open += p.connected;
    char line[256];
    std::snprintf(line, sizeof line,
                  "open %ld connecting %ld closed %ld replaced %ld failed %ld answered %ld sent %.1f MiB",
                  open, pending, closed, replaced, failed, answered_total, static_cast<double>(sent_total) / (1 << 20));
    return std::string(line);
  };
  auto events_for = [&](const Peer& p) {
    uint32_t ev = EPOLLRDHUP;
    if (!p.connected || p.sent < payload.size()) ev |= EPOLLOUT;
    if (reads && p.connected) ev |= EPOLLIN;
    return ev;
  };
  auto drop = [&](int fd, bool by_server) {
    Peer& p = peers[fd];
    if (!p.connected) --pending;
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    peers.erase(fd);
    if (by_server) ++closed; else ++failed;
    ++to_replace;
  };

  epoll_event events[256];
  while (!stop_requested) {
    if (holding && seconds_since(hold_start) > o.hold_seconds) break;
    // Refill the replacement bucket.
    double dt = seconds_since(last_refill);
    last_refill = Clock::now();
    tokens = std::min(o.rate, tokens + dt * o.rate);
    // Open what is owed: the first N as fast as they connect, replacements
    // at most --rate a second.
    while (pending < 500 && !out_of_descriptors) {
      bool first = initial_left > 0;
      if (!first && (to_replace == 0 || tokens < 1)) break;
      int fd = start_connect(o, nth++, small_rcvbuf);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          out_of_descriptors = true;  // this side's limit is the crowd's size
          std::fprintf(stderr, "flood_client: out of descriptors at %zu peers\n", peers.size());
          break;
        }
        ++failed;
        if (first) --initial_left; else { --to_replace; tokens -= 1; }
        continue;
      }
      if (first) --initial_left; else { --to_replace; tokens -= 1; ++replaced; }
      Peer& p = peers[fd];
      p = Peer{};
      ++pending;
      epoll_event ev{events_for(p), {}};
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }

    int n = epoll_wait(ep, events, 256, 50);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      uint32_t ev = events[i].events;
      auto it = peers.find(fd);
      if (it == peers.end()) continue;
      Peer& p = it->second;
      if (!p.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err || (ev & (EPOLLERR | EPOLLHUP))) { drop(fd, false); continue; }
        if (!(ev & EPOLLOUT)) continue;
        p.connected = true;
        --pending;
        ++connected_total;
        last_progress = Clock::now();
      }
      if (ev & EPOLLIN) {
        char buf[65536];
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got > 0) {
          if (!p.answered) ++answered_total;
          p.answered = true;
        } else if (got == 0 || errno != EAGAIN) {
          drop(fd, true);
          continue;
        }
      }
      if (ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) { drop(fd, true); continue; }
      if (p.sent < payload.size() && (ev & EPOLLOUT)) {
        ssize_t sent = send(fd, payload.data() + p.sent, std::min<size_t>(payload.size() - p.sent, 262144), MSG_NOSIGNAL);
        if (sent > 0) {
          p.sent += static_cast<size_t>(sent);
          sent_total += static_cast<size_t>(sent);
          last_progress = Clock::now();
        } else if (sent < 0 && errno != EAGAIN) {
          drop(fd, true);
          continue;
        }
      }
      epoll_event mod{events_for(p), {}};
      mod.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_MOD, fd, &mod);
    }

    if (!holding) {
      // Every peer started (or as many as may be connecting at once), and
      // none has connected or sent anything for 2 s: the agent holds what
      // it will hold, and the rest wait in its backlog or in SYN retries.
      bool started = initial_left == 0 || out_of_descriptors || pending >= 500;
      if ((started && seconds_since(last_progress) > 2) || seconds_since(start) > o.open_seconds) {
        holding = true;
        hold_start = Clock::now();
        std::printf("holding after %.1f s: %s\n", seconds_since(start), counts().c_str());
        std::fflush(stdout);
      }
    }
  }
  std::printf("released after %.1f s: %s\n", seconds_since(start), counts().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  return o.mode == "probe" ? probe(o) : crowd(o);
}
