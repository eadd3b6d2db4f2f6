#pragma once

#include <string>
#include <string_view>

namespace http {

// A plain error value: empty means success. System-call failures are worded
// "<op> <net> <addr>: <call>: <reason>", e.g.
// "listen tcp :8082: bind: Address already in use".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  explicit operator bool() const { return !message_.empty(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Error for a failed system call made while doing `op` on `net` `addr`.
Error sysError(std::string_view op, std::string_view net, std::string_view addr,
               std::string_view call, int errnum);
// `cause` (worded "<call>: <reason>") as an error of doing `op` on `net` `addr`.
Error sysError(std::string_view op, std::string_view net, std::string_view addr, const Error& cause);

}  // namespace http
