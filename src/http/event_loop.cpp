/*
 * Turns epoll readiness and timer deadlines into callbacks on the thread that runs the loop. Each
 * registration stores its handler pointer in the event data, so a round dispatches straight from
 * the returned array. open() must succeed before descriptors are added or rounds run. The earliest
 * timer bounds the wait, and due timers run after the round's events.
 */
#include "event_loop.h"

#include "direct_call.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace http {

EventLoop::~EventLoop() {
  if (epollFd_ >= 0) ::close(epollFd_);
}

Error EventLoop::open() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) return Error(std::string("epoll_create1: ") + std::strerror(errno));
  return {};
}

namespace {

Error control(int epollFd, int op, int fd, uint32_t events, EventLoop::Handler* handler) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = handler;
  if (::epoll_ctl(epollFd, op, fd, &ev) == 0) return {};
  return Error(std::string("epoll_ctl: ") + std::strerror(errno));
}

}  // namespace

Error EventLoop::add(int fd, uint32_t events, Handler* handler) {
  return control(epollFd_, EPOLL_CTL_ADD, fd, events, handler);
}

Error EventLoop::rearm(int fd, uint32_t events, Handler* handler) {
  return control(epollFd_, EPOLL_CTL_MOD, fd, events, handler);
}

void EventLoop::forget(Handler* handler) {
  for (int i = dispatched_ + 1; i < pendingCount_; ++i) {
    if (pending_[i].data.ptr == handler) pending_[i].data.ptr = nullptr;
  }
}

void EventLoop::remove(int fd) {
  epoll_event ev{};
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, &ev);
}

EventLoop::TimerId EventLoop::runAfter(std::chrono::milliseconds delay,
                                       std::function<void()> callback) {
  // The sequence is incremented first, so real ids start at 1 and 0 stays free for "no timer"; it
  // also keeps equal deadlines as distinct keys.
  const TimerId id{Clock::now() + delay, ++lastTimerSequence_};
  timers_.emplace(id, std::move(callback));
  return id;
}

void EventLoop::cancel(TimerId id) { timers_.erase(id); }

int EventLoop::nextTimeoutMs() const {
  if (timers_.empty()) return -1;
  const auto wait = timers_.begin()->first.deadline - Clock::now();
  if (wait <= Clock::duration::zero()) return 0;
  // Round up so a timer is never woken for early.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

void EventLoop::runDueTimers() {
  // Read once, so a timer that a callback adds with a positive delay waits for a later round.
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.deadline <= now) {
    // Moved out and erased before the call, so the callback may add or cancel timers, even its
    // own, without disturbing this loop.
    auto callback = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    callback();
  }
}

Error EventLoop::run() {
  for (;;) {
    if (Error e = runOnce()) return e;
  }
}

Error EventLoop::runOnce(int maxWaitMs) {
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  int timeout = nextTimeoutMs();
  if (maxWaitMs >= 0 && (timeout < 0 || timeout > maxWaitMs)) timeout = maxWaitMs;
  const int n = direct::epollWait(epollFd_, events, kMaxEvents, timeout);
  // An interrupted wait leaves n at -1: no event is dispatched, but due timers still run.
  if (n < 0 && errno != EINTR) return Error(std::string("epoll_wait: ") + std::strerror(errno));
  pending_ = events;
  pendingCount_ = n;
  for (dispatched_ = 0; dispatched_ < n; ++dispatched_) {
    if (void* h = events[dispatched_].data.ptr) static_cast<Handler*>(h)->onEvents(events[dispatched_].events);
  }
  pending_ = nullptr;
  pendingCount_ = 0;
  if (!timers_.empty()) runDueTimers();
  return {};
}

}  // namespace http
