#include "http/event_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.h"

namespace {

using namespace std::chrono_literals;
using http::EventLoop;

// A script of timer operations: "+a3" adds timer a due in 3 ms, "-a" cancels
// it, "run" waits until every timer due so far has run, "~a5" adds a timer
// that cancels a when it runs 5 ms from now.
struct TimerRow {
  std::string name;
  std::vector<std::string> script;
  std::string fired;  // names in the order their callbacks ran
};

void PrintTo(const TimerRow& row, std::ostream* os) { *os << row.name; }

class Timers : public ::testing::TestWithParam<TimerRow> {};

// Lets the timers due by now run (a bounded number of loop rounds).
void runDue(EventLoop& loop) {
  std::this_thread::sleep_for(20ms);
  for (int round = 0; round < 10; ++round) ASSERT_FALSE(loop.runOnce(0));
}

TEST_P(Timers, FireInOrderAndCancel) {
  EventLoop loop;
  ASSERT_FALSE(loop.open());
  std::map<char, EventLoop::TimerId> ids;
  std::string fired;
  for (const std::string& op : GetParam().script) {
    if (op == "run") {
      runDue(loop);
    } else if (op[0] == '+') {
      const char name = op[1];
      ids[name] = loop.runAfter(std::chrono::milliseconds(std::stoi(op.substr(2))),
                                [&fired, name] { fired.push_back(name); });
    } else if (op[0] == '~') {
      const char target = op[1];
      ids['~'] = loop.runAfter(std::chrono::milliseconds(std::stoi(op.substr(2))),
                               [&, target] { fired.push_back('~'); loop.cancel(ids[target]); });
    } else {
      loop.cancel(ids[op[1]]);
    }
  }
  runDue(loop);
  EXPECT_EQ(fired, GetParam().fired);
}

INSTANTIATE_TEST_SUITE_P(
    EventLoop, Timers,
    ::testing::Values(
        TimerRow{"deadline order, ties in the order added", {"+a2", "+b1", "+c1", "+d0"}, "dbca"},
        TimerRow{"cancel the earliest", {"+a0", "+b1", "+c2", "-a"}, "bc"},
        TimerRow{"cancel the latest", {"+a0", "+b1", "+c2", "-c"}, "ab"},
        TimerRow{"cancel one of equal deadlines", {"+a1", "+b1", "+c1", "-b"}, "ac"},
        TimerRow{"cancel one that has run", {"+a0", "run", "-a", "+b0"}, "ab"},
        TimerRow{"cancel twice", {"+a0", "+b0", "-a", "-a"}, "b"},
        TimerRow{"cancel all", {"+a0", "+b5", "-b", "-a"}, ""},
        TimerRow{"a callback cancels a later timer", {"~b0", "+b5", "+c5"}, "~c"},
        TimerRow{"pending ones never run early", {"+a0", "+b3600000", "run"}, "a"}),
    [](const auto& info) { return test_support::caseName(info.param.name); });

// A default TimerId names no timer: cancelling it leaves the others alone.
TEST(EventLoopTimers, DefaultIdNamesNone) {
  EventLoop loop;
  ASSERT_FALSE(loop.open());
  int ran = 0;
  loop.runAfter(0ms, [&] { ++ran; });
  EXPECT_FALSE(EventLoop::TimerId{});
  loop.cancel(EventLoop::TimerId{});
  runDue(loop);
  EXPECT_EQ(ran, 1);
}

}  // namespace
