#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "error.h"

namespace http {

// A minimal epoll loop with one-shot timers. It knows file descriptors and
// events only; what they carry is its handlers' business.
class EventLoop {
 public:
  class Handler {
   public:
    virtual void onEvents(uint32_t events) = 0;

   protected:
    ~Handler() = default;
  };
  using Clock = std::chrono::steady_clock;
  using TimerId = uint64_t;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  Error open();
  int fd() const { return epollFd_; }

  // Registers `fd`; `handler` must outlive the registration. Returns errno or 0.
  int add(int fd, uint32_t events, Handler* handler);
  // Asks for `fd`'s events again. With edge-triggered events this is how a
  // handler that stopped early, with input still waiting, gets called back
  // after the other handlers have had their turn.
  int rearm(int fd, uint32_t events, Handler* handler);
  void remove(int fd);

  TimerId runAfter(std::chrono::milliseconds delay, std::function<void()> callback);
  void cancel(TimerId id);

  // Waits for events and timers and dispatches them; returns only when
  // waiting itself fails.
  Error run();

 private:
  int nextTimeoutMs() const;
  void runDueTimers();

  int epollFd_ = -1;
  TimerId nextTimerId_ = 1;
  std::multimap<Clock::time_point, std::pair<TimerId, std::function<void()>>> timers_;
};

}  // namespace http
