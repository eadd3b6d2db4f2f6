#include "service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

namespace http {

ServiceManager::~ServiceManager() {
  if (fd_ >= 0) ::close(fd_);
}

Error ServiceManager::open(const char* name) {
  if (name == nullptr || *name == '\0') return {};
  const std::string_view text(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path needs its terminating NUL in sun_path; an abstract name does not
  // (its length is given, and a leading NUL stands for the '@').
  const bool abstract = text.front() == '@';
  if (text.size() + (abstract ? 0 : 1) > sizeof addr.sun_path) {
    return sysError("notify", "unixgram", text, "connect", ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, text.data(), text.size());
  if (abstract) addr.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() +
                                             (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("notify", "unixgram", text, "socket", errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    const int err = errno;
    ::close(fd);
    return sysError("notify", "unixgram", text, "connect", err);
  }
  fd_ = fd;
  name_ = text;
  return {};
}

Error ServiceManager::notify(std::string_view state) const {
  if (fd_ < 0) return {};
  for (;;) {
    const ssize_t n = ::send(fd_, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return {};
    if (errno != EINTR) return sysError("notify", "unixgram", name_, "send", errno);
  }
}

namespace {

// A decimal number of at least one digit and nothing else; nothing on overflow.
std::optional<unsigned long long> decimal(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  unsigned long long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (value > (std::numeric_limits<unsigned long long>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::chrono::microseconds> watchdogInterval(const char* usec, const char* pid, pid_t self) {
  if (pid != nullptr) {
    const auto owner = decimal(pid);
    if (!owner || *owner != static_cast<unsigned long long>(self)) return std::nullopt;
  }
  const auto value = decimal(usec);
  // Bounded so that adding it to a steady_clock time point cannot overflow.
  constexpr unsigned long long kMaxUsec = 1000ull * 1000 * 3600 * 24 * 365;
  if (!value || *value == 0 || *value > kMaxUsec) return std::nullopt;
  return std::chrono::microseconds(*value);
}

}  // namespace http
