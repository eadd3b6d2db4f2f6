// Malformed or unsupported requests: one error answer, then close.

#include <gtest/gtest.h>

#include "agent_test.h"

namespace e2e {
namespace {

class Rejection : public AgentTest {};

struct RejectRow {
  const char* name;
  std::string request;
  std::string answer;  // Date normalized
};

std::string Post(std::string_view headers, std::string_view body) {
  return "POST /healthz HTTP/1.1\r\nHost: a\r\n" + std::string(headers) + "\r\n" +
         std::string(body);
}

std::string ChunkedPost(std::string_view body) {
  return Post("Transfer-Encoding: chunked\r\n", body);
}

std::string NotImplemented() { return ErrorAnswer(501); }

std::vector<RejectRow> Rows() {
  using namespace std::string_literals;
  return {
      // Host
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", ErrorAnswer(400)},
      {"two Host fields", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", ErrorAnswer(400)},
      {"two identical Host fields", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", ErrorAnswer(400)},
      {"absolute-form without Host", "GET http://example/healthz HTTP/1.1\r\n\r\n", ErrorAnswer(400)},
      {"Host with two ports", "GET /healthz HTTP/1.1\r\nHost: a:80:90\r\n\r\n", ErrorAnswer(400)},
      {"Host with an unclosed IPv6 literal", "GET /healthz HTTP/1.1\r\nHost: [::1\r\n\r\n", ErrorAnswer(400)},
      // Field syntax
      {"space before colon in Host", "GET /healthz HTTP/1.1\r\nHost : a\r\n\r\n", ErrorAnswer(400)},
      {"space before colon", Req("GET", "/healthz", "X-Probe : 1\r\n"), ErrorAnswer(400)},
      {"tab before colon", Req("GET", "/healthz", "X-Probe\t: 1\r\n"), ErrorAnswer(400)},
      {"obs-fold with SP", Req("GET", "/healthz", "X-Probe: 1\r\n 2\r\n"), ErrorAnswer(400)},
      {"obs-fold with HTAB", Req("GET", "/healthz", "X-Probe: 1\r\n\t2\r\n"), ErrorAnswer(400)},
      {"bare CR in a field value", Req("GET", "/healthz", "X-Probe: 1\r2\r\n"), ErrorAnswer(400)},
      {"bare CR ending the request line", "GET /healthz HTTP/1.1\rHost: a\r\n\r\n", ErrorAnswer(400)},
      {"bare LF line ends", "GET /healthz HTTP/1.1\nHost: a\n\n", ErrorAnswer(400)},
      {"bare LF ending one field", "GET /healthz HTTP/1.1\r\nHost: a\nX-Probe: 1\r\n\r\n", ErrorAnswer(400)},
      {"control char in a field value", Req("GET", "/healthz", "X-Probe: a\x01z\r\n"), ErrorAnswer(400)},
      {"NUL in a field value", Req("GET", "/healthz", "X-Probe: a\0z\r\n"s), ErrorAnswer(400)},
      // Content-Length
      {"Content-Length with plus sign", Post("Content-Length: +5\r\n", "hello"), ErrorAnswer(400)},
      {"Content-Length negative", Post("Content-Length: -5\r\n", "hello"), ErrorAnswer(400)},
      {"Content-Length hex", Post("Content-Length: 0x10\r\n", "0123456789abcdef"), ErrorAnswer(400)},
      {"Content-Length non-digits", Post("Content-Length: abc\r\n", "hello"), ErrorAnswer(400)},
      {"Content-Length trailing junk", Post("Content-Length: 5a\r\n", "hello"), ErrorAnswer(400)},
      {"Content-Length differing in one field", Post("Content-Length: 5, 6\r\n", "hello!"), ErrorAnswer(400)},
      {"Content-Length differing in two fields",
       Post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"), ErrorAnswer(400)},
      // Transfer-Encoding
      {"Transfer-Encoding with Content-Length",
       Post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       ErrorAnswer(400)},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /healthz HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       ErrorAnswer(400)},
      {"Transfer-Encoding gzip", Post("Transfer-Encoding: gzip\r\n", "hello"), ErrorAnswer(400)},
      {"Transfer-Encoding gzip then chunked",
       Post("Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), NotImplemented()},
      {"Transfer-Encoding foo then chunked",
       Post("Transfer-Encoding: foo, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), NotImplemented()},
      {"Transfer-Encoding deflate,chunked",
       Post("Transfer-Encoding: deflate,chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), NotImplemented()},
      {"Transfer-Encoding gzip with a parameter then chunked",
       Post("Transfer-Encoding: gzip;x=1, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), NotImplemented()},
      {"Transfer-Encoding parameter without a value",
       Post("Transfer-Encoding: gzip;x, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), ErrorAnswer(400)},
      {"Transfer-Encoding not ending in chunked",
       Post("Transfer-Encoding: chunked, gzip\r\n", "5\r\nhello\r\n0\r\n\r\n"), ErrorAnswer(400)},
      // Chunked framing
      {"chunk size -1", ChunkedPost("-1\r\nhello\r\n0\r\n\r\n"), ErrorAnswer(400)},
      {"chunk size 0x5", ChunkedPost("0x5\r\nhello\r\n0\r\n\r\n"), ErrorAnswer(400)},
      {"chunk size with leading space", ChunkedPost(" 5\r\nhello\r\n0\r\n\r\n"), ErrorAnswer(400)},
      {"chunk size zz", ChunkedPost("zz\r\nhello\r\n0\r\n\r\n"), ErrorAnswer(400)},
      {"missing CRLF after chunk data", ChunkedPost("5\r\nhelloXX0\r\n\r\n"), ErrorAnswer(400)},
      // Request line and target
      {"control char in target", Req("GET", "/heal\x01thz"), ErrorAnswer(400)},
      {"invalid escape %zz", Req("GET", "/%zz"), ErrorAnswer(400)},
      {"truncated escape", Req("GET", "/healthz%4"), ErrorAnswer(400)},
      {"asterisk target with GET", Req("GET", "*"), ErrorAnswer(400)},
      {"asterisk target with POST", Req("POST", "*", "Content-Length: 0\r\n"), ErrorAnswer(400)},
      {"CONNECT authority-form", Req("CONNECT", "example.com:443"), NotImplemented()},
      {"CONNECT to an IPv6 literal", Req("CONNECT", "[::1]:8082"), NotImplemented()},
      {"authority-form with GET", Req("GET", "example.com:443"), ErrorAnswer(400)},
      {"disallowed byte in an absolute-form host", Req("GET", "http://a|b/healthz"), ErrorAnswer(400)},
      {"bad escape in the path beside a disallowed byte", Req("GET", "/healthz|%zz"), ErrorAnswer(400)},
      {"request line without version", "GET /healthz\r\nHost: a\r\n\r\n", ErrorAnswer(400)},
      {"request line with double space", "GET  /healthz HTTP/1.1\r\nHost: a\r\n\r\n", ErrorAnswer(400)},
      {"lower-case request line", "get /healthz http/1.1\r\nHost: a\r\n\r\n", ErrorAnswer(400)},
      // Versions
      {"HTTP/2.0", Req("GET", "/healthz", "", "HTTP/2.0"), ErrorAnswer(505)},
      {"HTTP/3.0", Req("GET", "/healthz", "", "HTTP/3.0"), ErrorAnswer(505)},
      {"HTTP/0.9", Req("GET", "/healthz", "", "HTTP/0.9"), ErrorAnswer(505)},
  };
}

TEST_F(Rejection, MalformedRequestsGetOneErrorAnswerThenClose) {
  // Pipelined after each bad request; it must never be answered.
  const std::string follow_up = Req("GET", "/healthz");
  for (const auto& row : Rows()) {
    SCOPED_TRACE(std::string(row.name) + ": " + Printable(row.request));
    Conn c = Connect();
    ASSERT_TRUE(c.SendAll(row.request + follow_up));
    ReadResult r = c.ReadUntilClose();
    EXPECT_EQ(NormalizeDate(r.data), row.answer);
    EXPECT_TRUE(r.eof || r.reset) << "not closed within " << kIoTimeout.count() << " ms";
  }
}

TEST_F(Rejection, Http2PrefaceGetsHttp11ErrorAndClose) {
  Conn c = Connect();
  ASSERT_TRUE(c.SendAll("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  ReadResult r = c.ReadUntilClose();
  const std::string got = NormalizeDate(r.data);
  EXPECT_TRUE(got == ErrorAnswer(400) || got == ErrorAnswer(505)) << Printable(got);
  EXPECT_TRUE(r.eof || r.reset) << "not closed within " << kIoTimeout.count() << " ms";
}

struct HeaderSizeRow {
  const char* name;
  size_t block_size;      // total bytes of the header block, final CRLF included
  bool rejected;
};

TEST_F(Rejection, HeaderBlockOver1MiBPlus4KiBGets431) {
  const HeaderSizeRow rows[] = {
      {"1,000,000-byte header block", 1000000, false},
      {"1,100,000-byte header value", 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string start = "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Big: ";
    const size_t value = row.rejected ? 1100000 : row.block_size - start.size() - 4;
    const std::string request = start + std::string(value, 'v') + "\r\n\r\n";
    if (!row.rejected) {
      ASSERT_EQ(request.size(), row.block_size);
    }
    Conn c = Connect();
    Background sender([&] { c.SendAll(request, 20s); });
    if (row.rejected) {
      ReadResult r = c.ReadUntilClose(20s);
      sender.Join();
      EXPECT_EQ(NormalizeDate(r.data), ErrorAnswer(431));
      EXPECT_TRUE(r.eof || r.reset) << "not closed";
    } else {
      EXPECT_EQ(NextAnswer(c), Healthy());
      sender.Join();
      EXPECT_EQ(Exchange(c, Req("GET", "/healthz")), Healthy());
    }
  }
}

// A target that alone runs past the header limit is too long a URI: 414; a
// header block that does is 431 (above).
TEST_F(Rejection, TargetPastTheHeaderLimitGets414) {
  const std::string request = "GET /" + std::string(1100000, 't') + " HTTP/1.1\r\nHost: a\r\n\r\n";
  Conn c = Connect();
  Background sender([&] { c.SendAll(request, 20s); });
  ReadResult r = c.ReadUntilClose(20s);
  sender.Join();
  EXPECT_EQ(NormalizeDate(r.data), ErrorAnswer(414));
  EXPECT_TRUE(r.eof || r.reset) << "not closed";
}

// Chunk framing is bounded like chunk content: a peer sending framing without
// end gets its answer and the close while it is still sending, instead of
// being read for ever. The streams here are far longer than the bound.
TEST_F(Rejection, EndlessChunkFramingIsAnsweredAndClosed) {
  const std::string head = "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string extensions;
  while (extensions.size() < (8u << 20)) extensions += "1;x=" + std::string(4000, 'e') + "\r\nb\r\n";
  const struct {
    const char* name;
    std::string request;
    std::string answer;
  } rows[] = {
      // Leading zeros are valid, but they are framing: past the allowance,
      // answered as a body too long to read.
      {"chunk-size of 8 MiB of zeros", head + std::string(8u << 20, '0'), Healthy("Connection: close\r\n")},
      // Valid framing, but far more of it than content: answered as a body
      // too long to read.
      {"one-byte chunks with 4000-byte extensions", head + extensions, Healthy("Connection: close\r\n")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Conn c = Connect();
    ReadResult r = SendWhileReadingUntilClose(c, row.request, 20s);
    EXPECT_EQ(NormalizeDate(r.data), row.answer);
    EXPECT_TRUE(r.eof || r.reset) << "not closed; timed_out=" << r.timed_out;
  }
}

}  // namespace
}  // namespace e2e
