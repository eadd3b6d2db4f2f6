#include "http/loop_watchdog.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Settings = http::LoopWatchdog::Settings;

bool sameSettings(const Settings& a, const Settings& b) {
  return a.tick == b.tick && a.pingWithin == b.pingWithin && a.deadline == b.deadline;
}

TEST(LoopWatchdogSettings, Table) {
  struct Row {
    const char* name;
    std::optional<std::chrono::microseconds> watchdog;
    Settings want;
  } rows[] = {
      {"no watchdog: a minute's deadline", std::nullopt, {1000ms, 60000ms, 60000ms}},
      {"10 s watchdog", std::chrono::microseconds(10000000), {1000ms, 5000ms, 10000ms}},
      {"2 s watchdog", std::chrono::microseconds(2000000), {250ms, 1000ms, 2000ms}},
      {"3 min watchdog: the tick stays a second", std::chrono::microseconds(180000000), {1000ms, 90000ms, 180000ms}},
      {"below a millisecond", std::chrono::microseconds(10), {1ms, 1ms, 1ms}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Settings got = http::LoopWatchdog::settingsFor(row.watchdog);
    EXPECT_TRUE(sameSettings(got, row.want))
        << got.tick.count() << "/" << got.pingWithin.count() << "/" << got.deadline.count();
  }
}

// Two real loops with real heartbeats: the first is run between checks, the
// second never is. The checks' clock is the test's, one tick a check.
TEST(LoopWatchdog, QuietLoopStopsPingsThenIsNamed) {
  const Settings settings{10ms, 40ms, 80ms};
  http::LoopWatchdog watchdog(settings);
  http::EventLoop running, stalled;
  ASSERT_FALSE(running.open());
  ASSERT_FALSE(stalled.open());
  ASSERT_FALSE(watchdog.watch(running));
  ASSERT_FALSE(watchdog.watch(stalled));

  auto now = http::LoopWatchdog::Clock::now();
  bool sawRecent = false, sawNotRecent = false;
  int stalledAt = -1;
  for (int i = 1; i <= 20 && stalledAt < 0; ++i) {
    // Until the heartbeat has fired (at most a tick and a bit): bounded.
    for (int round = 0; round < 10; ++round) ASSERT_FALSE(running.runOnce(2));
    if (i == 1) {
      ASSERT_FALSE(stalled.runOnce(20));  // both beat once at first
    }
    now += settings.tick;
    const auto verdict = watchdog.check(now);
    (verdict.everyLoopRecent ? sawRecent : sawNotRecent) = true;
    if (verdict.stalled) {
      stalledAt = i;
      EXPECT_EQ(verdict.stalled.message(), "watchdog: event loop 1 of 2 has not come round for 80ms");
    }
  }
  EXPECT_TRUE(sawRecent);
  EXPECT_TRUE(sawNotRecent) << "pings went on while a loop was quiet";
  // The second loop beat at the first check; quiet from there, the deadline
  // (8 ticks) is reached at the ninth.
  EXPECT_EQ(stalledAt, 9);
}

TEST(LoopWatchdog, HeldUpSupervisorDoesNotBlameTheLoops) {
  // The whole process stopped for an hour, say, then continued: the first
  // check after it counts two ticks, not the hour.
  const Settings settings{10ms, 40ms, 80ms};
  http::LoopWatchdog watchdog(settings);
  http::EventLoop loop;
  ASSERT_FALSE(loop.open());
  ASSERT_FALSE(watchdog.watch(loop));
  ASSERT_FALSE(loop.runOnce(50));
  auto now = http::LoopWatchdog::Clock::now();
  EXPECT_FALSE(watchdog.check(now + 10ms).stalled);
  now += std::chrono::hours(1);
  const auto verdict = watchdog.check(now);
  EXPECT_FALSE(verdict.stalled) << verdict.stalled.message();
  EXPECT_TRUE(verdict.everyLoopRecent);
}

TEST(FormatWatchdogDuration, Table) {
  struct Row {
    milliseconds d;
    const char* want;
  } rows[] = {{60000ms, "60s"}, {2000ms, "2s"}, {2500ms, "2500ms"}, {80ms, "80ms"}};
  for (const Row& row : rows) EXPECT_EQ(http::formatWatchdogDuration(row.d), row.want);
}

}  // namespace
