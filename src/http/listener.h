#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "event_loop.h"

namespace http {

// Resolves the port part of a listen address: a decimal number from 0 to
// 65535, or else a service name from the host's services database.
bool resolvePort(std::string_view port, uint16_t& out);

// How long accepting pauses after the given number of temporary failures in a
// row (1 for the first): 5ms, doubling, at most 1s.
std::chrono::milliseconds acceptRetryDelay(int failuresInARow);
// Prints a pause the way the log does: "5ms", "640ms", "1s".
std::string formatDuration(std::chrono::milliseconds d);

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

// Accepts connections on one listener from several event loops (one
// registration per loop, with EPOLLEXCLUSIVE so a connection wakes one loop).
// A temporary failure (out of file descriptors or memory) is logged and pauses
// accepting in every loop, for a pause that doubles with each failure in a row
// and resets on the first success; the loops go on serving meanwhile. Any
// other failure is reported through onFatal.
class AcceptLoop {
 public:
  using OnAccept = std::function<void(size_t loopIndex, int fd)>;
  using OnFatal = std::function<void(Error)>;

  AcceptLoop(Listener& listener, std::vector<EventLoop*> loops, OnAccept onAccept,
             OnFatal onFatal);
  Error start();

 private:
  struct Registration final : EventLoop::Handler {
    AcceptLoop* owner = nullptr;
    size_t index = 0;
    void onEvents(uint32_t) override { owner->acceptFrom(index); }
  };

  void acceptFrom(size_t index);
  void pause(size_t index, int errnum);
  void resume();

  Listener& listener_;
  std::vector<EventLoop*> loops_;
  std::vector<Registration> registrations_;
  OnAccept onAccept_;
  OnFatal onFatal_;
  std::mutex mu_;
  bool paused_ = false;
  std::atomic<int> failuresInARow_{0};
  std::atomic<uint64_t> pauses_{0};
};

}  // namespace http
