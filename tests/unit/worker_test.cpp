#include "http/worker.h"
#include "http/memory_budget.h"
#include "http/response_writer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_router.h"

namespace {

// The peer's end of a connection the worker holds.
struct Peer {
  int fd = -1;
  // The worker has closed its end: the peer reads the end of input.
  bool closedByTheWorker() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  }
};

// A health request, as a probe sends it.
const std::string kRequest = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";

// A connected pair of non-blocking sockets, fds[0] for the worker, fds[1]
// the peer's, which has sent `sent` already. False if either call failed.
bool connectedPair(int fds[2], std::string_view sent = {}) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
  return sent.empty() || ::send(fds[1], sent.data(), sent.size(), 0) == static_cast<ssize_t>(sent.size());
}

// At a ceiling the worker closes its costliest connections first (here, those
// holding an unfinished long target), and only then those that hold nothing.
TEST(Worker, MakesRoomByClosingTheCostliestConnectionsFirst) {
  http::Ceilings ceilings;
  http::Worker worker(test_support::testRouter(), ceilings);
  ASSERT_FALSE(worker.loop.open());
  std::vector<Peer> holding, idle;
  for (int i = 0; i < 8; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    if (i % 2 == 0) {
      const std::string unfinished = "GET /" + std::string(3000, 'a');
      ASSERT_EQ(::send(fds[1], unfinished.data(), unfinished.size(), 0), static_cast<ssize_t>(unfinished.size()));
      holding.push_back({fds[1]});
    } else {
      idle.push_back({fds[1]});
    }
    worker.admit(fds[0]);
  }
  for (int i = 0; i < 4; ++i) worker.loop.runOnce(0);  // what was not read at once is read now
  const auto closed = [](const std::vector<Peer>& peers) {
    size_t n = 0;
    for (const Peer& p : peers) n += p.closedByTheWorker();
    return n;
  };
  ASSERT_EQ(closed(holding) + closed(idle), 0u);
  for (size_t round = 1; round <= holding.size(); ++round) {
    worker.makeRoomForDescriptors();  // one of eight: an eighth's sixteenth, at least one
    EXPECT_EQ(closed(holding), round);
    EXPECT_EQ(closed(idle), 0u);
  }
  worker.makeRoomForDescriptors();
  EXPECT_EQ(closed(idle), 1u) << "then one that holds nothing";
  for (auto* peers : {&holding, &idle}) {
    for (Peer& p : *peers) ::close(p.fd);
  }
  for (int i = 0; i < 8; ++i) worker.loop.runOnce(0);  // the rest see their peers go
}

// A worker under a memory limit, and the peers of the connections it admits
// (none of which has sent anything).
struct LimitedWorker {
  static constexpr uint64_t kLimit = 1ull << 30;
  http::MemoryBudget budget;
  http::Ceilings ceilings;
  std::unique_ptr<http::Worker> worker;
  std::vector<Peer> peers;

  explicit LimitedWorker(unsigned percentInUse) {
    budget.setReading(0, kLimit);
    ceilings.memory = &budget;
    worker = std::make_unique<http::Worker>(test_support::testRouter(), ceilings);
    setUse(percentInUse);
  }
  ~LimitedWorker() {
    for (Peer& p : peers) ::close(p.fd);
    for (int i = 0; i < 8; ++i) worker->loop.runOnce(0);
  }
  void setUse(unsigned percent) { budget.setReading(kLimit / 100 * percent, kLimit); }
  bool admitOne() {
    int fds[2];
    if (!connectedPair(fds)) return false;
    worker->admit(fds[0]);
    peers.push_back({fds[1]});
    return true;
  }
  size_t closed() const {
    size_t n = 0;
    for (const Peer& p : peers) n += p.closedByTheWorker();
    return n;
  }
};

// At the memory limit (past the refusal mark), each new connection closes
// one that was open, but one look over the loop's connections closes those
// for the next new ones too (a 64th of them): the same one for one, without
// a pass over every connection for every accept.
TEST(Worker, AtTheMemoryLimitOneLookMakesRoomForTheNextNewConnections) {
  LimitedWorker w(0);
  ASSERT_FALSE(w.worker->loop.open());
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(w.admitOne());
  ASSERT_EQ(w.closed(), 0u);
  w.setUse(95);  // past the marks where room is made and takes refused
  ASSERT_TRUE(w.budget.pastRefusalMark());
  std::vector<size_t> closedByEach;
  for (int i = 0; i < 12; ++i) {
    const size_t before = w.closed();
    ASSERT_TRUE(w.admitOne());
    closedByEach.push_back(w.closed() - before);
  }
  EXPECT_EQ(closedByEach, (std::vector<size_t>{4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0}));
}

