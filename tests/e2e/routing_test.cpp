// Which answer each request target gets.

#include <gtest/gtest.h>

#include <ctime>

#include "agent_test.h"

namespace e2e {
namespace {

struct ExchangeRow {
  const char* name;
  std::string request;
  std::string expected;  // Date normalized
  bool head = false;
};

// Each row on a fresh connection; the connection must then still serve a GET.
void runKeepAliveRows(const std::vector<ExchangeRow>& rows, const std::function<Conn()>& connect) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Conn c = connect();
    EXPECT_EQ(exchangeOne(c, row.request, row.head), row.expected);
    EXPECT_EQ(exchangeOne(c, req("GET", "/healthz")), healthy()) << "connection not reusable";
  }
}

class Routing : public AgentTest {};

TEST_F(Routing, HealthzAnswers200ForAnyMethodHostAndQuery) {
  const std::vector<ExchangeRow> rows = {
      {"GET", req("GET", "/healthz"), healthy()},
      {"GET with query", req("GET", "/healthz?probe=1"), healthy()},
      {"POST", req("POST", "/healthz", "Content-Length: 0\r\n"), healthy()},
      {"PUT", req("PUT", "/healthz", "Content-Length: 0\r\n"), healthy()},
      {"DELETE", req("DELETE", "/healthz"), healthy()},
      {"extension method PURGE", req("PURGE", "/healthz"), healthy()},
      {"other Host", "GET /healthz HTTP/1.1\r\nHost: qir.example:9\r\n\r\n", healthy()},
      {"percent-encoded z", req("GET", "/health%7A"), healthy()},
      {"absolute-form target", req("GET", "http://example/healthz"), healthy()},
      {"HTTP/1.2 served as 1.1", req("GET", "/healthz", "", "HTTP/1.2"), healthy()},
      {"HTTP/1.9 served as 1.1", req("GET", "/healthz", "", "HTTP/1.9"), healthy()},
      {"leading empty lines", "\r\n\r\n" + req("GET", "/healthz"), healthy()},
  };
  runKeepAliveRows(rows, [&] { return connect(); });
}

TEST_F(Routing, OtherPathsAnswer404) {
  const std::vector<ExchangeRow> rows = {
      {"root", req("GET", "/"), notFound()},
      {"trailing slash", req("GET", "/healthz/"), notFound()},
      {"upper case", req("GET", "/HEALTHZ"), notFound()},
      {"unknown", req("GET", "/nope"), notFound()},
      {"unknown with POST", req("POST", "/nope", "Content-Length: 0\r\n"), notFound()},
  };
  runKeepAliveRows(rows, [&] { return connect(); });
}

// OPTIONS * asks about the server, not a resource: the route table has no
// such target, so it gets the 404 any unknown target gets, keeping the
// connection.
TEST_F(Routing, OptionsAsteriskAnswers404) {
  const std::vector<ExchangeRow> rows = {
      {"OPTIONS *", req("OPTIONS", "*"), notFound()},
      {"OPTIONS * in HTTP/1.0 with keep-alive", req("OPTIONS", "*", "Connection: keep-alive\r\n", "HTTP/1.0"),
       notFound("Connection: keep-alive\r\n")},
  };
  runKeepAliveRows(rows, [&] { return connect(); });
}

// Bytes that RFC 3986 does not allow in a target: a 301 to exactly the target
// with each of them percent-encoded (a stray '%' as %25), query kept; the
// connection stays, and the redirected probe is then served.
TEST_F(Routing, UnencodedTargetsRedirectToTheirEncoding) {
  const std::vector<ExchangeRow> rows = {
      {"quote and angle brackets", req("GET", "/healthz\"<>"), moved("/healthz%22%3C%3E")},
      {"backslash, caret, backtick", req("GET", "/\\^`"), moved("/%5C%5E%60")},
      {"braces and bar", req("GET", "/{|}"), moved("/%7B%7C%7D")},
      {"brackets outside an IP literal", req("GET", "/[a]"), moved("/%5Ba%5D")},
      {"bar in the query", req("GET", "/healthz?a|b"), moved("/healthz?a%7Cb")},
      {"invalid escape in the query", req("GET", "/healthz?%zz"), moved("/healthz?%25zz")},
      {"truncated escape in the query", req("GET", "/healthz?a%2"), moved("/healthz?a%252")},
      {"absolute-form keeps its IP literal", req("GET", "http://[::1]/healthz?{x}"), moved("/healthz?%7Bx%7D")},
  };
  runKeepAliveRows(rows, [&] { return connect(); });
  // A probe that follows the redirect is served.
  Conn c = connect();
  EXPECT_EQ(exchangeOne(c, req("GET", "/healthz?a%7Cb")), healthy());
  EXPECT_EQ(exchangeOne(c, req("GET", "/healthz?%25zz")), healthy());
}

// A chunk size may carry any number of leading zeros: the significant digits
// are what is bounded.
TEST_F(Routing, ChunkSizesWithLeadingZerosAreRead) {
  const std::string head = "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<ExchangeRow> rows = {
      {"17 digits", head + "00000000000000005\r\nhello\r\n0\r\n\r\n", healthy()},
      {"a last chunk of 20 zeros", head + "5\r\nhello\r\n" + std::string(20, '0') + "\r\n\r\n", healthy()},
  };
  runKeepAliveRows(rows, [&] { return connect(); });
}

