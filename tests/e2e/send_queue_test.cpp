// What only the machine's own kernel can show: the agent's socket read back
// through sock_diag netlink, which qemu-user does not translate. These tests
// carry the ctest label `native` and stay out of the emulated run.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "agent_test.h"

namespace e2e {
namespace {

class Resilience : public AgentTest {};

// A peer that pipelines and reads late: the agent stops reading it at 64 KiB
// of answers it holds itself, and the kernel's send buffer must not grow to
// tcp_wmem's maximum (4 MiB by default) behind that. Every answer still
// arrives, complete and in order, once the peer reads.
TEST_F(Resilience, ManyPipelinedRequestsReadLateAllArriveInOrderBehindABoundedSendQueue) {
  constexpr int kCount = 20000;
  struct Kind {
    std::string request;
    std::string expected;
    bool head;
  };
  const Kind kinds[] = {
      {req("GET", "/healthz"), healthy(), false},
      {req("HEAD", "/healthz"), healthyHead(), true},
      {req("GET", "/nope"), notFound(), false},
      {req("GET", "/healthz?probe=1"), healthy(), false},
  };
  std::string all;
  for (int i = 0; i < kCount - 1; ++i) all += kinds[i % 4].request;
  all += req("GET", "/healthz", "Connection: close\r\n");

  Conn c = connect();
  const uint16_t peer = c.localPort();
  bool sent = false;
  Background sender([&] { sent = c.sendAll(all, 60s); });
  // Not reading: the agent must wait, not drop. Wait until its send queue
  // stops growing.
  SocketInfo last;
  int steady = 0;
  for (int i = 0; i < 200 && steady < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto info = findTcpSocket(agent_->port(), peer);
    ASSERT_TRUE(info) << "the agent's socket for port " << peer << " is not there";
    steady = info->sendQueued == last.sendQueued && info->sendQueued > 0 ? steady + 1 : 0;
    last = *info;
  }
  // The send buffer is 64 KiB, which the kernel doubles for its own overhead.
  EXPECT_EQ(last.sendBuffer, 2u * 64 * 1024) << "send queue " << last.sendQueued;
  EXPECT_GT(last.sendQueued, 0u);
  EXPECT_LE(last.sendQueued, last.sendBuffer + 64 * 1024u) << "a send queue past its buffer";
  int matched = 0;
  for (int i = 0; i < kCount; ++i) {
    const bool last = i == kCount - 1;
    const Kind& k = kinds[i % 4];
    std::string got = nextAnswer(c, !last && k.head);
    std::string want = last ? healthy("Connection: close\r\n") : k.expected;
    if (got != want) {
      ADD_FAILURE() << "answer " << i << ": expected " << printable(want) << " got "
                    << printable(got);
      break;
    }
    ++matched;
  }
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(matched, kCount);
  ReadResult r = c.readUntilClose();
  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(r.eof);
}

}  // namespace
}  // namespace e2e