// Between the mark where room is made and the refusal mark, a loop that
// holds less than half its share of the process's connections closes, for a
// new connection, none that holds nothing and has made progress within the
// last second: such a loop, its one connection a probe not yet read, closed
// it for the next new one, which made no room. Silent for longer, such a
// connection goes one for one again. A loop that holds its share (where an
// idle crowd is) goes one for one however new its connections are.
TEST(Worker, BelowTheRefusalMarkALoopWithFewConnectionsSparesARecentOneThatHoldsNothing) {
  const struct {
    const char* name;
    size_t elsewhere;  // connections open in the other loop
    bool spared;
  } rows[] = {
      {"the crowd in the other loop: the probe spared", 40, true},
      {"no connection elsewhere: one for one", 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LimitedWorker w(85);
    ASSERT_TRUE(w.budget.needsRoom());
    ASSERT_FALSE(w.budget.pastRefusalMark());
    ASSERT_FALSE(w.worker->loop.open());
    w.ceilings.loops = 2;
    w.ceilings.open += row.elsewhere;
    ASSERT_TRUE(w.admitOne());  // the probe, its request not yet sent
    ASSERT_TRUE(w.admitOne());
    EXPECT_EQ(w.closed(), row.spared ? 0u : 1u);
    if (row.spared) {
      const int probe = w.peers[0].fd;
      ASSERT_EQ(::send(probe, kRequest.data(), kRequest.size(), 0), static_cast<ssize_t>(kRequest.size()));
      for (int i = 0; i < 4; ++i) w.worker->loop.runOnce(0);
      char answer[512];
      const ssize_t n = ::recv(probe, answer, sizeof answer, MSG_DONTWAIT);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(answer, static_cast<size_t>(n)).substr(0, 15), "HTTP/1.1 200 OK");

      // Both silent for over a second (on the coarse clock progress is kept by).
      const uint32_t since = http::coarseSecondNow();
      for (int i = 0; i < 40 && http::coarseSecondNow() < since + 2; ++i) ::usleep(100'000);
      ASSERT_GE(http::coarseSecondNow(), since + 2);
      ASSERT_TRUE(w.admitOne());
      EXPECT_EQ(w.closed(), 1u) << "one for one";
    }
    w.ceilings.open -= row.elsewhere;
  }
}

// A connection that epoll cannot take (epoll_ctl fails, as it may for want
// of kernel memory near a cgroup's limit) is answered what it has sent
// before it is closed, whether or not it was left for epoll.
TEST(Worker, AConnectionEpollCannotTakeIsAnsweredBeforeItCloses) {
  http::Ceilings ceilings;
  http::Worker worker(test_support::testRouter(), ceilings);  // its loop never opened: every epoll_ctl fails
  struct Row {
    const char* name;
    bool sends;
  } rows[] = {
      {"silent: read at once, found empty, closed", false},
      {"a request, left for epoll: answered, then closed", true},
      {"a request, read at once: answered, then closed", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fds[2];
    ASSERT_TRUE(connectedPair(fds, row.sends ? kRequest : ""));
    worker.admit(fds[0]);
    char answer[512];
    const ssize_t n = ::recv(fds[1], answer, sizeof answer, 0);
    if (row.sends) {
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(answer, static_cast<size_t>(n)).substr(0, 15), "HTTP/1.1 200 OK");
      EXPECT_EQ(::recv(fds[1], answer, sizeof answer, 0), 0) << "then the end";
    } else {
      EXPECT_EQ(n, 0) << "closed";
    }
    ::close(fds[1]);
  }
}

// A new connection is read at once only where the last reads at once found
// input, or where it waited in the listener's queue: after one that found
// the socket empty, the next connection is left for epoll, then two,
// doubling; the first read at once that finds a request ends the run.
// Whatever is not read at once is still served once epoll reports its
// input, and a connection that sends nothing stays open.
TEST(Worker, ReadsANewConnectionAtOnceOnlyWhereTheLastReadsFoundInput) {
  http::Ceilings ceilings;
  http::Worker worker(test_support::testRouter(), ceilings);
  ASSERT_FALSE(worker.loop.open());
  struct Row {
    const char* name;
    bool sends;           // the request is there before the worker takes the connection
    bool answeredAtOnce;  // answered before the loop has waited once
    bool waited = false;  // it waited in the listener's queue behind another
  } rows[] = {
      {"silent, read at once and found empty", false, false},
      {"a request, left for epoll (skip 1 of 1)", true, false},
      {"a request, read at once again: found", true, true},
      {"a request, read at once", true, true},
      {"silent, found empty", false, false},
      {"silent, left for epoll (skip 1 of 1)", false, false},
      {"silent, found empty again", false, false},
      {"a request, left for epoll (skip 1 of 2)", true, false},
      {"a request that waited in the queue: read at once, whatever the skips", true, true, true},
      {"a request, read at once: found", true, true},
  };
  std::vector<Peer> peers;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fds[2];
    ASSERT_TRUE(connectedPair(fds, row.sends ? kRequest : ""));
    worker.admit(fds[0], row.waited);
    pollfd answered{fds[1], POLLIN, 0};
    EXPECT_EQ(::poll(&answered, 1, 0), row.answeredAtOnce ? 1 : 0);
    peers.push_back({fds[1]});
  }
  for (int i = 0; i < 4; ++i) worker.loop.runOnce(0);
  for (size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    pollfd answered{peers[i].fd, POLLIN, 0};
    EXPECT_EQ(::poll(&answered, 1, 0), rows[i].sends ? 1 : 0) << "every request answered, no silent one closed";
    ::close(peers[i].fd);
  }
  for (int i = 0; i < 4; ++i) worker.loop.runOnce(0);  // the rest see their peers go
}

}  // namespace
