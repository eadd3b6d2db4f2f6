// The limits a host sets: descriptors. (The kernel's memory for a peer that
// reads late is checked in resilience_test.cpp, where such a peer is played.)

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "agent_test.h"

namespace e2e {
namespace {

// systemd starts a service with a soft descriptor limit of 1,024 and a far
// higher hard one; the agent must serve by the hard one.
TEST(DescriptorLimit, IdleConnectionsPastTheSoftLimitLeaveProbesServed) {
  constexpr rlim_t kSoft = 1024, kHard = 4096;
  constexpr int kIdle = 1500;
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kHard) GTEST_SKIP() << "this process's hard RLIMIT_NOFILE is below " << kHard;
  if (own.rlim_cur < kHard) {
    own.rlim_cur = kHard;  // the test's own end of each connection
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  AgentOptions o;
  o.nofile = kSoft;
  o.nofileHard = kHard;
  o.extraEnv = {kOffsetTz};
  std::string err;
  auto agent = Agent::startOnFreePort(o, &err);
  ASSERT_TRUE(agent) << err;

  std::vector<Conn> idle;
  for (int i = 0; i < kIdle; ++i) {
    Conn c = Conn::connect(i % 2 ? Family::kV6 : Family::kV4, agent->port(), &err, 5s);
    ASSERT_TRUE(c.ok()) << "connection " << i << ": " << err;
    idle.push_back(std::move(c));
  }
  // Accepted in the background: wait until the last of them is served.
  EXPECT_EQ(exchangeOne(idle.back(), req("GET", "/healthz")), healthy());
  for (Family f : {Family::kV4, Family::kV6, Family::kV4}) {
    Conn probe = Conn::connect(f, agent->port());
    EXPECT_EQ(exchangeOne(probe, req("GET", "/healthz")), healthy()) << familyName(f);
  }
  EXPECT_EQ(exchangeOne(idle.front(), req("GET", "/healthz")), healthy());
  size_t dropped = 0;
  for (auto& c : idle) dropped += c.staysOpenFor(0ms) ? 0 : 1;
  EXPECT_EQ(dropped, 0u);
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(agent->stderrText(), "") << "the agent ran out of descriptors";
}

}  // namespace
}  // namespace e2e
