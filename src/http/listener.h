#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace http {

// Resolves the port part of a listen address: a decimal number from 0 to
// 65535, or else a service name from the host's services database.
bool resolvePort(std::string_view port, uint16_t& out);

// Set on the listening socket, and so inherited by every accepted one: no
// system call per connection.
// TCP keepalive: a connection silent this long is probed, this often, and
// closed once this many probes in a row go unanswered (a peer that has gone:
// a live one's kernel answers them, however long it stays idle).
inline constexpr std::chrono::seconds kKeepAliveIdle{60};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 6;
// The kernel's send buffer for each connection (SO_SNDBUF; the kernel doubles
// it for its own overhead). Autotuned, it would grow to tcp_wmem's maximum
// (4 MiB by default) for a peer that does not read, behind the 64 KiB of
// answers the agent holds itself.
inline constexpr int kSendBufferSize = 64 * 1024;
// The kernel's receive buffer for each connection (SO_RCVBUF, doubled alike).
// Autotuned, a peer that sent for a while and then stopped being read could
// hold up to tcp_rmem's maximum (6 MiB by default; 724 KB was seen); requests
// are small, and 16 KiB in flight is many pipelined ones.
inline constexpr int kReceiveBufferSize = 16 * 1024;
// The most the kernel holds in one connection's socket buffers, as it
// doubles both for its own overhead: what a connection that is not read from
// may cost (cgroup v2 charges it to the memory limit).
inline constexpr size_t kSocketBuffersMax = 2 * (size_t{kReceiveBufferSize} + size_t{kSendBufferSize});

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
