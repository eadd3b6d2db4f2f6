#include "http/accept_loop.h"
#include "http/event_loop.h"
#include "http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>
#include <climits>
#include <string>

namespace {

using std::chrono::milliseconds;

TEST(AcceptRetryDelay, DoublesFromFiveMillisecondsUpToOneSecond) {
  struct Row {
    int failures;
    milliseconds delay;
    std::string text;
  } rows[] = {
      {1, milliseconds(5), "5ms"},     {2, milliseconds(10), "10ms"},   {3, milliseconds(20), "20ms"},
      {4, milliseconds(40), "40ms"},   {5, milliseconds(80), "80ms"},   {6, milliseconds(160), "160ms"},
      {7, milliseconds(320), "320ms"}, {8, milliseconds(640), "640ms"}, {9, milliseconds(1000), "1s"},
      {10, milliseconds(1000), "1s"},  {64, milliseconds(1000), "1s"},  {INT_MAX, milliseconds(1000), "1s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("failures in a row: " + std::to_string(row.failures));
    const milliseconds d = http::acceptRetryDelay(row.failures);
    EXPECT_EQ(d, row.delay);
    EXPECT_EQ(http::formatDuration(d), row.text);
  }
}

TEST(ResolvePort, Table) {
  struct Row {
    std::string name;
    std::string port;
    bool ok;
    uint16_t want;
  } rows[] = {
      {"agent port", "8082", true, 8082},
      {"zero picks any port", "0", true, 0},
      {"highest port", "65535", true, 65535},
      {"leading zeros", "00080", true, 80},
      {"one past the highest", "65536", false, 0},
      {"five nines", "99999", false, 0},
      {"far too long", "99999999999999999999999", false, 0},
      {"negative", "-1", false, 0},
      {"inner space", "a b", false, 0},
      {"empty", "", false, 0},
      {"unknown service", "no-such-service-qir", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " '" + row.port + "'");
    uint16_t port = 12345;
    EXPECT_EQ(http::resolvePort(row.port, port), row.ok);
    if (row.ok) {
      EXPECT_EQ(port, row.want);
    }
  }
}

TEST(ResolvePort, ServiceName) {
  if (getservbyname("http", "tcp") == nullptr) GTEST_SKIP() << "no 'http' entry in the services database";
  uint16_t port = 0;
  EXPECT_TRUE(http::resolvePort("http", port));
  EXPECT_EQ(port, 80);
}

// Keepalive and the send buffer are set on the listening socket only: the
// kernel must hand them on to every accepted socket. The figures are the
// ones the agent promises its operators (probes after 60 s of silence, every
// 10 s, closed after 6 unanswered; a 64 KiB send buffer), read back from an
// accepted socket, not the listener's constants.
// The listener's port, in network order.
uint16_t portOf(const http::Listener& listener) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
  return bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                     : reinterpret_cast<sockaddr_in&>(bound).sin_port;
}

// A blocking client socket connected to 127.0.0.1 at `port` (network order),
// or -1.
int connectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = port;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

TEST(Listener, AcceptedSocketsInheritKeepAliveAndTheSendBuffer) {
  http::Listener listener;
  ASSERT_FALSE(listener.listen(":0"));
  const int client = connectLoopback(portOf(listener));
  ASSERT_GE(client, 0);
  pollfd ready{listener.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 5000), 1);
  const int accepted = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);

  struct Row {
    const char* name;
    int level, option, want;
  } rows[] = {
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 60},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 10},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 6},
      // 64 KiB, which the kernel doubles for its own overhead.
      {"SO_SNDBUF", SOL_SOCKET, SO_SNDBUF, 2 * 64 * 1024},
      // 16 KiB, doubled alike: not autotuned up to tcp_rmem's maximum.
      {"SO_RCVBUF", SOL_SOCKET, SO_RCVBUF, 2 * 16 * 1024},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int value = -1;
    socklen_t size = sizeof value;
    ASSERT_EQ(getsockopt(accepted, row.level, row.option, &value, &size), 0);
    EXPECT_EQ(value, row.want);
  }
  close(accepted);
  close(client);
}

