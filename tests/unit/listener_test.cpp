#include "http/accept_loop.h"
#include "http/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
TEST(Listener, AcceptedSocketsInheritKeepAliveAndTheSendBuffer) {
  http::Listener listener;
  ASSERT_FALSE(listener.listen(":0"));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  const uint16_t port = bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                    : reinterpret_cast<sockaddr_in&>(bound).sin_port;
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = port;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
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

}  // namespace
