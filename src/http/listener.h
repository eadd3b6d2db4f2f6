#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Listening TCP sockets on every local address (dual-stack IPv6 sockets, or
// IPv4 alone where the host has no IPv6), non-blocking: one per event loop,
// sharing the port with SO_REUSEPORT, so that the kernel spreads new
// connections over the loops by their addresses and no two loops queue on
// one socket's lock to accept. The port is still the agent's alone: the
// first socket binds without SO_REUSEPORT, so that a port another process
// holds (an agent, or any listener) fails to bind, and takes SO_REUSEPORT
// only once it holds the port, before it listens.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // `address` is ":" followed by the port; `sockets` (at least 1) the
  // listening sockets wanted. Errors read "listen tcp <address>: <call>:
  // <reason>". A kernel without SO_REUSEPORT gets one socket, whatever was
  // asked.
  Error listen(std::string_view address, size_t sockets = 1);
  size_t count() const { return fds_.size(); }
  int fd(size_t index = 0) const { return fds_[index]; }
  // The bound address as "[::]:8082" or "0.0.0.0:8082".
  const std::string& boundAddress() const { return boundAddress_; }

 private:
  std::vector<int> fds_;
  std::string boundAddress_;
};

}  // namespace http
