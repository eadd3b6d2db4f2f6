/*
 * Turns an address such as ":8082" into a bound, listening TCP socket. listen() has resolvePort
 * make a number of the port, then tries an IPv6 socket and falls back to IPv4 where the host
 * cannot offer one. Each try creates, configures, binds and listens in that order, and closes its
 * own descriptor when a step fails, so fd_ is set only by a try that got through all of them. The
 * destructor closes that descriptor.
 */
#include "listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>


namespace http {
namespace {

constexpr int kBacklog = 4096;  // the kernel caps it at net.core.somaxconn

// Anything but AF_INET6 is read as IPv4, which holds because listen() creates no other family.
// IPv6 text gets brackets so that its own colons cannot be confused with the one before the port.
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

// What accepted sockets take over from the listening one.
template <class Fail>
Error setInheritedOptions(int fd, const Fail& fail) {
  const int on = 1, idle = static_cast<int>(kKeepAliveIdle.count()),
            interval = static_cast<int>(kKeepAliveInterval.count()), probes = kKeepAliveProbes,
            sendBuffer = kSendBufferSize, receiveBuffer = kReceiveBufferSize;
  // Every value in the table is an int, so a single size serves for all of them; `call` is the
  // text the error names when that option is refused.
  const struct {
    int level, name;
    const int* value;
    const char* call;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, &on, "setsockopt SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, &idle, "setsockopt TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, &interval, "setsockopt TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, &probes, "setsockopt TCP_KEEPCNT"},
      {SOL_SOCKET, SO_SNDBUF, &sendBuffer, "setsockopt SO_SNDBUF"},
      // Set before listen(), so that the window scale of each connection
      // fits it.
      {SOL_SOCKET, SO_RCVBUF, &receiveBuffer, "setsockopt SO_RCVBUF"},
  };
  for (const auto& o : options) {
    // errno is handed over here, before the caller's close() can change it. The first refused
    // option ends the setup.
    if (::setsockopt(fd, o.level, o.name, o.value, sizeof *o.value) != 0) return fail(o.call, errno);
  }
  return {};
}

}  // namespace

// `out` is written only on success. Text made up of digits alone is never looked up as a service
// name.
bool resolvePort(std::string_view port, uint16_t& out) {
  if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so a long run of digits is refused before `value` can overflow:
      // "65536" passes 6553, reaches 65536 and fails, while "0080" gives 80.
      if (value > 65535) return false;
    }
    out = static_cast<uint16_t>(value);
    return true;
  }
  // c_str() would end at an embedded NUL, and the lookup would then find a different, shorter name
  // than the one given.
  if (port.empty() || port.find('\0') != std::string_view::npos) return false;
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char buffer[4096];
  // The reentrant lookup keeps the entry's strings in `buffer`. A name that is not in the database
  // can still return 0, with `found` left null, so both are tested.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || !found) {
    return false;
  }
  out = ntohs(static_cast<uint16_t>(found->s_port));
  return true;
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
    // resolvePort only says no, so the text is looked at again to tell why: ":70000" is an invalid
    // port, while ":nosuch" and a bare ":" are unknown ones.
    const bool numeric = !portText.empty() && portText.find_first_not_of("0123456789") == std::string_view::npos;
    return Error("listen tcp " + std::string(address) + (numeric ? ": invalid port" : ": unknown port"));
  }

  // One dual-stack socket where the host has IPv6, else IPv4 alone.
  for (int family : {AF_INET6, AF_INET}) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      // Only the IPv6 try may be passed over; when IPv4 fails too, there is nothing left to fall
      // back to and the error is returned.
      if (family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) continue;
      return fail("socket", errno);
    }
    const int on = 1, off = 0;
    // SO_REUSEADDR lets a restarted agent bind while old connections sit in
    // TIME_WAIT; unlike SO_REUSEPORT it never lets two listeners share a port.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (Error e = setInheritedOptions(fd, fail)) {
      ::close(fd);
      return e;
    }
    // Large enough for either family, and zeroed so that the fields not set below, such as the
    // IPv6 scope, stay 0.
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
      // Saved first, because close() may overwrite errno.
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
    // getsockname() takes the room available and returns the size used, so `len` is reset to the
    // whole storage. Asking the kernel matters for ":0", where it picks the port and boundAddress_
    // must show the real one.
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    fd_ = fd;
    boundAddress_ = formatAddress(ss);
    return {};
  }
  return fail("socket", EAFNOSUPPORT);
}

}  // namespace http