TEST_F(Routing, NonCanonicalPathsRedirectToCleanPath) {
  const std::vector<ExchangeRow> rows = {
      {"double slash", req("GET", "//healthz"), moved("/healthz")},
      {"double slash keeps query", req("GET", "//healthz?x=1"), moved("/healthz?x=1")},
      {"dot segment", req("GET", "/./healthz"), moved("/healthz")},
      {"dot-dot segment", req("GET", "/a/../healthz"), moved("/healthz")},
      {"dot-dot keeps query", req("GET", "/a/../healthz?probe=1"), moved("/healthz?probe=1")},
      {"trailing dot", req("GET", "/healthz/."), moved("/healthz")},
      {"percent-encoded dot segment", req("GET", "/%2e/healthz"), moved("/healthz")},
      {"unknown path too", req("GET", "//nope"), moved("/nope")},
  };
  runKeepAliveRows(rows, [&] { return connect(); });
}

TEST_F(Routing, HeadGetsHeadersWithoutBody) {
  const std::vector<ExchangeRow> rows = {
      {"healthz", req("HEAD", "/healthz"), healthyHead(), true},
      {"healthz with query", req("HEAD", "/healthz?probe=1"), healthyHead(), true},
      {"not found", req("HEAD", "/nope"), notFoundHead(), true},
  };
  // The follow-up GET proves no body bytes were sent after the head.
  runKeepAliveRows(rows, [&] { return connect(); });
}

TEST_F(Routing, AnswersOnBothLoopbackFamilies) {
  for (Family f : {Family::kV4, Family::kV6}) {
    SCOPED_TRACE(familyName(f));
    EXPECT_EQ(probe(f), healthy());
  }
}

TEST_F(Routing, EveryAnswerCarriesOneImfFixdateInGmt) {
  const std::vector<ExchangeRow> rows = {
      {"200", req("GET", "/healthz"), "", false},
      {"200 to HEAD", req("HEAD", "/healthz"), "", true},
      {"404", req("GET", "/nope"), "", false},
      {"301", req("GET", "//healthz"), "", false},
      {"400", "GET /healthz HTTP/1.1\r\n\r\n", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Conn c = connect();
    ASSERT_TRUE(c.sendAll(row.request));
    std::string why;
    auto r = c.readResponse(row.head, &why);
    ASSERT_TRUE(r) << why;
    ASSERT_EQ(r->count("Date"), 1u) << printable(r->raw);
    const std::string date = *r->get("Date");
    ASSERT_TRUE(isHttpDate(date)) << printable(date);
    // GMT, not the agent's local zone (5h45m away): a wide window suffices.
    std::tm tm{};
    ASSERT_TRUE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm));
    const long diff = static_cast<long>(timegm(&tm)) - static_cast<long>(time(nullptr));
    EXPECT_LT(std::labs(diff), 600) << "Date " << date << " is not the current GMT time";
  }
}

TEST(OddVersion, VersionIsJsonEscapedInBodyAndRawInBanner) {
  AgentOptions o;
  o.binary = oddVersionBinary();
  std::string err;
  auto agent = Agent::startOnFreePort(o, &err);
  ASSERT_TRUE(agent) << err;
  const std::string body = healthyBodyFor(R"(1.0\u003cb\u003e\u0026\"x\")");
  ASSERT_EQ(body, "{\"service\":\"qir-agent\",\"status\":\"ok\",\"version\":"
                  "\"1.0\\u003cb\\u003e\\u0026\\\"x\\\"\"}\n");
  const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                               "Date: <d>\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
  for (Family f : {Family::kV4, Family::kV6}) {
    SCOPED_TRACE(familyName(f));
    Conn c = Conn::connect(f, agent->port(), &err);
    ASSERT_TRUE(c.ok()) << err;
    EXPECT_EQ(exchangeOne(c, req("GET", "/healthz")), expected);
  }
  EXPECT_EQ(agent->stdoutText(), banner(std::to_string(agent->port()), "1.0<b>&\"x\""));
  EXPECT_EQ(agent->stderrText(), "");
}

// A host without IPv6: the listener falls back to IPv4 on every address.
TEST(Listener, FallsBackToIpv4WithoutIpv6) {
  AgentOptions o;
  o.extraEnv = {kOffsetTz, std::string("LD_PRELOAD=") + QIR_NO_IPV6_SHIM,
                 // AddressSanitizer wants to be first in the library list;
                 // the shim only forwards to libc, so that order does not matter.
                 "ASAN_OPTIONS=verify_asan_link_order=0:abort_on_error=1"};
  std::string err;
  auto agent = Agent::startOnFreePort(o, &err);
  ASSERT_TRUE(agent) << err;
  Conn v4 = Conn::connect(Family::kV4, agent->port());
  EXPECT_EQ(exchangeOne(v4, req("GET", "/healthz")), healthy());
  std::string v6err;
  Conn v6 = Conn::connect(Family::kV6, agent->port(), &v6err, 2s);
  EXPECT_FALSE(v6.ok()) << "an IPv6 connection was accepted, so IPv6 was not taken away";
  EXPECT_EQ(agent->stderrText(), "");
  EXPECT_TRUE(agent->running());
}

}  // namespace
}  // namespace e2e