// Loops on their own threads, accepting through an AcceptLoop, counting
// what each took. Loops listed in `wedged` never run: a loop stuck on one
// long piece of work.
class AcceptingLoops {
 public:
  AcceptingLoops(http::Listener& listener, size_t count, std::vector<size_t> wedged = {}) : accepted_(count) {
    for (size_t i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<http::EventLoop>());
      if (loops_.back()->open()) failed_ = true;
      raw_.push_back(loops_.back().get());
    }
    acceptor_ = std::make_unique<http::AcceptLoop>(
        listener, raw_,
        [this](size_t index, int fd, bool) {
          close(fd);
          accepted_[index].fetch_add(1);
          total_.fetch_add(1);
        },
        nullptr, [this](http::Error) { failed_ = true; });
    if (acceptor_->start()) failed_ = true;
    for (size_t i = 0; i < count; ++i) {
      if (std::find(wedged.begin(), wedged.end(), i) != wedged.end()) continue;
      threads_.emplace_back([loop = raw_[i], this] {
        while (!stop_) (void)loop->runOnce(20);
      });
    }
  }
  ~AcceptingLoops() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

  // Connects `count` times to `port` (network order), one at a time: each
  // connection is accepted before the next is made, so that every running
  // loop is back waiting. False if one is not accepted within 10 s.
  bool connectOneByOne(uint16_t port, int count) {
    for (int i = 0; i < count && !failed_; ++i) {
      const int client = connectLoopback(port);
      if (client < 0) return false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (total_.load() <= i && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      close(client);
      if (total_.load() != i + 1) return false;
    }
    return !failed_;
  }
  int accepted(size_t loop) const { return accepted_[loop].load(); }
  bool failed() const { return failed_; }

 private:
  std::vector<std::unique_ptr<http::EventLoop>> loops_;
  std::vector<http::EventLoop*> raw_;
  std::unique_ptr<http::AcceptLoop> acceptor_;
  std::vector<std::atomic<int>> accepted_;
  std::atomic<int> total_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Loops that are all idle, as on a many-core machine that is not saturated,
// share the connections evenly. The kernel wakes the first idle loop in the
// order they registered, and without the rotation the first loop took every
// connection.
TEST(AcceptLoop, IdleLoopsShareTheConnectionsEvenly) {
  constexpr size_t kLoops = 4;
  constexpr int kConnections = 32 * static_cast<int>(http::AcceptLoop::kRotateEvery);
  http::Listener listener;
  ASSERT_FALSE(listener.listen(":0"));
  AcceptingLoops loops(listener, kLoops);
  ASSERT_TRUE(loops.connectOneByOne(portOf(listener), kConnections));
  const double mean = static_cast<double>(kConnections) / kLoops;
  for (size_t i = 0; i < kLoops; ++i) {
    SCOPED_TRACE("loop " + std::to_string(i));
    EXPECT_LE(loops.accepted(i), 1.25 * mean);
    EXPECT_GE(loops.accepted(i), 0.75 * mean);
  }
}

// A loop woken for the listener alone takes one waiting connection, and so
// makes no accept that only finds the queue empty. A round that holds other
// events takes a batch (a probe queued behind a crowd's connections would
// otherwise wait a round for each), doubling while whole batches are
// waiting; all but the first of a batch are marked as having waited.
TEST(AcceptLoop, BusyRoundsTakeGrowingBatchesTheListenerAloneOne) {
  struct Row {
    const char* name;
    bool otherEvents;
    std::vector<int> perRound;  // 20 waiting
  } rows[] = {
      {"busy rounds", true, {1, 2, 4, 8, 5}},
      {"the listener alone", false, {1, 1, 1, 1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    http::Listener listener;
    ASSERT_FALSE(listener.listen(":0"));
    http::EventLoop loop;
    ASSERT_FALSE(loop.open());
    int accepted = 0, waited = 0;
    http::AcceptLoop acceptor(
        listener, {&loop},
        [&](size_t, int fd, bool queued) {
          close(fd);
          ++accepted;
          waited += queued;
        },
        nullptr, [](http::Error) {});
    ASSERT_FALSE(acceptor.start());
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) clients.push_back(connectLoopback(portOf(listener)));
    for (int c : clients) ASSERT_GE(c, 0);
    struct Ignore final : http::EventLoop::Handler {
      void onEvents(uint32_t) override {}
    } ignore;
    int other[2];
    ASSERT_EQ(pipe2(other, O_CLOEXEC), 0);
    if (row.otherEvents) {
      ASSERT_FALSE(loop.add(other[1], EPOLLOUT, &ignore));  // always writable
    }
    std::vector<int> perRound;
    int waitedWant = 0;
    for (size_t round = 0; round < row.perRound.size(); ++round) {
      const int before = accepted;
      ASSERT_FALSE(loop.runOnce(1000));
      perRound.push_back(accepted - before);
      waitedWant += std::max(perRound.back() - 1, 0);
    }
    EXPECT_EQ(perRound, row.perRound);
    EXPECT_EQ(waited, waitedWant);
    if (row.otherEvents) loop.remove(other[1]);
    for (int fd : clients) close(fd);
    close(other[0]);
    close(other[1]);
  }
}

// A loop that does not come back to wait (a long piece of work, a stall)
// leaves no connection waiting: the other loops take them all, shared among
// them, whatever the rotation has made its place in the order.
TEST(AcceptLoop, AWedgedLoopLeavesNoConnectionWaiting) {
  constexpr size_t kLoops = 3;
  constexpr int kConnections = 32 * static_cast<int>(http::AcceptLoop::kRotateEvery);
  http::Listener listener;
  ASSERT_FALSE(listener.listen(":0"));
  AcceptingLoops loops(listener, kLoops, {0});
  ASSERT_TRUE(loops.connectOneByOne(portOf(listener), kConnections));
  EXPECT_EQ(loops.accepted(0), 0);
  for (size_t i = 1; i < kLoops; ++i) EXPECT_GE(loops.accepted(i), kConnections / 4) << "loop " << i;
}

}  // namespace
