#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "event_loop.h"

namespace http {

// Watches that every event loop keeps coming round. A loop that is wedged
// (stopped, spinning in a handler, blocked in a call) keeps its connections
// waiting while the other loops take new ones, so a probe on a fresh
// connection cannot see it; this can.
//
// Each loop holds a periodic timerfd in its epoll set and counts a beat
// whenever it fires: a loop that comes round counts one beat a tick, and the
// request path costs nothing (no clock read, no timer in the loop's own
// timer table). One supervising thread calls check() once a tick and
// compares the counts with what it saw last time.
class LoopWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    // How often the loops beat and the supervisor looks.
    std::chrono::milliseconds tick;
    // A loop quiet for this long stops the service manager's pings.
    std::chrono::milliseconds pingWithin;
    // A loop quiet for this long is a fatal error.
    std::chrono::milliseconds deadline;
  };
  // Without a service manager's watchdog, a loop is given a minute: far
  // longer than a loaded host or a CPU quota holds a thread back (a quota
  // throttles for at most the rest of its 100 ms period). With one, its
  // interval is the deadline, and pings stop once a loop has been quiet for
  // half of it, as the manager expects a ping at least that often.
  static constexpr std::chrono::seconds kDefaultDeadline{60};
  static Settings settingsFor(std::optional<std::chrono::microseconds> watchdog);

  explicit LoopWatchdog(Settings settings);
  LoopWatchdog(const LoopWatchdog&) = delete;
  LoopWatchdog& operator=(const LoopWatchdog&) = delete;
  ~LoopWatchdog();

  const Settings& settings() const { return settings_; }

  // Gives `loop` its heartbeat; call before the loop's thread runs. Errors
  // read "timerfd_create: <reason>" (or timerfd_settime, epoll_ctl).
  Error watch(EventLoop& loop);
  // Records, from the loop's own thread, which thread runs loop `index`,
  // for the error that names it.
  void runsOnThisThread(size_t index);

  struct Verdict {
    bool everyLoopRecent = true;  // every loop beat within pingWithin
    // The first loop quiet for the deadline, if any: its error.
    Error stalled;
  };
  // Compares the beats with the last check's. Time between checks counts
  // against a quiet loop for at most two ticks, so that a supervisor that was
  // itself held up (the whole process stopped, then continued) does not
  // blame the loops for the time they were all stopped together.
  Verdict check(Clock::time_point now);

 private:
  struct Beat final : EventLoop::Handler {
    void onEvents(uint32_t events) override;
    int fd = -1;
    std::atomic<uint64_t> count{0};
    std::atomic<int> thread{0};
  };

  Settings settings_;
  std::vector<std::unique_ptr<Beat>> beats_;
  std::vector<uint64_t> lastSeen_;
  std::vector<Clock::duration> quietFor_;
  Clock::time_point lastCheck_;
};

// "60s", "2500ms": a duration as the log lines write it.
std::string formatWatchdogDuration(std::chrono::milliseconds d);

}  // namespace http
