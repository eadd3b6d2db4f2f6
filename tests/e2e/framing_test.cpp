// Connection persistence, pipelining and request bodies.

#include <gtest/gtest.h>

#include "agent_test.h"

namespace e2e {
namespace {

class Framing : public AgentTest {};

std::string Chunked(size_t total, size_t chunk) {
  std::string out;
  for (size_t sent = 0; sent < total; sent += chunk) {
    size_t n = std::min(chunk, total - sent);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + std::string(n, 'b') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

struct PersistenceRow {
  const char* name;
  std::string request;
  std::string expected;
  bool stays_open;
};

TEST_F(Framing, ConnectionHeaderDecidesPersistence) {
  const PersistenceRow rows[] = {
      {"HTTP/1.1 default keeps open", Req("GET", "/healthz"), Healthy(), true},
      {"HTTP/1.1 Connection: close", Req("GET", "/healthz", "Connection: close\r\n"),
       Healthy("Connection: close\r\n"), false},
      {"HTTP/1.1 404 with Connection: close", Req("GET", "/nope", "Connection: close\r\n"),
       NotFound("Connection: close\r\n"), false},
      {"HTTP/1.0 with keep-alive", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       Healthy("Connection: keep-alive\r\n"), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Conn c = Connect();
    EXPECT_EQ(Exchange(c, row.request), row.expected);
    if (row.stays_open) {
      EXPECT_EQ(Exchange(c, row.request), row.expected) << "second request on the connection";
    } else {
      ReadResult r = c.ReadUntilClose();
      EXPECT_TRUE(r.eof) << "no orderly close; reset=" << r.reset << " timed_out=" << r.timed_out;
      EXPECT_EQ(r.data, "");
    }
  }
}

TEST_F(Framing, Http10WithoutKeepAliveIsAnsweredThenClosed) {
  Conn c = Connect();
  std::string got = Exchange(c, "GET /healthz HTTP/1.0\r\n\r\n");
  // Whether a Connection: close header is added is left open; nothing else is.
  EXPECT_TRUE(got == Healthy() || got == Healthy("Connection: close\r\n")) << Printable(got);
  ReadResult r = c.ReadUntilClose();
  EXPECT_TRUE(r.eof) << "reset=" << r.reset << " timed_out=" << r.timed_out;
  EXPECT_EQ(r.data, "");
}

TEST_F(Framing, SequentialRequestsShareOneConnection) {
  Conn c = Connect();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    EXPECT_EQ(Exchange(c, Req("GET", "/healthz")), Healthy());
    EXPECT_EQ(Exchange(c, Req("HEAD", "/healthz"), true), HealthyHead());
    EXPECT_EQ(Exchange(c, Req("GET", "/nope")), NotFound());
  }
}

TEST_F(Framing, PipelinedRequestsAreAnsweredInOrder) {
  struct Step {
    std::string request;
    std::string expected;
    bool head;
  };
  const std::vector<Step> steps = {
      {Req("GET", "/healthz"), Healthy(), false},
      {Req("HEAD", "/healthz"), HealthyHead(), true},
      {Req("GET", "/nope"), NotFound(), false},
      {Req("POST", "/healthz", "Content-Length: 5\r\n") + "hello", Healthy(), false},
      {Req("HEAD", "/nope"), NotFoundHead(), true},
      {Req("GET", "//healthz?x=1"), Moved("/healthz?x=1"), false},
      {Req("GET", "/healthz?probe=2"), Healthy(), false},
      {Req("POST", "/healthz", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n",
       Healthy(), false},
      {Req("HEAD", "/healthz"), HealthyHead(), true},
      {Req("GET", "/"), NotFound(), false},
  };
  std::string all;
  for (auto& s : steps) all += s.request;
  Conn c = Connect();
  ASSERT_TRUE(c.SendAll(all));
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("answer " + std::to_string(i));
    EXPECT_EQ(NextAnswer(c, steps[i].head), steps[i].expected);
  }
  EXPECT_EQ(Exchange(c, Req("GET", "/healthz")), Healthy());
}

TEST_F(Framing, IdleConnectionStaysOpen) {
  Conn c = Connect();
  EXPECT_TRUE(c.StaysOpenFor(2s)) << "closed or sent bytes before any request";
  EXPECT_EQ(Exchange(c, Req("GET", "/healthz")), Healthy());
  EXPECT_TRUE(c.StaysOpenFor(2s)) << "closed or sent bytes after an answer";
  EXPECT_EQ(Exchange(c, Req("GET", "/healthz")), Healthy());
}

struct BodyRow {
  const char* name;
  std::string request;
};

TEST_F(Framing, RequestBodiesUpTo256KiBAreDiscardedAndConnectionKept) {
  const BodyRow rows[] = {
      {"Content-Length 10",
       Req("POST", "/healthz", "Content-Length: 10\r\n") + "0123456789"},
      {"repeated identical Content-Length",
       Req("POST", "/healthz", "Content-Length: 5, 5\r\n") + "hello"},
      {"chunked", Req("POST", "/healthz", "Transfer-Encoding: chunked\r\n") +
                      "5\r\nhello\r\n0\r\n\r\n"},
      {"chunked with extension and trailer",
       Req("POST", "/healthz", "Transfer-Encoding: chunked\r\n") +
           "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"},
      {"Content-Length exactly 262144",
       Req("POST", "/healthz", "Content-Length: 262144\r\n") + std::string(262144, 'b')},
      {"chunked exactly 262144", Req("POST", "/healthz", "Transfer-Encoding: chunked\r\n") +
                                     Chunked(262144, 8192)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Conn c = Connect();
    bool sent = false;
    {
      Background sender([&] { sent = c.SendAll(row.request, 20s); });
      EXPECT_EQ(NextAnswer(c), Healthy());
    }
    EXPECT_TRUE(sent);
    EXPECT_EQ(Exchange(c, Req("GET", "/healthz")), Healthy()) << "connection not kept";
  }
}

TEST_F(Framing, BodyOver256KiBGetsAnswerThenClose) {
  const BodyRow rows[] = {
      {"Content-Length 300000",
       Req("POST", "/healthz", "Content-Length: 300000\r\n") + std::string(300000, 'b')},
      {"chunked 300000", Req("POST", "/healthz", "Transfer-Encoding: chunked\r\n") +
                             Chunked(300000, 10000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Conn c = Connect();
    // Sending goes on while the answer is read: the answer must not be lost
    // to a reset even though the agent stops reading the body.
    ReadResult r = SendWhileReadingUntilClose(c, row.request, 20s);
    EXPECT_EQ(NormalizeDate(r.data), Healthy("Connection: close\r\n"));
    EXPECT_TRUE(r.eof) << "no orderly close; reset=" << r.reset << " timed_out=" << r.timed_out;
  }
}

TEST_F(Framing, ExpectContinueIsAnsweredAtOnceAndClosed) {
  Conn c = Connect();
  ASSERT_TRUE(c.SendAll(
      Req("POST", "/healthz", "Expect: 100-continue\r\nContent-Length: 1000\r\n")));
  // The body is never sent: everything up to the close is the final answer.
  ReadResult r = c.ReadUntilClose();
  EXPECT_EQ(NormalizeDate(r.data), Healthy("Connection: close\r\n"));
  EXPECT_TRUE(r.eof) << "reset=" << r.reset << " timed_out=" << r.timed_out;
}

}  // namespace
}  // namespace e2e
