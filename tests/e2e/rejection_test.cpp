// Malformed or unsupported requests: one error answer, then close.

#include <gtest/gtest.h>

#include "agent_test.h"

namespace e2e {
namespace {

// Writes raw request bytes to the agent and compares everything that comes back, up to the close,
// with one expected answer. Most cases are table rows pairing a request with its answer, and small
// builders assemble requests so that a single defect stands out. The oversized cases send from a
// second thread while the test thread reads, because the agent may answer and close before the
// upload is finished. Not every row expects an error: a large but permitted header block must
// leave the connection usable, and endless chunk framing gets a normal answer that announces the
// close.
class Rejection : public AgentTest {};

// The request is sent exactly as stored, and the answer is matched in full, status line and
// headers included, so an additional or missing byte fails the row.
struct RejectRow {
  const char* name;
  // Kept as std::string because its length is explicit: one row carries a NUL byte, which would
  // end a C string early.
  std::string request;
  std::string answer;  // Date normalized
};

// Each header passed in must bring its own CRLF; only the blank line is added here. No length is
// computed, so headers and body can contradict each other on purpose. For example,
// "Content-Length: +5\r\n" with "hello" gives the request line, "Host: a", that field, an empty
// line and the five body bytes.
std::string post(std::string_view headers, std::string_view body) {
  return "POST /healthz HTTP/1.1\r\nHost: a\r\n" + std::string(headers) + "\r\n" +
         std::string(body);
}

// The body must already be chunk-framed. Nothing is encoded here, which is how a size such as "zz"
// or a missing CRLF reaches the agent unchanged.
std::string chunkedPost(std::string_view body) {
  return post("Transfer-Encoding: chunked\r\n", body);
}

// Expected where the syntax is valid but the feature is not offered: another coding ahead of a
// final chunked, or CONNECT with a host and port. The same features written wrongly, such as
// "gzip;x, chunked" or CONNECT to "/healthz", expect 400 instead.
std::string notImplemented() { return errorAnswer(501); }

// The NUL row needs the s suffix from the using directive, since a plain literal would be cut at
// the NUL. In the control-character rows the letter after \x01 must not be a hex digit, or the
// compiler would read it as part of the escape.
std::vector<RejectRow> rejectRows() {
  using namespace std::string_literals;
  // Bodies are chosen to leave one cause for the rejection. "Content-Length: 5, 6" comes with the
  // six bytes "hello!", enough for either length, so only the disagreement is at fault.
  return {
      // Host
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", errorAnswer(400)},
      {"two Host fields", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", errorAnswer(400)},
      {"two identical Host fields", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", errorAnswer(400)},
      {"absolute-form without Host", "GET http://example/healthz HTTP/1.1\r\n\r\n", errorAnswer(400)},
      {"Host with two ports", "GET /healthz HTTP/1.1\r\nHost: a:80:90\r\n\r\n", errorAnswer(400)},
      {"Host with an unclosed IPv6 literal", "GET /healthz HTTP/1.1\r\nHost: [::1\r\n\r\n", errorAnswer(400)},
      // Field syntax
      {"space before colon in Host", "GET /healthz HTTP/1.1\r\nHost : a\r\n\r\n", errorAnswer(400)},
      {"space before colon", req("GET", "/healthz", "X-Probe : 1\r\n"), errorAnswer(400)},
      {"tab before colon", req("GET", "/healthz", "X-Probe\t: 1\r\n"), errorAnswer(400)},
      {"obs-fold with SP", req("GET", "/healthz", "X-Probe: 1\r\n 2\r\n"), errorAnswer(400)},
      {"obs-fold with HTAB", req("GET", "/healthz", "X-Probe: 1\r\n\t2\r\n"), errorAnswer(400)},
      {"bare CR in a field value", req("GET", "/healthz", "X-Probe: 1\r2\r\n"), errorAnswer(400)},
      {"bare CR ending the request line", "GET /healthz HTTP/1.1\rHost: a\r\n\r\n", errorAnswer(400)},
      {"bare LF line ends", "GET /healthz HTTP/1.1\nHost: a\n\n", errorAnswer(400)},
      {"bare LF ending one field", "GET /healthz HTTP/1.1\r\nHost: a\nX-Probe: 1\r\n\r\n", errorAnswer(400)},
      {"control char in a field value", req("GET", "/healthz", "X-Probe: a\x01z\r\n"), errorAnswer(400)},
      {"NUL in a field value", req("GET", "/healthz", "X-Probe: a\0z\r\n"s), errorAnswer(400)},
      // Content-Length
      {"Content-Length with plus sign", post("Content-Length: +5\r\n", "hello"), errorAnswer(400)},
      {"Content-Length negative", post("Content-Length: -5\r\n", "hello"), errorAnswer(400)},
      {"Content-Length hex", post("Content-Length: 0x10\r\n", "0123456789abcdef"), errorAnswer(400)},
      {"Content-Length non-digits", post("Content-Length: abc\r\n", "hello"), errorAnswer(400)},
      {"Content-Length trailing junk", post("Content-Length: 5a\r\n", "hello"), errorAnswer(400)},
      {"Content-Length differing in one field", post("Content-Length: 5, 6\r\n", "hello!"), errorAnswer(400)},
      {"Content-Length differing in two fields",
       post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"), errorAnswer(400)},
      // Transfer-Encoding
      {"Transfer-Encoding with Content-Length",
       post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       errorAnswer(400)},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /healthz HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       errorAnswer(400)},
      {"Transfer-Encoding gzip", post("Transfer-Encoding: gzip\r\n", "hello"), errorAnswer(400)},
      {"Transfer-Encoding gzip then chunked",
       post("Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), notImplemented()},
      {"Transfer-Encoding foo then chunked",
       post("Transfer-Encoding: foo, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), notImplemented()},
      {"Transfer-Encoding deflate,chunked",
       post("Transfer-Encoding: deflate,chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), notImplemented()},
      {"Transfer-Encoding gzip with a parameter then chunked",
       post("Transfer-Encoding: gzip;x=1, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), notImplemented()},
      {"Transfer-Encoding parameter without a value",
       post("Transfer-Encoding: gzip;x, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), errorAnswer(400)},
      {"Transfer-Encoding not ending in chunked",
       post("Transfer-Encoding: chunked, gzip\r\n", "5\r\nhello\r\n0\r\n\r\n"), errorAnswer(400)},
      // Chunked framing
      {"chunk size -1", chunkedPost("-1\r\nhello\r\n0\r\n\r\n"), errorAnswer(400)},
      {"chunk size 0x5", chunkedPost("0x5\r\nhello\r\n0\r\n\r\n"), errorAnswer(400)},
      {"chunk size with leading space", chunkedPost(" 5\r\nhello\r\n0\r\n\r\n"), errorAnswer(400)},
      {"chunk size zz", chunkedPost("zz\r\nhello\r\n0\r\n\r\n"), errorAnswer(400)},
      {"missing CRLF after chunk data", chunkedPost("5\r\nhelloXX0\r\n\r\n"), errorAnswer(400)},
      // Request line and target
      {"control char in target", req("GET", "/heal\x01thz"), errorAnswer(400)},
      {"invalid escape %zz", req("GET", "/%zz"), errorAnswer(400)},
      {"truncated escape", req("GET", "/healthz%4"), errorAnswer(400)},
      {"asterisk target with GET", req("GET", "*"), errorAnswer(400)},
      {"asterisk target with POST", req("POST", "*", "Content-Length: 0\r\n"), errorAnswer(400)},
      {"CONNECT authority-form", req("CONNECT", "example.com:443"), notImplemented()},
      {"CONNECT to an IPv6 literal", req("CONNECT", "[::1]:8082"), notImplemented()},
      {"CONNECT to an origin-form target", req("CONNECT", "/healthz"), errorAnswer(400)},
      {"CONNECT to an absolute-form target", req("CONNECT", "http://a/healthz"), errorAnswer(400)},
      {"authority-form with GET", req("GET", "example.com:443"), errorAnswer(400)},
      {"disallowed byte in an absolute-form host", req("GET", "http://a|b/healthz"), errorAnswer(400)},
      {"bad escape in the path beside a disallowed byte", req("GET", "/healthz|%zz"), errorAnswer(400)},
      {"request line without version", "GET /healthz\r\nHost: a\r\n\r\n", errorAnswer(400)},
      {"request line with double space", "GET  /healthz HTTP/1.1\r\nHost: a\r\n\r\n", errorAnswer(400)},
      {"lower-case request line", "get /healthz http/1.1\r\nHost: a\r\n\r\n", errorAnswer(400)},
      // Versions
      {"HTTP/2.0", req("GET", "/healthz", "", "HTTP/2.0"), errorAnswer(505)},
      {"HTTP/3.0", req("GET", "/healthz", "", "HTTP/3.0"), errorAnswer(505)},
      {"HTTP/0.9", req("GET", "/healthz", "", "HTTP/0.9"), errorAnswer(505)},
  };
}

TEST_F(Rejection, MalformedRequestsGetOneErrorAnswerThenClose) {
  // Pipelined after each bad request; it must never be answered.
  const std::string followUp = req("GET", "/healthz");
  for (const auto& row : rejectRows()) {
    // Names the row and shows its bytes in every failure below, as all rows share these checks.
    SCOPED_TRACE(std::string(row.name) + ": " + printable(row.request));
    // A fresh connection for each row, because the agent is expected to close the previous one.
    Conn c = connect();
    ASSERT_TRUE(c.sendAll(row.request + followUp));
    ReadResult r = c.readUntilClose();
    // An answer to the pipelined follow-up would be appended to r.data and break this equality, so
    // it also proves there was just one answer.
    EXPECT_EQ(normaliseDate(r.data), row.answer);
    // A reset counts as closed too: TCP may send one when a socket is closed with input still
    // unread, and the follow-up can be such input.
    EXPECT_TRUE(r.eof || r.reset) << "not closed within " << kIoTimeout.count() << " ms";
  }
}

// The HTTP/2 preface reads as a request line with version HTTP/2.0, so it may be refused as
// malformed or as an unsupported version; both statuses pass.
TEST_F(Rejection, Http2PrefaceGetsHttp11ErrorAndClose) {
  Conn c = connect();
  ASSERT_TRUE(c.sendAll("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  ReadResult r = c.readUntilClose();
  const std::string got = normaliseDate(r.data);
  EXPECT_TRUE(got == errorAnswer(400) || got == errorAnswer(505)) << printable(got);
  EXPECT_TRUE(r.eof || r.reset) << "not closed within " << kIoTimeout.count() << " ms";
}

struct HeaderSizeRow {
  const char* name;
  // Used only when the row is not rejected; the oversized row leaves it 0 and gets a fixed value
  // length instead.
  size_t blockSize;  // total bytes of the header block, final CRLF included
  bool rejected;
};

// The limit in the test name is 1,052,672 bytes; the two rows fall on either side of it.
TEST_F(Rejection, HeaderBlockOver1MiBPlus4KiBGets431) {
  const HeaderSizeRow rows[] = {
      {"1,000,000-byte header block", 1000000, false},
      {"1,100,000-byte header value", 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string start = "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Big: ";
    // The block counts the request line too. Here start is 39 bytes and the closing CRLF CRLF is
    // 4, so 1,000,000 leaves a value of 999,957 bytes.
    const size_t value = row.rejected ? 1100000 : row.blockSize - start.size() - 4;
    const std::string request = start + std::string(value, 'v') + "\r\n\r\n";
    if (!row.rejected) {
      ASSERT_EQ(request.size(), row.blockSize);
    }
    Conn c = connect();
    // Sending in the background lets this thread read meanwhile. The result of sendAll is ignored,
    // since the agent may close before taking everything. The lambda holds c and request by
    // reference, so both are declared before the sender and outlive it.
    Background sender([&] { c.sendAll(request, 20s); });
    if (row.rejected) {
      ReadResult r = c.readUntilClose(20s);
      sender.join();
      EXPECT_EQ(normaliseDate(r.data), errorAnswer(431));
      EXPECT_TRUE(r.eof || r.reset) << "not closed";
    } else {
      EXPECT_EQ(nextAnswer(c), healthy());
      // Joined before the connection is used again, so that two threads never write to it at once.
      sender.join();
      // A second exchange on the same connection shows that the large block was consumed exactly
      // and the connection kept open.
      EXPECT_EQ(exchangeOne(c, req("GET", "/healthz")), healthy());
    }
  }
}

// A target that alone runs past the header limit is too long a URI: 414; a
// header block that does is 431 (above).
TEST_F(Rejection, TargetPastTheHeaderLimitGets414) {
  // As many filler bytes as in the 431 row, but placed in the target, so the differing status
  // depends on where the excess lies.
  const std::string request = "GET /" + std::string(1100000, 't') + " HTTP/1.1\r\nHost: a\r\n\r\n";
  Conn c = connect();
  Background sender([&] { c.sendAll(request, 20s); });
  ReadResult r = c.readUntilClose(20s);
  sender.join();
  EXPECT_EQ(normaliseDate(r.data), errorAnswer(414));
  EXPECT_TRUE(r.eof || r.reset) << "not closed";
}

// Chunk framing is bounded like chunk content: a peer sending framing without
// end gets its answer and the close while it is still sending, instead of
// being read for ever. The streams here are far longer than the bound.
TEST_F(Rejection, EndlessChunkFramingIsAnsweredAndClosed) {
  const std::string head = "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each round adds 4,009 bytes of which one is content, so passing 8 MiB takes 2,093 rounds and
  // carries just 2,093 content bytes. No zero-size chunk follows, so the body never ends by
  // itself.
  std::string extensions;
  while (extensions.size() < (8u << 20)) extensions += "1;x=" + std::string(4000, 'e') + "\r\nb\r\n";
  const struct {
    const char* name;
    std::string request;
    std::string answer;
  } rows[] = {
      // Leading zeros are valid, but they are framing: past the allowance,
      // answered as a body too long to read.
      {"chunk-size of 8 MiB of zeros", head + std::string(8u << 20, '0'), healthy("Connection: close\r\n")},
      // Valid framing, but far more of it than content: answered as a body
      // too long to read.
      {"one-byte chunks with 4000-byte extensions", head + extensions, healthy("Connection: close\r\n")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Conn c = connect();
    // Reading has to overlap sending here, as the answer and the close are due before the 8 MiB
    // are through.
    ReadResult r = sendWhileReadingUntilClose(c, row.request, 20s);
    EXPECT_EQ(normaliseDate(r.data), row.answer);
    EXPECT_TRUE(r.eof || r.reset) << "not closed; timed_out=" << r.timedOut;
  }
}

}  // namespace
}  // namespace e2e
