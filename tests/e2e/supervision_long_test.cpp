// A loop that stops coming round ends the agent outside any service manager
// too, after the default deadline of a minute.

#include <gtest/gtest.h>

#include <chrono>

#include "agent_test.h"
#include "loop_stall.h"

namespace e2e {
namespace {

TEST(SupervisionLong, AStalledLoopEndsTheAgentAfterTheDefaultDeadline) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = std::chrono::seconds(60);  // the README's figure
  std::string err;
  auto agent = Agent::startOnFreePort({}, &err);  // no service manager's variables at all
  ASSERT_TRUE(agent) << err;
  const std::vector<pid_t> loops = loopThreads(agent->pid());
  ASSERT_FALSE(loops.empty()) << "no thread named qir-loop-N";
  const std::string index = loopIndex(agent->pid(), loops.front());
  ThreadStop stop(loops.front());
  ASSERT_TRUE(stop.stopped()) << stop.error();
  const auto stalledAt = Clock::now();
  // Still running just before the deadline: the other loops serve meanwhile.
  ASSERT_FALSE(agent->waitForStderr([](const std::string& e) { return !e.empty(); }, deadline - 5s))
      << printable(agent->stderrText());
  EXPECT_TRUE(agent->waitForStderr([](const std::string& e) { return e.find('\n') != std::string::npos; },
                                   deadline))
      << "the agent did not end within twice the deadline";
  const auto endedAt = Clock::now();
  stop.release();
  const auto st = agent->waitExit(kIoTimeout);
  EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << waitStatusText(st);
  EXPECT_GE(endedAt - stalledAt, deadline - 2s);  // quiet from its last beat, a tick before
  std::string rest;
  std::tm tm{};
  const std::string text = agent->stderrText();
  ASSERT_TRUE(splitLogStamp(std::string_view(text).substr(0, text.find('\n')), &tm, &rest)) << printable(text);
  EXPECT_EQ(rest, "Failed to start server: watchdog: event loop " + index + " of " + std::to_string(loops.size()) +
                      " (thread " + std::to_string(loops.front()) + ") has not come round for 60s");
}

}  // namespace
}  // namespace e2e
