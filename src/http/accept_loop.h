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

// Accepts connections from several event loops on the listener's sockets.
//
// With one socket per loop (SO_REUSEPORT), the kernel hands each new
// connection to one socket by its addresses, and every loop is registered on
// every socket with EPOLLEXCLUSIVE, its own socket first: a new connection
// wakes that socket's own loop when it is idle, and the first idle one after
// it otherwise. So an idle loop takes its own connections without queueing
// on another's socket lock, and one that a crowd keeps busy has them taken
// by the others, never leaving a probe waiting behind it.
//
// The kernel wakes the first idle loop in the order they registered on a
// socket; a loop that has taken kRotateEvery connections from a socket not
// its own registers on it again, which puts it last in that order, so that
// the loops share what they take from one another (and, with one socket
// for all, everything).
//
class AcceptLoop {
 public:
  using OnAccept = std::function<void(size_t loopIndex, int fd)>;
  using OnFull = std::function<void(size_t loopIndex)>;
  using OnFatal = std::function<void(Error)>;

  AcceptLoop(Listener& listener, std::vector<EventLoop*> loops, OnAccept onAccept, OnFull onFull,
             OnFatal onFatal);
  Error start();

  static constexpr unsigned kRotateEvery = 16;

 private:
  // One loop's registration on one socket.
  struct Registration final : EventLoop::Handler {
    AcceptLoop* owner = nullptr;
    size_t loop = 0;
    int fd = -1;
    bool own = false;  // the loop's own socket: first in its order, never rotated
    unsigned acceptedSinceRotation = 0;  // touched by its own loop only
    void onEvents(uint32_t) override { owner->acceptFrom(*this); }
  };

  void acceptFrom(Registration& r);
  // Moves `r` to the end of its socket's wake order.
  void rotate(Registration& r);
  // Every registration, each loop's own socket first.
  Error registerAll();
  void removeAll();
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
