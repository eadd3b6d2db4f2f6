#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace http {

// Resolves the port part of a listen address: a decimal number from 0 to
// 65535, or else a service name from the host's services database.
bool resolvePort(std::string_view port, uint16_t& out);

// A listening TCP socket on every local address (one dual-stack IPv6 socket,
// or IPv4 alone where the host has no IPv6), non-blocking.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // `address` is ":" followed by the port. Errors read
  // "listen tcp <address>: <call>: <reason>".
  Error listen(std::string_view address);
  int fd() const { return fd_; }
  // The bound address as "[::]:8082" or "0.0.0.0:8082".
  const std::string& boundAddress() const { return boundAddress_; }

 private:
  int fd_ = -1;
  std::string boundAddress_;
};

}  // namespace http
