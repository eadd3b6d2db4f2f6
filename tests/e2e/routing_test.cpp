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
void RunKeepAliveRows(const std::vector<ExchangeRow>& rows, const std::function<Conn()>& connect) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Conn c = connect();
    EXPECT_EQ(Exchange(c, row.request, row.head), row.expected);
    EXPECT_EQ(Exchange(c, Req("GET", "/healthz")), Healthy()) << "connection not reusable";
  }
}

class Routing : public AgentTest {};

TEST_F(Routing, HealthzAnswers200ForAnyMethodHostAndQuery) {
  const std::vector<ExchangeRow> rows = {
      {"GET", Req("GET", "/healthz"), Healthy()},
      {"GET with query", Req("GET", "/healthz?probe=1"), Healthy()},
      {"POST", Req("POST", "/healthz", "Content-Length: 0\r\n"), Healthy()},
      {"PUT", Req("PUT", "/healthz", "Content-Length: 0\r\n"), Healthy()},
      {"DELETE", Req("DELETE", "/healthz"), Healthy()},
      {"extension method PURGE", Req("PURGE", "/healthz"), Healthy()},
      {"other Host", "GET /healthz HTTP/1.1\r\nHost: qir.example:9\r\n\r\n", Healthy()},
      {"percent-encoded z", Req("GET", "/health%7A"), Healthy()},
      {"absolute-form target", Req("GET", "http://example/healthz"), Healthy()},
      {"HTTP/1.2 served as 1.1", Req("GET", "/healthz", "", "HTTP/1.2"), Healthy()},
      {"HTTP/1.9 served as 1.1", Req("GET", "/healthz", "", "HTTP/1.9"), Healthy()},
      {"leading empty lines", "\r\n\r\n" + Req("GET", "/healthz"), Healthy()},
  };
  RunKeepAliveRows(rows, [&] { return Connect(); });
}

TEST_F(Routing, OtherPathsAnswer404) {
  const std::vector<ExchangeRow> rows = {
      {"root", Req("GET", "/"), NotFound()},
      {"trailing slash", Req("GET", "/healthz/"), NotFound()},
      {"upper case", Req("GET", "/HEALTHZ"), NotFound()},
      {"unknown", Req("GET", "/nope"), NotFound()},
      {"unknown with POST", Req("POST", "/nope", "Content-Length: 0\r\n"), NotFound()},
  };
  RunKeepAliveRows(rows, [&] { return Connect(); });
}

// OPTIONS * asks about the server, not a resource: the route table has no
// such target, so it gets the 404 any unknown target gets, keeping the
// connection.
TEST_F(Routing, OptionsAsteriskAnswers404) {
  const std::vector<ExchangeRow> rows = {
      {"OPTIONS *", Req("OPTIONS", "*"), NotFound()},
      {"OPTIONS * in HTTP/1.0 with keep-alive", Req("OPTIONS", "*", "Connection: keep-alive\r\n", "HTTP/1.0"),
       NotFound("Connection: keep-alive\r\n")},
  };
  RunKeepAliveRows(rows, [&] { return Connect(); });
}

// Bytes that RFC 3986 does not allow in a target: a 301 to exactly the target
// with each of them percent-encoded (a stray '%' as %25), query kept; the
// connection stays, and the redirected probe is then served.
TEST_F(Routing, UnencodedTargetsRedirectToTheirEncoding) {
  const std::vector<ExchangeRow> rows = {
      {"quote and angle brackets", Req("GET", "/healthz\"<>"), Moved("/healthz%22%3C%3E")},
      {"backslash, caret, backtick", Req("GET", "/\\^`"), Moved("/%5C%5E%60")},
      {"braces and bar", Req("GET", "/{|}"), Moved("/%7B%7C%7D")},
      {"brackets outside an IP literal", Req("GET", "/[a]"), Moved("/%5Ba%5D")},
      {"bar in the query", Req("GET", "/healthz?a|b"), Moved("/healthz?a%7Cb")},
      {"invalid escape in the query", Req("GET", "/healthz?%zz"), Moved("/healthz?%25zz")},
      {"truncated escape in the query", Req("GET", "/healthz?a%2"), Moved("/healthz?a%252")},
      {"absolute-form keeps its IP literal", Req("GET", "http://[::1]/healthz?{x}"), Moved("/healthz?%7Bx%7D")},
  };
  RunKeepAliveRows(rows, [&] { return Connect(); });
  // A probe that follows the redirect is served.
  Conn c = Connect();
  EXPECT_EQ(Exchange(c, Req("GET", "/healthz?a%7Cb")), Healthy());
  EXPECT_EQ(Exchange(c, Req("GET", "/healthz?%25zz")), Healthy());
}

// A chunk size may carry any number of leading zeros: the significant digits
// are what is bounded.
TEST_F(Routing, ChunkSizesWithLeadingZerosAreRead) {
  const std::string head = "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<ExchangeRow> rows = {
      {"17 digits", head + "00000000000000005\r\nhello\r\n0\r\n\r\n", Healthy()},
      {"a last chunk of 20 zeros", head + "5\r\nhello\r\n" + std::string(20, '0') + "\r\n\r\n", Healthy()},
  };
  RunKeepAliveRows(rows, [&] { return Connect(); });
}

