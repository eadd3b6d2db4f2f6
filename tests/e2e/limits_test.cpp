// The limits a host sets: descriptors, and the kernel's memory for a peer
// that never reads.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "agent_test.h"
#include "http/listener.h"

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
  o.nofile_hard = kHard;
  o.extra_env = {kOffsetTz};
  std::string err;
  auto agent = Agent::StartOnFreePort(o, &err);
  ASSERT_TRUE(agent) << err;

  std::vector<Conn> idle;
  for (int i = 0; i < kIdle; ++i) {
    Conn c = Conn::Connect(i % 2 ? Family::kV6 : Family::kV4, agent->port(), &err, 5s);
    ASSERT_TRUE(c.ok()) << "connection " << i << ": " << err;
    idle.push_back(std::move(c));
  }
  // Accepted in the background: wait until the last of them is served.
  EXPECT_EQ(Exchange(idle.back(), Req("GET", "/healthz")), Healthy());
  for (Family f : {Family::kV4, Family::kV6, Family::kV4}) {
    Conn probe = Conn::Connect(f, agent->port());
    EXPECT_EQ(Exchange(probe, Req("GET", "/healthz")), Healthy()) << FamilyName(f);
  }
  EXPECT_EQ(Exchange(idle.front(), Req("GET", "/healthz")), Healthy());
  size_t dropped = 0;
  for (auto& c : idle) dropped += c.StaysOpenFor(0ms) ? 0 : 1;
  EXPECT_EQ(dropped, 0u);
  EXPECT_TRUE(agent->Running());
  EXPECT_EQ(agent->Stderr(), "") << "the agent ran out of descriptors";
}

// A peer that pipelines requests and never reads: the agent stops reading it
// at 64 KiB of its own backlog, and the kernel's send buffer must not grow to
// tcp_wmem's maximum (4 MiB by default) behind that. Every answer still
// arrives, complete and in order, once the peer reads.
TEST(SendBuffer, PeerThatNeverReadsHoldsABoundedSendQueue) {
  AgentOptions o;
  o.extra_env = {kOffsetTz};
  std::string err;
  auto agent = Agent::StartOnFreePort(o, &err);
  ASSERT_TRUE(agent) << err;

  // About 5 MiB of answers: more than the kernel's largest autotuned buffer.
  constexpr int kCount = 30000;
  std::string all;
  for (int i = 0; i < kCount - 1; ++i) all += Req("GET", "/healthz");
  all += Req("GET", "/healthz", "Connection: close\r\n");
  Conn c = Conn::Connect(Family::kV4, agent->port());
  ASSERT_TRUE(c.ok());
  const uint16_t peer = c.LocalPort();
  bool sent = false;
  Background sender([&] { sent = c.SendAll(all, 60s); });

  // Wait until the agent's send queue stops growing.
  SocketInfo last;
  int steady = 0;
  for (int i = 0; i < 200 && steady < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto info = FindTcpSocket(agent->port(), peer);
    ASSERT_TRUE(info) << "the agent's socket for port " << peer << " is not there";
    steady = info->send_queued == last.send_queued && info->send_queued > 0 ? steady + 1 : 0;
    last = *info;
  }
  // The kernel doubles the size asked for, to allow for its own overhead.
  EXPECT_EQ(last.send_buffer, 2u * http::kSendBufferSize) << "send queue " << last.send_queued;
  EXPECT_GT(last.send_queued, 0u);
  EXPECT_LE(last.send_queued, last.send_buffer + 64 * 1024u) << "a send queue past its buffer";

  int matched = 0;
  for (int i = 0; i < kCount; ++i) {
    const bool close = i == kCount - 1;
    const std::string want = close ? Healthy("Connection: close\r\n") : Healthy();
    const std::string got = NextAnswer(c);
    if (got != want) {
      ADD_FAILURE() << "answer " << i << ": expected " << Printable(want) << " got " << Printable(got);
      break;
    }
    ++matched;
  }
  sender.Join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(matched, kCount);
  ReadResult r = c.ReadUntilClose();
  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(agent->Stderr(), "");
}

}  // namespace
}  // namespace e2e
