#include "http/connection_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/memory_budget.h"
#include "http/response_writer.h"
#include "support/http_answers.h"
#include "support/fake_socket.h"
#include "support/test_router.h"

namespace {

using http::ConnectionDriver;
using http::Next;
using State = ConnectionDriver::State;
using namespace std::chrono_literals;

using test_support::testRouter;

const std::string kGet = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kBad = "GET /healthz HTTP/1.1\r\nHost: a\r\nBad Field: x\r\n\r\n";

// The test's broken promises fail the test and let it go on.
struct FailTheTest {
  static void report(const char* what) { ADD_FAILURE() << what; }
};
using FakeSocket = test_support::FakeSocket<FailTheTest>;

struct Loop {
  explicit Loop(size_t readSize = 64 * 1024) {
    shared.router = &testRouter();
    shared.readSize = readSize;
    shared.readBuffer.reset(new char[readSize]);
  }
  http::LoopShared shared;
};

TEST(ConnectionDriver, AnswersPipelinedRequestsInOneWriteAndKeepsNoBufferWhenIdle) {
  Loop loop;
  FakeSocket s(loop.shared);
  s.inbox = kGet + kGet + kGet;
  EXPECT_EQ(s.start(), Next::Wait);
  EXPECT_EQ(s.answers(), 0u);
  s.peerReads();
  EXPECT_EQ(s.answers(), 3u);
  EXPECT_EQ(s.writes, 1);
  EXPECT_EQ(s.reads, 1);  // a short read has drained the socket
  EXPECT_EQ(s.driver.state(), State::Reading);
  EXPECT_EQ(s.slowPeer(), nullptr);
}

TEST(ConnectionDriver, PeerThatDoesNotReadIsNotReadFromUntilItsAnswersAreTaken) {
  Loop loop;
  loop.shared.outputLimit = 100;  // a few answers
  FakeSocket s(loop.shared);
  s.sendBuffer = 50;
  for (int i = 0; i < 20; ++i) s.inbox += kGet;
  EXPECT_EQ(s.start(), Next::Wait);
  EXPECT_EQ(s.driver.state(), State::Behind);
  ASSERT_NE(s.slowPeer(), nullptr);
  EXPECT_FALSE(s.slowPeer()->input.empty());  // held back, not parsed
  const int readsWhileBehind = s.reads;
  s.inbox += kGet;
  EXPECT_EQ(s.events(), Next::Wait);  // nothing to write into: nothing read either
  EXPECT_EQ(s.reads, readsWhileBehind);
  // An answer is longer than the send buffer: the peer reads each in pieces.
  for (int round = 0; round < 1000 && s.driver.state() != State::Reading; ++round) {
    s.peerReads();
    EXPECT_EQ(s.events(), Next::Wait);
  }
  s.peerReads();
  EXPECT_EQ(s.answers(), 21u);
  EXPECT_EQ(s.driver.state(), State::Reading);
  EXPECT_EQ(s.slowPeer(), nullptr);
}

TEST(ConnectionDriver, YieldsToOtherConnectionsAfterFourReadsInATurn) {
  Loop loop(8);  // every read is full
  FakeSocket s(loop.shared);
  s.inbox = "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(60, 'p') + "\r\n\r\n";
  EXPECT_EQ(s.start(), Next::ReadAgainLater);
  EXPECT_EQ(s.reads, 4);
  EXPECT_EQ(s.events(), Next::ReadAgainLater);
  EXPECT_EQ(s.reads, 8);
  EXPECT_EQ(s.events(), Next::ReadAgainLater);
  EXPECT_EQ(s.events(), Next::Wait);  // 97 bytes in 13 reads, the last one short
  EXPECT_EQ(s.reads, 13);
  s.peerReads();
  EXPECT_EQ(s.answers(), 1u);
}

TEST(ConnectionDriver, PeerThatEndsItsSideGetsItsAnswersThenTheClose) {
  Loop loop;
  FakeSocket s(loop.shared);
  s.sendBuffer = 10;
  s.inbox = kGet + kGet;
  s.peerShut = true;
  EXPECT_EQ(s.start(), Next::Wait);
  Next next = Next::Wait;
  for (int i = 0; i < 1000 && next == Next::Wait; ++i) {
    s.peerReads();
    next = s.events();
  }
  EXPECT_EQ(next, Next::Close);
  s.peerReads();
  EXPECT_EQ(s.answers(), 2u);
  EXPECT_FALSE(s.shut);  // nothing more can come: no lingering
  EXPECT_EQ(s.slowPeer(), nullptr);
}

TEST(ConnectionDriver, LongAnswerLeavesNoLargeSharedBufferAndTheSlowPeerStateHoldsOnlyItsRest) {
  Loop loop;
  FakeSocket s(loop.shared);
  s.sendBuffer = 64 * 1024;
  // A non-canonical target of 1 MiB: its 301 names it, three times as long.
  s.inbox = "GET //" + std::string(1 << 20, '<') + " HTTP/1.1\r\nHost: a\r\n\r\n";
  Next next = s.start();
  for (int i = 0; i < 100 && next == Next::ReadAgainLater; ++i) next = s.events();
  ASSERT_EQ(s.driver.state(), State::Behind);
  const http::SlowPeerState& slowPeer = *s.slowPeer();
  EXPECT_GT(slowPeer.output.size(), 2u << 20);
  EXPECT_LE(slowPeer.output.capacity(), slowPeer.output.size() + 64);  // its own unsent answer, no more
  EXPECT_LE(loop.shared.output.capacity(), http::kSharedOutputKeep);
  s.peerReads();
  for (int i = 0; i < 1000 && s.driver.state() == State::Behind; ++i) {
    EXPECT_EQ(s.events(), Next::Wait);
    s.peerReads();
  }
  EXPECT_EQ(s.answers(), 1u);
  EXPECT_EQ(s.slowPeer(), nullptr);
}

// Near the memory limit, a request that would make its connection hold more
// (a long unfinished target) is answered 503 and the connection closes,
// lingering; a connection that holds nothing more is served as ever, and
// below the refusal mark the same target is held. A health check cut into
// two reads holds its few bytes within the line's allowance: served.
TEST(ConnectionDriver, RequestThatWouldHoldMemoryPastTheLimitIsRefused) {
  const std::string longTarget = "GET /" + std::string(200000, 'a');  // unfinished
  const struct {
    const char* name;
    uint64_t usage;  // of a 1,000,000-byte limit
    std::vector<std::string> reads;
    bool refused;
  } cases[] = {
      {"long target, far from the limit", 100000, {longTarget}, false},
      {"long target, near the limit", 850000, {longTarget}, true},
      {"the health check, near the limit", 850000, {kGet}, false},
      {"the health check, past the limit", 1200000, {kGet}, false},
      {"the health check in two reads, past the refusal mark", 950000, {kGet.substr(0, 12), kGet.substr(12)}, false},
      {"a probe's query in two reads, past the limit", 1200000,
       {"GET /healthz?probe=1&from=kubelet", " HTTP/1.1\r\nHost: a\r\n\r\n"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    http::MemoryBudget memory;
    memory.setReading(c.usage, 1000000);
    loop.shared.memory = &memory;
    FakeSocket s(loop.shared);
    s.inbox = c.reads[0];
    s.start();
    for (size_t i = 1; i < c.reads.size(); ++i) {
      s.send(c.reads[i]);
      s.settle();
    }
    s.peerReads();
    if (c.refused) {
      EXPECT_EQ(s.wire.substr(0, s.wire.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
      EXPECT_EQ(s.driver.state(), State::Lingering);
      EXPECT_EQ(s.driver.http().heldBytes(), std::string().capacity()) << "the target's memory is given back";
      EXPECT_EQ(memory.usage(), c.usage) << "nothing taken";
    } else if (c.reads.back().ends_with("\r\n\r\n")) {
      EXPECT_EQ(s.answers(), 1u);
      EXPECT_EQ(s.wire.substr(0, s.wire.find("\r\n")), "HTTP/1.1 200 OK");
      EXPECT_EQ(s.driver.state(), State::Reading);
      EXPECT_EQ(memory.usage(), c.usage) << "a served request holds nothing after";
    } else {
      EXPECT_EQ(s.answers(), 0u);
      EXPECT_EQ(s.driver.state(), State::Reading);
      EXPECT_GE(memory.usage(), c.usage + 200000 - http::kLineAllowance) << "the held target is counted";
    }
  }
}

// Near the limit, a request refused before any of it is parsed (a read
// longer than a line's allowance, which asks first) gets a 503 framed by its
// own method, not the one before it on the connection: no body after a
// HEAD, the whole body after a GET.
TEST(ConnectionDriver, RefusalIsFramedByTheRefusedRequestsOwnMethod) {
  const std::string kHead = "HEAD /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string longTarget = "GET /" + std::string(2000, 'a');
  const struct {
    const char* name;
    std::string first, second;
    bool firstIsHead, secondIsHead;
  } cases[] = {
      {"GET, then a HEAD refused", kGet, kHead + longTarget, false, true},
      {"HEAD, then a GET refused", kHead, kGet + longTarget, true, false},
      {"GET, then empty lines and a HEAD refused", kGet, "\r\n" + kHead + longTarget, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    http::MemoryBudget memory;
    memory.setReading(950000, 1000000);  // past the refusal mark
    loop.shared.memory = &memory;
    FakeSocket s(loop.shared);
    s.inbox = c.first;
    s.start();
    s.send(c.second);
    s.settle();
    s.peerReads();
    std::string_view wire = s.wire;
    test_support::Answer first, refusal;
    const auto one = test_support::readAnswer(wire, c.firstIsHead, false, first);
    ASSERT_EQ(one.status, test_support::ReadStatus::Complete) << one.error;
    EXPECT_EQ(first.status, 200);
    wire.remove_prefix(one.used);
    const auto two = test_support::readAnswer(wire, c.secondIsHead, true, refusal);
    ASSERT_EQ(two.status, test_support::ReadStatus::Complete) << two.error << "\n" << wire;
    EXPECT_EQ(refusal.status, 503);
    EXPECT_EQ(wire.substr(two.used), "") << "nothing after the refusal";
    EXPECT_EQ(refusal.body, c.secondIsHead ? "" : "503 Service Unavailable");
  }
}

// The cgroup's readings show the pages a line has written, not its capacity:
// what a growing line takes after a reading must be taken byte for byte,
// also while it fills capacity it already has, or the refusal mark is passed
// unseen.
TEST(ConnectionDriver, LineGrowthAfterAReadingIsCounted) {
  constexpr uint64_t kLimit = 10000000, kBase = 100000;
  Loop loop;
  http::MemoryBudget memory;
  memory.setReading(kBase, kLimit);
  loop.shared.memory = &memory;
  FakeSocket s(loop.shared);
  s.inbox = "GET /" + std::string(150000, 'a');  // unfinished, read in pieces: the line doubles as it grows
  s.start();
  ASSERT_TRUE(s.inbox.empty());
  const size_t written = s.driver.http().lineBytes();
  ASSERT_GT(written, 0u);
  const size_t room = s.driver.http().heldBytes() - written;
  ASSERT_GT(room, 1000u) << "the line has no capacity to spare: nothing to show (" << written << " written)";
  memory.setReading(kBase + written, kLimit);  // as the cgroup shows it now
  s.inbox = std::string(room / 2, 'b');  // fits the capacity the line has
  s.events();
  ASSERT_EQ(s.driver.state(), State::Reading);
  EXPECT_EQ(s.driver.http().lineBytes(), written + room / 2);
  EXPECT_EQ(memory.usage(), kBase + written + room / 2) << "bytes written since the reading, each counted";
}

// A peer that does not read holds its unsent answers and may fill both its
// socket buffers in the kernel: that is asked for before it is held, and
// given back in full once the peer has read it all, or has gone.
TEST(ConnectionDriver, PeerBehindIsChargedItsAnswersAndSocketBuffers) {
  for (const bool peerReadsInTheEnd : {true, false}) {
    SCOPED_TRACE(peerReadsInTheEnd ? "the peer reads" : "the connection is closed to make room");
    Loop loop;
    http::MemoryBudget memory;
    memory.setReading(100000, 100000000);
    loop.shared.memory = &memory;
    FakeSocket s(loop.shared);
    s.sendBuffer = 10;
    s.inbox = kGet + kGet;
    s.start();
    ASSERT_EQ(s.driver.state(), State::Behind);
    const uint64_t held = memory.usage() - 100000;
    EXPECT_GE(held, http::kSocketBuffersMax + 200) << "two answers, less ten bytes, and the kernel's buffers";
    if (peerReadsInTheEnd) {
      s.sendBuffer = 1 << 20;
      s.peerReads();
      s.settle();
      s.peerReads();
      EXPECT_EQ(s.answers(), 2u);
      EXPECT_EQ(s.driver.state(), State::Reading);
    } else {
      s.driver.abandon(s);
      EXPECT_EQ(s.driver.state(), State::Closed);
    }
    EXPECT_EQ(memory.usage(), 100000u) << "everything given back";
  }
}

// The lingering close after a rejected request: what the peer does after our
// side is shut, and when the connection ends.
struct LingerStep {
  std::chrono::milliseconds at;  // from the shutdown
  enum { kTimer, kPeerSends, kPeerReads, kPeerEnds, kPeerResets } what;
};
struct LingerRow {
  const char* name;
  bool peerReadsAtOnce;
  std::vector<LingerStep> steps;
  std::chrono::milliseconds closedAt;  // -1: still open after the steps
};

// Five answers that do not fit the peer's window, then a rejected request:
// the connection lingers, its answers partly unread.
void startLingering(FakeSocket& s) {
  s.sendBuffer = 100;  // the answers do not fit: some wait in the slow-peer state first
  for (int i = 0; i < 5; ++i) s.inbox += kGet;
  s.inbox += kBad;
  EXPECT_EQ(s.start(), Next::Wait);
  for (int i = 0; i < 1000 && !s.shut; ++i) {
    s.peerReads();
    EXPECT_EQ(s.events(), Next::Wait);
  }
  ASSERT_TRUE(s.shut);
  ASSERT_EQ(s.driver.state(), State::Lingering);
}

TEST(ConnectionDriver, LingeringCloseEndsOnlyOnceThePeerHasItsAnswersAndFallsSilent) {
  using S = LingerStep;
  const LingerRow rows[] = {
      {"silent peer that has its answers: closed after 2 s", true, {{2000ms, S::kTimer}}, 2000ms},
      {"answers unacknowledged: no time limit", false,
       {{2000ms, S::kTimer}, {10000ms, S::kTimer}, {40000ms, S::kTimer}}, -1ms},
      {"answers acknowledged late: closed at once if the peer was silent", false,
       {{2000ms, S::kTimer}, {5000ms, S::kPeerReads}, {5250ms, S::kTimer}}, 5250ms},
      {"trickling peer: 2 s counted from its last byte", true,
       {{1500ms, S::kPeerSends}, {2000ms, S::kTimer}, {3000ms, S::kPeerSends}, {3500ms, S::kTimer},
        {5000ms, S::kTimer}},
       5000ms},
      {"peer that never falls silent: closed at the cap of 30 s", true,
       [] {
         std::vector<S> steps;
         for (int ms = 1000; ms <= 31000; ms += 1000) {
           steps.push_back({std::chrono::milliseconds(ms), S::kPeerSends});
           steps.push_back({std::chrono::milliseconds(ms), S::kTimer});
         }
         return steps;
       }(),
       30000ms},
      {"peer that ends its side: closed at once", false, {{500ms, S::kPeerEnds}}, 500ms},
      {"peer that resets: closed at once", false, {{500ms, S::kPeerResets}}, 500ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Loop loop;
    FakeSocket s(loop.shared);
    startLingering(s);
    if (HasFatalFailure()) return;
    if (row.peerReadsAtOnce) s.peerReads();
    const auto shutAt = s.clock;
    std::optional<std::chrono::milliseconds> closedAt;
    for (const auto& step : row.steps) {
      Next next = Next::Wait;
      switch (step.what) {
        case S::kTimer:
          next = s.advanceTo(shutAt + step.at);
          break;
        case S::kPeerSends:
          s.clock = shutAt + step.at;
          s.inbox += "x";
          next = s.events();
          break;
        case S::kPeerReads:
          s.clock = shutAt + step.at;
          s.peerReads();
          next = s.events();
          break;
        case S::kPeerEnds:
          s.clock = shutAt + step.at;
          s.peerShut = true;
          next = s.events();
          break;
        case S::kPeerResets:
          s.clock = shutAt + step.at;
          s.reset = true;
          next = s.events();
          break;
      }
      if (next == Next::Close) {
        closedAt = step.at;
        break;
      }
      EXPECT_TRUE(s.timer) << "a lingering connection without its timer at " << step.at.count() << " ms";
    }
    if (row.closedAt < 0ms) {
      EXPECT_FALSE(closedAt) << "closed at " << closedAt->count() << " ms";
    } else {
      ASSERT_TRUE(closedAt) << "still open";
      EXPECT_EQ(*closedAt, row.closedAt);
      EXPECT_FALSE(s.timer) << "its timer outlives it";
      EXPECT_EQ(s.slowPeer(), nullptr);
    }
    s.peerReads();
    EXPECT_EQ(s.answers(), 6u);  // five answers and the 400
    EXPECT_NE(s.wire.find("HTTP/1.1 400 Bad Request"), std::string::npos);
  }
}

// A peer that never reads what it was sent keeps its lingering connection for
// ever; the wait between two looks at its acknowledgements doubles up to a
// minute, so that a crowd of them costs few wake-ups.
TEST(ConnectionDriver, UnacknowledgedAnswersAreLookedAtLessAndLessOften) {
  Loop loop;
  FakeSocket s(loop.shared);
  startLingering(s);
  if (HasFatalFailure()) return;
  std::vector<std::chrono::milliseconds> waits;
  auto last = s.clock;
  for (int i = 0; i < 12 && s.timerPending(); ++i) {
    s.fireTimer();
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(s.clock - last));
    last = s.clock;
  }
  const std::vector<std::chrono::milliseconds> want = {
      http::kLingerSilence, 250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  EXPECT_EQ(waits, want);
  EXPECT_EQ(s.driver.state(), State::Lingering);
  // Once the peer reads them all and stays silent, the next look closes it.
  s.peerReads();
  EXPECT_EQ(s.events(), Next::Wait);
  s.fireTimer();
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(s.answers(), 6u);
}

}  // namespace