TEST_F(Routing, NonCanonicalPathsRedirectToCleanPath) {
  const std::vector<ExchangeRow> rows = {
      {"double slash", Req("GET", "//healthz"), Moved("/healthz")},
      {"double slash keeps query", Req("GET", "//healthz?x=1"), Moved("/healthz?x=1")},
      {"dot segment", Req("GET", "/./healthz"), Moved("/healthz")},
      {"dot-dot segment", Req("GET", "/a/../healthz"), Moved("/healthz")},
      {"dot-dot keeps query", Req("GET", "/a/../healthz?probe=1"), Moved("/healthz?probe=1")},
      {"trailing dot", Req("GET", "/healthz/."), Moved("/healthz")},
      {"percent-encoded dot segment", Req("GET", "/%2e/healthz"), Moved("/healthz")},
      {"unknown path too", Req("GET", "//nope"), Moved("/nope")},
  };
  RunKeepAliveRows(rows, [&] { return Connect(); });
}

TEST_F(Routing, HeadGetsHeadersWithoutBody) {
  const std::vector<ExchangeRow> rows = {
      {"healthz", Req("HEAD", "/healthz"), HealthyHead(), true},
      {"healthz with query", Req("HEAD", "/healthz?probe=1"), HealthyHead(), true},
      {"not found", Req("HEAD", "/nope"), NotFoundHead(), true},
  };
  // The follow-up GET proves no body bytes were sent after the head.
  RunKeepAliveRows(rows, [&] { return Connect(); });
}

TEST_F(Routing, AnswersOnBothLoopbackFamilies) {
  for (Family f : {Family::kV4, Family::kV6}) {
    SCOPED_TRACE(FamilyName(f));
    EXPECT_EQ(Probe(f), Healthy());
  }
}

TEST_F(Routing, EveryAnswerCarriesOneImfFixdateInGmt) {
  const std::vector<ExchangeRow> rows = {
      {"200", Req("GET", "/healthz"), "", false},
      {"200 to HEAD", Req("HEAD", "/healthz"), "", true},
      {"404", Req("GET", "/nope"), "", false},
      {"301", Req("GET", "//healthz"), "", false},
      {"400", "GET /healthz HTTP/1.1\r\n\r\n", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Conn c = Connect();
    ASSERT_TRUE(c.SendAll(row.request));
    std::string why;
    auto r = c.ReadResponse(row.head, &why);
    ASSERT_TRUE(r) << why;
    ASSERT_EQ(r->HeaderCount("Date"), 1u) << Printable(r->raw);
    const std::string date = *r->Header("Date");
    ASSERT_TRUE(IsImfFixdate(date)) << Printable(date);
    // GMT, not the agent's local zone (5h45m away): a wide window suffices.
    std::tm tm{};
    ASSERT_TRUE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm));
    const long diff = static_cast<long>(timegm(&tm)) - static_cast<long>(time(nullptr));
    EXPECT_LT(std::labs(diff), 600) << "Date " << date << " is not the current GMT time";
  }
}

TEST(OddVersion, VersionIsJsonEscapedInBodyAndRawInBanner) {
  AgentOptions o;
  o.binary = OddVersionBinary();
  std::string err;
  auto agent = Agent::StartOnFreePort(o, &err);
  ASSERT_TRUE(agent) << err;
  const std::string body = HealthyBodyFor(R"(1.0\u003cb\u003e\u0026\"x\")");
  ASSERT_EQ(body, "{\"service\":\"qir-agent\",\"status\":\"ok\",\"version\":"
                  "\"1.0\\u003cb\\u003e\\u0026\\\"x\\\"\"}\n");
  const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                               "Date: <d>\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
  for (Family f : {Family::kV4, Family::kV6}) {
    SCOPED_TRACE(FamilyName(f));
    Conn c = Conn::Connect(f, agent->port(), &err);
    ASSERT_TRUE(c.ok()) << err;
    EXPECT_EQ(Exchange(c, Req("GET", "/healthz")), expected);
  }
  EXPECT_EQ(agent->Stdout(), Banner(std::to_string(agent->port()), "1.0<b>&\"x\""));
  EXPECT_EQ(agent->Stderr(), "");
}

// A host without IPv6: the listener falls back to IPv4 on every address.
TEST(Listener, FallsBackToIpv4WithoutIpv6) {
  AgentOptions o;
  o.extra_env = {kOffsetTz, std::string("LD_PRELOAD=") + QIR_NO_IPV6_SHIM,
                 // AddressSanitizer wants to be first in the library list;
                 // the shim only forwards to libc, so that order does not matter.
                 "ASAN_OPTIONS=verify_asan_link_order=0:abort_on_error=1"};
  std::string err;
  auto agent = Agent::StartOnFreePort(o, &err);
  ASSERT_TRUE(agent) << err;
  Conn v4 = Conn::Connect(Family::kV4, agent->port());
  EXPECT_EQ(Exchange(v4, Req("GET", "/healthz")), Healthy());
  std::string v6err;
  Conn v6 = Conn::Connect(Family::kV6, agent->port(), &v6err, 2s);
  EXPECT_FALSE(v6.ok()) << "an IPv6 connection was accepted, so IPv6 was not taken away";
  EXPECT_EQ(agent->Stderr(), "");
  EXPECT_TRUE(agent->Running());
}

}  // namespace
}  // namespace e2e
