// Connection persistence, pipelining and request bodies.

#include <gtest/gtest.h>

#include "agent_test.h"

namespace e2e {
namespace {

class Framing : public AgentTest {};

// Builds a chunked body of `total` bytes; the last chunk takes what is left, so the total need not
// be a multiple. chunked(300000, 10000) gives 30 chunks, each headed 2710 in hex, then the closing
// zero chunk with no trailer. `chunk` must not be 0, or the loop would never end.
std::string chunked(size_t total, size_t chunk) {
  std::string out;
  for (size_t sent = 0; sent < total; sent += chunk) {
    size_t n = std::min(chunk, total - sent);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + std::string(n, 'b') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// `staysOpen` picks the second half of the check: the same request again on the same connection,
// or an orderly close with nothing more sent.
struct PersistenceRow {
  const char* name;
  std::string request;
  std::string expected;
  bool staysOpen;
};

TEST_F(Framing, ConnectionHeaderDecidesPersistence) {
  const PersistenceRow rows[] = {
      {"HTTP/1.1 default keeps open", req("GET", "/healthz"), healthy(), true},
      {"HTTP/1.1 Connection: close", req("GET", "/healthz", "Connection: close\r\n"),
       healthy("Connection: close\r\n"), false},
      {"HTTP/1.1 404 with Connection: close", req("GET", "/nope", "Connection: close\r\n"),
       notFound("Connection: close\r\n"), false},
      {"HTTP/1.0 with keep-alive", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       healthy("Connection: keep-alive\r\n"), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Conn c = connect();
    EXPECT_EQ(exchangeOne(c, row.request), row.expected);
    if (row.staysOpen) {
      EXPECT_EQ(exchangeOne(c, row.request), row.expected) << "second request on the connection";
    } else {
      // Bytes left in the connection's buffer after the answer are returned here too, so empty
      // data shows that nothing followed the answer.
      ReadResult r = c.readUntilClose();
      EXPECT_TRUE(r.eof) << "no orderly close; reset=" << r.reset << " timed_out=" << r.timedOut;
      EXPECT_EQ(r.data, "");
    }
  }
}

TEST_F(Framing, Http10WithoutKeepAliveIsAnsweredThenClosed) {
  Conn c = connect();
  std::string got = exchangeOne(c, "GET /healthz HTTP/1.0\r\n\r\n");
  // Whether a Connection: close header is added is left open; nothing else is.
  EXPECT_TRUE(got == healthy() || got == healthy("Connection: close\r\n")) << printable(got);
  ReadResult r = c.readUntilClose();
  EXPECT_TRUE(r.eof) << "reset=" << r.reset << " timed_out=" << r.timedOut;
  EXPECT_EQ(r.data, "");
}

// The HEAD in the middle of each round matters: its answer announces a Content-Length but must
// carry no body. A body sent by mistake would stay in the buffer and spoil the comparison of the
// GET after it.
TEST_F(Framing, SequentialRequestsShareOneConnection) {
  Conn c = connect();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    EXPECT_EQ(exchangeOne(c, req("GET", "/healthz")), healthy());
    EXPECT_EQ(exchangeOne(c, req("HEAD", "/healthz"), true), healthyHead());
    EXPECT_EQ(exchangeOne(c, req("GET", "/nope")), notFound());
  }
}

// The two POST bodies are followed directly by the next request, so discarding one byte too many
// or too few would garble the answer after it.
TEST_F(Framing, PipelinedRequestsAreAnsweredInOrder) {
  struct Step {
    std::string request;
    std::string expected;
    bool head;
  };
  const std::vector<Step> steps = {
      {req("GET", "/healthz"), healthy(), false},
      {req("HEAD", "/healthz"), healthyHead(), true},
      {req("GET", "/nope"), notFound(), false},
      {req("POST", "/healthz", "Content-Length: 5\r\n") + "hello", healthy(), false},
      {req("HEAD", "/nope"), notFoundHead(), true},
      {req("GET", "//healthz?x=1"), moved("/healthz?x=1"), false},
      {req("GET", "/healthz?probe=2"), healthy(), false},
      {req("POST", "/healthz", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n",
       healthy(), false},
      {req("HEAD", "/healthz"), healthyHead(), true},
      {req("GET", "/"), notFound(), false},
  };
  std::string all;
  for (auto& s : steps) all += s.request;
  Conn c = connect();
  // Everything goes out before the first answer is read, so the requests can reach the agent
  // together.
  ASSERT_TRUE(c.sendAll(all));
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("answer " + std::to_string(i));
    EXPECT_EQ(nextAnswer(c, steps[i].head), steps[i].expected);
  }
  EXPECT_EQ(exchangeOne(c, req("GET", "/healthz")), healthy());
}

TEST_F(Framing, IdleConnectionStaysOpen) {
  Conn c = connect();
  EXPECT_TRUE(c.staysOpenFor(2s)) << "closed or sent bytes before any request";
  EXPECT_EQ(exchangeOne(c, req("GET", "/healthz")), healthy());
  EXPECT_TRUE(c.staysOpenFor(2s)) << "closed or sent bytes after an answer";
  EXPECT_EQ(exchangeOne(c, req("GET", "/healthz")), healthy());
}

struct BodyRow {
  const char* name;
  std::string request;
};

// 262144 counts body bytes alone. The last row's 32 chunks of 8192 each add 8 bytes of framing and
// the end adds 5, so 262405 bytes follow the header, and the connection must still be kept.
TEST_F(Framing, RequestBodiesUpTo256KiBAreDiscardedAndConnectionKept) {
  const BodyRow rows[] = {
      {"Content-Length 10",
       req("POST", "/healthz", "Content-Length: 10\r\n") + "0123456789"},
      {"repeated identical Content-Length",
       req("POST", "/healthz", "Content-Length: 5, 5\r\n") + "hello"},
      {"chunked", req("POST", "/healthz", "Transfer-Encoding: chunked\r\n") +
                      "5\r\nhello\r\n0\r\n\r\n"},
      {"chunked with extension and trailer",
       req("POST", "/healthz", "Transfer-Encoding: chunked\r\n") +
           "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"},
      {"Content-Length exactly 262144",
       req("POST", "/healthz", "Content-Length: 262144\r\n") + std::string(262144, 'b')},
      {"chunked exactly 262144", req("POST", "/healthz", "Transfer-Encoding: chunked\r\n") +
                                     chunked(262144, 8192)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Conn c = connect();
    bool sent = false;
    {
      // Sending runs beside the reading, so neither side has to hold the whole body. The block
      // destroys `sender` before `sent` is checked.
      Background sender([&] { sent = c.sendAll(row.request, 20s); });
      EXPECT_EQ(nextAnswer(c), healthy());
    }
    // The whole body must have been taken, and the next request must not be read as part of it.
    EXPECT_TRUE(sent);
    EXPECT_EQ(exchangeOne(c, req("GET", "/healthz")), healthy()) << "connection not kept";
  }
}

// Both rows are 37856 bytes over the limit: one announces its size up front, the other shows it
// only as the chunks arrive.
TEST_F(Framing, BodyOver256KiBGetsAnswerThenClose) {
  const BodyRow rows[] = {
      {"Content-Length 300000",
       req("POST", "/healthz", "Content-Length: 300000\r\n") + std::string(300000, 'b')},
      {"chunked 300000", req("POST", "/healthz", "Transfer-Encoding: chunked\r\n") +
                             chunked(300000, 10000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Conn c = connect();
    // Sending goes on while the answer is read: the answer must not be lost
    // to a reset even though the agent stops reading the body.
    ReadResult r = sendWhileReadingUntilClose(c, row.request, 20s);
    // The comparison covers every byte up to the close, so a second answer made out of unread body
    // bytes would fail it.
    EXPECT_EQ(normaliseDate(r.data), healthy("Connection: close\r\n"));
    EXPECT_TRUE(r.eof) << "no orderly close; reset=" << r.reset << " timed_out=" << r.timedOut;
  }
}

// An interim 100 Continue would stand in front of the final answer in the data and fail the
// comparison. The close is needed as well, because the 1000 announced bytes never come.
TEST_F(Framing, ExpectContinueIsAnsweredAtOnceAndClosed) {
  Conn c = connect();
  ASSERT_TRUE(c.sendAll(
      req("POST", "/healthz", "Expect: 100-continue\r\nContent-Length: 1000\r\n")));
  // The body is never sent: everything up to the close is the final answer.
  ReadResult r = c.readUntilClose();
  EXPECT_EQ(normaliseDate(r.data), healthy("Connection: close\r\n"));
  EXPECT_TRUE(r.eof) << "reset=" << r.reset << " timed_out=" << r.timedOut;
}

}  // namespace
}  // namespace e2e
