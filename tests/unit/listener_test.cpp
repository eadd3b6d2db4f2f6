#include "http/accept_loop.h"
#include "http/event_loop.h"
#include "http/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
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

// Loops that are all idle, as on a many-core machine that is not saturated:
// the kernel wakes the first idle loop in the order they registered, so
// without the rotation the first loop takes every connection (4 of 4 times
// the mean, seen).
TEST(AcceptLoop, IdleLoopsShareTheConnectionsEvenly) {
  constexpr size_t kLoops = 4;
  constexpr int kConnections = 32 * static_cast<int>(http::AcceptLoop::kRotateEvery);
  http::Listener listener;
  ASSERT_FALSE(listener.listen(":0"));
  std::vector<std::unique_ptr<http::EventLoop>> loops;
  std::vector<http::EventLoop*> raw;
  for (size_t i = 0; i < kLoops; ++i) {
    loops.push_back(std::make_unique<http::EventLoop>());
    ASSERT_FALSE(loops.back()->open());
    raw.push_back(loops.back().get());
  }
  std::array<std::atomic<int>, kLoops> accepted{};
  std::atomic<int> total{0};
  std::atomic<bool> failed{false};
  http::AcceptLoop acceptor(
      listener, raw,
      [&](size_t index, int fd) {
        close(fd);
        accepted[index].fetch_add(1);
        total.fetch_add(1);
      },
      nullptr, [&](http::Error) { failed = true; });
  ASSERT_FALSE(acceptor.start());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (http::EventLoop* loop : raw) {
    threads.emplace_back([loop, &stop] {
      while (!stop) (void)loop->runOnce(20);
    });
  }
  const uint16_t port = portOf(listener);
  for (int i = 0; i < kConnections && !failed; ++i) {
    const int client = connectLoopback(port);
    ASSERT_GE(client, 0);
    // One at a time: every loop is back waiting before the next one comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (total.load() <= i && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    close(client);
    ASSERT_EQ(total.load(), i + 1) << "connection " << i << " was not accepted within 10 s";
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(failed);
  const double mean = static_cast<double>(kConnections) / kLoops;
  for (size_t i = 0; i < kLoops; ++i) {
    SCOPED_TRACE("loop " + std::to_string(i));
    EXPECT_LE(accepted[i].load(), 1.25 * mean);
    EXPECT_GE(accepted[i].load(), 0.75 * mean);
  }
}

}  // namespace
