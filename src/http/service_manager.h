#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace http {

// The service manager's notification socket (systemd's sd_notify protocol,
// written out): each state change is one datagram of "NAME=value" lines to
// the AF_UNIX socket named in $NOTIFY_SOCKET, where a leading '@' names the
// abstract namespace. The socket is made and connected once, at start-up;
// later notifications are one send() each, so nothing after start-up needs
// socket() or connect().
class ServiceManager {
 public:
  ServiceManager() = default;
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;
  ~ServiceManager();

  // Connects to `name` ($NOTIFY_SOCKET's value). Null or empty: no service
  // manager listens, and notify() does nothing. Errors read
  // "notify unixgram <name>: <call>: <reason>".
  Error open(const char* name);
  bool enabled() const { return fd_ >= 0; }

  // Sends one datagram, without blocking; a manager that has gone is not an
  // error the agent can act on, so failures are only returned.
  Error notify(std::string_view state) const;

 private:
  int fd_ = -1;
  std::string name_;
};

// The watchdog interval that $WATCHDOG_USEC asks for (decimal microseconds,
// more than 0), provided $WATCHDOG_PID, when set, names `self`: a variable
// meant for another process is not ours. Nothing when unset or malformed.
std::optional<std::chrono::microseconds> watchdogInterval(const char* usec, const char* pid, pid_t self);

}  // namespace http
