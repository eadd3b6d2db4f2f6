#pragma once

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "block_pool.h"
#include "connection_driver.h"
#include "error.h"
#include "event_loop.h"

namespace http {

// One event loop and what its connections share. Each runs on a thread of
// its own, and its connections are only ever touched on that thread.
struct Worker {
  explicit Worker(const Router& router);

  // Serves this loop's connections on the calling thread; returns only when
  // waiting fails.
  Error run();

  EventLoop loop;
  LoopShared shared;
  // The slow-peer state of the connections that are behind or lingering, by socket.
  std::unordered_map<int, SlowPeerState> slowPeers;
  BlockPool connections;

  // Counts the loop's open connections. Once a crowd has gone (at least
  // kTrimCrowd, and half the peak), the heap's free memory is given back to
  // the system a second later: buffers that peers made grow stay in glibc's
  // heap otherwise, as long as anything allocated later sits above them.
  void opened() { peakOpen_ = std::max(peakOpen_, ++open_); }
  void closed();
  static constexpr size_t kTrimCrowd = 100;
  static constexpr std::chrono::seconds kTrimDelay{1};

 private:
  size_t open_ = 0;
  size_t peakOpen_ = 0;  // since the heap was last trimmed
  bool trimPending_ = false;
};

// One accepted socket in an epoll loop: a ConnectionDriver over the real
// socket. It costs an idle connection one fixed-size allocation, this object.
class SocketConnection final : public EventLoop::Handler {
 public:
  // Takes `fd`, a non-blocking accepted socket, into `worker`'s loop, on the
  // loop's thread.
  static void open(Worker& worker, int fd);

  void onEvents(uint32_t events) override;

 private:
  class Socket;

  SocketConnection(Worker& worker, int fd) : fd_(fd), worker_(worker) {}
  void onTimer();
  // The one place that acts on what the driver says; false once the
  // connection is gone.
  bool act(Next next, bool registered = true);

  [[no_unique_address]] ConnectionDriver driver_;
  const int fd_;  // in the driver's tail padding
  // Its loop's worker. The pool rounds a block up to 16 bytes, so this costs
  // an idle connection nothing: with it or without, the object fills the
  // same block (bench/results-2026-12.md, "Connection blocks").
  Worker& worker_;
};

}  // namespace http
