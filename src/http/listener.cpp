#include "listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "logger.h"

namespace http {
namespace {

constexpr int kBacklog = 4096;  // the kernel caps it at net.core.somaxconn

// Accept failures that leave the listener usable: a pause may cure them.
bool isTemporary(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

// Failures of one pending connection, not of the listener; Linux passes
// network errors of the new socket on through accept.
bool isConnectionError(int errnum) {
  switch (errnum) {
    case ECONNABORTED: case EINTR: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
    case EPERM:  // a firewall rule refused it
      return true;
    default:
      return false;
  }
}

std::string formatAddress(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    port = ntohs(a.sin6_port);
    std::string text = "[";
    text.append(host).append("]:").append(std::to_string(port));
    return text;
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  port = ntohs(a.sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

bool resolvePort(std::string_view port, uint16_t& out) {
  if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return false;
    }
    out = static_cast<uint16_t>(value);
    return true;
  }
  if (port.empty() || port.find('\0') != std::string_view::npos) return false;
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char buffer[4096];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || !found) {
    return false;
  }
  out = ntohs(static_cast<uint16_t>(found->s_port));
  return true;
}

std::chrono::milliseconds acceptRetryDelay(int failuresInARow) {
  std::chrono::milliseconds delay{5};
  for (int i = 1; i < failuresInARow && delay < std::chrono::seconds(1); ++i) delay *= 2;
  return std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(1));
}

std::string formatDuration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Error Listener::listen(std::string_view address) {
  const auto fail = [&](std::string_view call, int errnum) {
    return sysError("listen", "tcp", address, call, errnum);
  };
  // Only ":port" is served: every local address.
  if (address.empty() || address[0] != ':') {
    return Error("listen tcp " + std::string(address) + ": missing port in address");
  }
  const std::string_view portText = address.substr(1);
  uint16_t port = 0;
  if (!resolvePort(portText, port)) {
    const bool numeric = !portText.empty() && portText.find_first_not_of("0123456789") == std::string_view::npos;
    return Error("listen tcp " + std::string(address) + (numeric ? ": invalid port" : ": unknown port"));
  }

  // One dual-stack socket where the host has IPv6, else IPv4 alone.
  for (int family : {AF_INET6, AF_INET}) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) continue;
      return fail("socket", errno);
    }
    const int on = 1, off = 0;
    // SO_REUSEADDR lets a restarted agent bind while old connections sit in
    // TIME_WAIT; unlike SO_REUSEPORT it never lets two listeners share a port.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(port);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(port);
      len = sizeof a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      const int errnum = errno;
      ::close(fd);
      if (family == AF_INET6 && errnum == EADDRNOTAVAIL) continue;  // IPv6 disabled
      return fail("bind", errnum);
    }
    if (::listen(fd, kBacklog) != 0) {
      const int errnum = errno;
      ::close(fd);
      return fail("listen", errnum);
    }
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    fd_ = fd;
    boundAddress_ = formatAddress(ss);
    return {};
  }
  return fail("socket", EAFNOSUPPORT);
}

AcceptLoop::AcceptLoop(Listener& listener, std::vector<EventLoop*> loops, OnAccept onAccept,
                       OnFatal onFatal)
    : listener_(listener),
      loops_(std::move(loops)),
      registrations_(loops_.size()),
      onAccept_(std::move(onAccept)),
      onFatal_(std::move(onFatal)) {
  for (size_t i = 0; i < registrations_.size(); ++i) {
    registrations_[i].owner = this;
    registrations_[i].index = i;
  }
}

Error AcceptLoop::start() {
  for (size_t i = 0; i < loops_.size(); ++i) {
    if (int errnum = loops_[i]->add(listener_.fd(), EPOLLIN | EPOLLEXCLUSIVE, &registrations_[i])) {
      return sysError("listen", "tcp", listener_.boundAddress(), "epoll_ctl", errnum);
    }
  }
  return {};
}

void AcceptLoop::acceptFrom(size_t index) {
  // One connection per wake-up: the listener is level-triggered, so the loop
  // comes straight back while more are waiting, and a lone probe costs no
  // accept that only says "no more".
  for (;;) {
    const uint64_t pausesBefore = pauses_.load(std::memory_order_acquire);
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (failuresInARow_.load(std::memory_order_relaxed) != 0) {
        // A success resets the pause, unless another loop failed (and paused)
        // while this accept was under way: that failure came after it.
        std::lock_guard<std::mutex> lock(mu_);
        if (pauses_.load(std::memory_order_relaxed) == pausesBefore) failuresInARow_ = 0;
      }
      onAccept_(index, fd);
      return;
    }
    const int errnum = errno;
    if (errnum == EAGAIN || errnum == EWOULDBLOCK) return;
    if (isConnectionError(errnum)) continue;
    if (isTemporary(errnum)) {
      pause(index, errnum);
      return;
    }
    onFatal_(sysError("accept", "tcp", listener_.boundAddress(), "accept4", errnum));
    return;
  }
}

void AcceptLoop::pause(size_t index, int errnum) {
  std::lock_guard<std::mutex> lock(mu_);
  if (paused_) return;
  paused_ = true;
  pauses_.fetch_add(1, std::memory_order_release);
  const int failures = failuresInARow_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::chrono::milliseconds delay = acceptRetryDelay(failures);
  logLine("http: Accept error: " +
          sysError("accept", "tcp", listener_.boundAddress(), "accept4", errnum).message() +
          "; retrying in " + formatDuration(delay));
  for (EventLoop* loop : loops_) loop->remove(listener_.fd());
  loops_[index]->runAfter(delay, [this] { resume(); });
}

void AcceptLoop::resume() {
  std::lock_guard<std::mutex> lock(mu_);
  paused_ = false;
  for (size_t i = 0; i < loops_.size(); ++i) {
    if (int errnum = loops_[i]->add(listener_.fd(), EPOLLIN | EPOLLEXCLUSIVE, &registrations_[i])) {
      onFatal_(sysError("accept", "tcp", listener_.boundAddress(), "epoll_ctl", errnum));
      return;
    }
  }
}

}  // namespace http
