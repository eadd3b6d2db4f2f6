#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "error.h"
#include "event_loop.h"
#include "listener.h"

namespace http {

// How long accepting pauses after the given number of temporary failures in a
// row (1 for the first): 5ms, doubling, at most 1s.
std::chrono::milliseconds acceptRetryDelay(int failuresInARow);
// Prints a pause the way the log does: "5ms", "640ms", "1s".
std::string formatDuration(std::chrono::milliseconds d);

// Accepts connections on one listener from several event loops (one
// registration per loop, with EPOLLEXCLUSIVE so a connection wakes one loop).
// The kernel wakes the first idle loop in the order they registered, so the
// first would take nearly every connection while the others idle: a loop
// that has accepted kRotateEvery connections registers again, which puts it
// last in that order. One listener, not one per loop, so that a new
// connection goes to whichever loop is free, never to one a crowd keeps busy.
// A temporary failure (out of file descriptors or memory) is logged and pauses
// accepting in every loop, for a pause that doubles with each failure in a row
// and resets on the first success; the loops go on serving meanwhile, and
// onFull lets the loop that failed make room for the next accept. Any other
// failure is reported through onFatal.
class AcceptLoop {
 public:
  // `waited`: another connection was taken before it in the same wake-up,
  // so it had waited in the queue (and its request has likely arrived).
  using OnAccept = std::function<void(size_t loopIndex, int fd, bool waited)>;
  using OnFull = std::function<void(size_t loopIndex)>;
  using OnFatal = std::function<void(Error)>;

  AcceptLoop(Listener& listener, std::vector<EventLoop*> loops, OnAccept onAccept, OnFull onFull,
             OnFatal onFatal);
  Error start();

  static constexpr unsigned kRotateEvery = 16;
  static constexpr unsigned kAcceptsPerBusyRound = 16;

 private:
  struct Registration final : EventLoop::Handler {
    AcceptLoop* owner = nullptr;
    size_t index = 0;
    unsigned acceptedSinceRotation = 0;  // touched by its own loop only
    unsigned batch = 1;                  // what a busy round takes, 1 to kAcceptsPerBusyRound
    void onEvents(uint32_t) override { owner->acceptFrom(index); }
  };

  void acceptFrom(size_t index);
  // Moves loop `index` to the end of the listener's wake order.
  void rotate(size_t index);
  // Stops accepting in every loop for a while; `reason` ends the log line.
  void pause(size_t index, const std::string& reason);
  void resume();

  Listener& listener_;
  std::vector<EventLoop*> loops_;
  std::vector<Registration> registrations_;
  OnAccept onAccept_;
  OnFull onFull_;
  OnFatal onFatal_;
  std::mutex mu_;
  bool paused_ = false;
  std::atomic<int> failuresInARow_{0};
  std::atomic<uint64_t> pauses_{0};
};

}  // namespace http
