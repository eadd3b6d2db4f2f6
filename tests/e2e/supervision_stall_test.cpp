// A loop that stops coming round stops the watchdog pings, then ends the
// agent. A loop is stopped alone through ptrace, which qemu-user does not
// implement: a program of its own, labelled native.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent_test.h"
#include "loop_stall.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct StallRow {
  const char* name;
  bool withManager;
};

TEST(Supervision, AStalledLoopStopsThePingsThenEndsTheAgent) {
  const StallRow rows[] = {{"under a service manager", true}, {"WATCHDOG_USEC alone", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NotifySocket manager(NotifySocket::kAbstract);
    ASSERT_TRUE(manager.ok());
    AgentOptions o;
    o.extraEnv = {"WATCHDOG_USEC=2000000"};  // the deadline: 2 s
    if (row.withManager) o.extraEnv.push_back(manager.env());
    std::string err;
    auto agent = Agent::startOnFreePort(o, &err);
    ASSERT_TRUE(agent) << err;
    if (row.withManager) {
      ASSERT_EQ(manager.receive(kStartTimeout).value_or("<nothing>"), "READY=1");
      ASSERT_EQ(manager.receive(kStartTimeout).value_or("<nothing>"), "WATCHDOG=1");
    }
    const std::vector<pid_t> loops = loopThreads(agent->pid());
    ASSERT_FALSE(loops.empty()) << "no thread named qir-loop-N";
    const std::string index = loopIndex(agent->pid(), loops.back());
    ThreadStop stop(loops.back());
    ASSERT_TRUE(stop.stopped()) << stop.error();
    const auto stalledAt = Clock::now();
    // Pings stop once the loop has been quiet for half the interval; the
    // agent ends at the whole of it. Both count the same supervisor time, so
    // at least that half lies between the last ping and the end.
    std::optional<Clock::time_point> lastPing;
    bool fatalSeen = false;
    while (!fatalSeen && Clock::now() - stalledAt < 30s) {
      if (const auto message = manager.receive(20ms)) {
        EXPECT_EQ(*message, "WATCHDOG=1");
        lastPing = Clock::now();
      }
      fatalSeen = agent->stderrText().find('\n') != std::string::npos;
    }
    const auto endedAt = Clock::now();
    stop.release();
    const auto st = agent->waitExit(kIoTimeout);
    EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << waitStatusText(st);
    ASSERT_TRUE(fatalSeen) << "the agent did not end within 30 s of the stall";
    // Quiet time counts from the loop's last beat, up to a tick (250 ms)
    // before the stop.
    EXPECT_GE(endedAt - stalledAt, 1500ms) << "ended before the deadline";
    EXPECT_EQ(fatalRest(agent->stderrText()),
              "Failed to start server: watchdog: event loop " + index + " of " +
                  std::to_string(loops.size()) + " (thread " + std::to_string(loops.back()) +
                  ") has not come round for 2s");
    if (row.withManager && lastPing) {
      EXPECT_GE(endedAt - *lastPing, 500ms) << "pings went on while a loop was stalled";
    }
  }
}

}  // namespace
}  // namespace e2e
