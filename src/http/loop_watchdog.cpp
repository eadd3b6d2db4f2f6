/*
 * Finds event loops that have stopped coming round by counting timer ticks. watch() gives a loop a
 * timer whose handler raises an atomic count on that loop's thread, and check() adds up how long
 * each count has stood still. beats_, lastSeen_ and quietFor_ run in parallel, one entry per
 * watch() call in order, and have no lock, so loops are added before checking begins. Only the
 * atomics in Beat are shared between threads.
 */
#include "loop_watchdog.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace http {

using std::chrono::milliseconds;

LoopWatchdog::Settings LoopWatchdog::settingsFor(std::optional<std::chrono::microseconds> watchdog) {
  if (!watchdog) return {milliseconds(1000), kDefaultDeadline, kDefaultDeadline};
  // At least 1 ms, since a tick of zero would disarm the timers. An interval of 2 s gives a tick
  // of 250 ms, pings up to 1 s of quiet and a deadline of 2 s; at 30 s the tick is capped at 1 s.
  const auto interval = std::max(milliseconds(1), std::chrono::floor<milliseconds>(*watchdog));
  // Eight ticks to an interval: a ping is due at least every half of it.
  const auto tick = std::clamp(interval / 8, milliseconds(1), milliseconds(1000));
  // For an interval of 1 ms the half rounds down to 0, and every loop would count as quiet at
  // once; the tick is the floor.
  return {tick, std::max(tick, interval / 2), interval};
}

LoopWatchdog::LoopWatchdog(Settings settings) : settings_(settings), lastCheck_(Clock::now()) {}

LoopWatchdog::~LoopWatchdog() {
  for (auto& beat : beats_) {
    if (beat->fd >= 0) ::close(beat->fd);
  }
}

Error LoopWatchdog::watch(EventLoop& loop) {
  auto beat = std::make_unique<Beat>();
  beat->fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (beat->fd < 0) return Error(std::string("timerfd_create: ") + std::strerror(errno));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.tick).count();
  itimerspec every{};
  every.it_interval.tv_sec = static_cast<time_t>(ns / 1000000000);
  every.it_interval.tv_nsec = static_cast<long>(ns % 1000000000);
  // The first expiry comes one tick from now; left at zero, it_value would keep the timer
  // disarmed.
  every.it_value = every.it_interval;
  // Stays valid as beats_ grows, because the vector moves the owning pointers and not the Beat
  // that the loop refers to.
  Beat* raw = beat.get();
  beats_.push_back(std::move(beat));  // closed by the destructor from here on
  lastSeen_.push_back(0);
  quietFor_.push_back(Clock::duration::zero());
  if (::timerfd_settime(raw->fd, 0, &every, nullptr) != 0) {
    return Error(std::string("timerfd_settime: ") + std::strerror(errno));
  }
  return loop.add(raw->fd, EPOLLIN, raw);
}

void LoopWatchdog::runsOnThisThread(size_t index) {
  // An index that was never watched is ignored. Until this runs the thread stays 0, and check()
  // leaves it out of the error.
  if (index < beats_.size()) beats_[index]->thread.store(static_cast<int>(::gettid()), std::memory_order_relaxed);
}

void LoopWatchdog::Beat::onEvents(uint32_t) {
  uint64_t expirations = 0;
  // Drains the timer; missed expirations count as one beat, since the beat
  // says only that the loop came round.
  if (::read(fd, &expirations, sizeof expirations) > 0) count.fetch_add(1, std::memory_order_relaxed);
}

LoopWatchdog::Verdict LoopWatchdog::check(Clock::time_point now) {
  // With a tick of 1 s, a supervisor held up for 90 s adds 2 s to a quiet loop, not 90.
  const auto counted = std::min<Clock::duration>(now - lastCheck_, 2 * settings_.tick);
  lastCheck_ = now;
  Verdict verdict;
  for (size_t i = 0; i < beats_.size(); ++i) {
    const uint64_t seen = beats_[i]->count.load(std::memory_order_relaxed);
    if (seen != lastSeen_[i]) {
      lastSeen_[i] = seen;
      quietFor_[i] = Clock::duration::zero();
    } else {
      quietFor_[i] += counted;
    }
    if (quietFor_[i] >= settings_.pingWithin) verdict.everyLoopRecent = false;
    // Keeps the first stalled loop's error while the pass goes on, so that the later loops' counts
    // and quiet times are still brought up to date.
    if (quietFor_[i] >= settings_.deadline && !verdict.stalled) {
      const int thread = beats_[i]->thread.load(std::memory_order_relaxed);
      verdict.stalled = Error("watchdog: event loop " + std::to_string(i) + " of " +
                              std::to_string(beats_.size()) +
                              (thread > 0 ? " (thread " + std::to_string(thread) + ")" : "") +
                              " has not come round for " + formatWatchdogDuration(settings_.deadline));
    }
  }
  return verdict;
}

std::string formatWatchdogDuration(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace http
