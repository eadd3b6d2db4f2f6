#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "error.h"

struct epoll_event;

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
  // Names a pending timer by its place in the timer order, so that
  // cancelling one is a lookup, not a scan. A default TimerId names none.
  struct TimerId {
    Clock::time_point deadline;
    uint64_t sequence = 0;  // unique per loop; 0 for no timer

    explicit operator bool() const { return sequence != 0; }
    auto operator<=>(const TimerId&) const = default;
  };

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  Error open();

  // Registers `fd`; `handler` must outlive the registration. Errors read
  // "epoll_ctl: <reason>"; the caller knows what the descriptor is.
  Error add(int fd, uint32_t events, Handler* handler);
  // Asks for `fd`'s events again. With edge-triggered events this is how a
  // handler that stopped early, with input still waiting, gets called back
  // after the other handlers have had their turn.
  Error rearm(int fd, uint32_t events, Handler* handler);
  void remove(int fd);
  // The handler is going away while events are being dispatched (one handler
  // ending another): events of this round not yet dispatched to it are dropped.
  void forget(Handler* handler);
  // Events in the round being dispatched (0 outside one): how busy the loop is.
  int eventsThisRound() const { return pendingCount_; }

  // Calls `callback` once, from the loop, after `delay`. Timers due at the
  // same moment run in the order they were added.
  TimerId runAfter(std::chrono::milliseconds delay, std::function<void()> callback);
  // Forgets a pending timer; a timer that has run or was cancelled is ignored.
  void cancel(TimerId id);

  // Waits for events and timers and dispatches them; returns only when
  // waiting itself fails.
  Error run();
  // One round of run(): waits at most `maxWaitMs` (-1: until an event or the
  // next timer), then dispatches what is ready and runs the timers due.
  Error runOnce(int maxWaitMs = -1);

 private:
  int nextTimeoutMs() const;
  void runDueTimers();

  int epollFd_ = -1;
  // The round being dispatched, so that forget() can drop what is left of it.
  ::epoll_event* pending_ = nullptr;  // a forgotten handler's are nulled
  int pendingCount_ = 0;
  uint64_t lastTimerSequence_ = 0;
  // Ordered by deadline, then by sequence: begin() is the next one due.
  std::map<TimerId, std::function<void()>> timers_;
};

}  // namespace http
