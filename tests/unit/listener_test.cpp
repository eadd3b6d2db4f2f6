#include "http/accept_loop.h"
#include "http/listener.h"

#include <gtest/gtest.h>
#include <netdb.h>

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

}  // namespace
