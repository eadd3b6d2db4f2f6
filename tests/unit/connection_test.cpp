#include "http/connection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/response_writer.h"
#include "test_util.h"

namespace {

using http::Connection;

constexpr size_t kNoLimit = SIZE_MAX;
constexpr size_t kBudget = Connection::kMaxDiscardBytes;

// Echoes the method and target, so that answers show which request they are for.
void echoHandler(http::ResponseWriter& w, const http::Request& r) {
  w.header().set("Content-Type", "text/plain");
  std::string body(r.method);
  body.append(" ").append(r.target).append("\n");
  w.write(body);
}

void bigHandler(http::ResponseWriter& w, const http::Request&) { w.write(std::string(3000, 'x')); }

const http::Router& testRouter() {
  static const http::Router router = [] {
    http::Router r;
    r.handleFunc("/healthz", echoHandler);
    r.handleFunc("/big", bigHandler);
    return r;
  }();
  return router;
}

// The echo handler's answer; `connection` is "", "close" or "keep-alive".
std::string echo(std::string_view method, std::string_view target, std::string_view connection = "") {
  const std::string body = std::string(method) + " " + std::string(target) + "\n";
  std::string a = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <d>\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n";
  if (!connection.empty()) a += "Connection: " + std::string(connection) + "\r\n";
  a += "\r\n";
  if (method != "HEAD") a += body;
  return a;
}

std::string errorAnswer(int status, bool head = false) {
  std::string out;
  http::writeErrorAnswer(out, status, head);
  return testutil::normaliseDate(out);
}

const std::string k404 =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: <d>\r\nContent-Length: 19\r\n\r\n"
    "404 page not found\n";

std::string get(std::string_view target, std::string_view fields = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n" + std::string(fields) + "\r\n";
}

std::string post(std::string_view target, std::string_view body, std::string_view fields = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n" + std::string(fields) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

struct Result {
  std::string out;  // Date-normalised
  size_t consumed = 0;
  bool closing = false;
  bool peerMaySend = false;
  bool operator==(const Result&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Result& r) {
  os << "consumed " << r.consumed << (r.closing ? " closing" : "") << (r.peerMaySend ? " peerMaySend" : "")
     << " out (" << r.out.size() << " bytes): ";
  return os << (r.out.size() > 600 ? r.out.substr(0, 600) + "..." : r.out);
}

// Offers each piece once with no output limit, as a reader with a peer that
// reads everything would; stops once a piece is not fully consumed.
Result feed(const std::vector<std::string_view>& pieces) {
  Connection c;
  std::string out;
  Result r;
  for (std::string_view piece : pieces) {
    const size_t n = c.onData(testRouter(), piece, out, kNoLimit);
    EXPECT_LE(n, piece.size());
    r.consumed += n;
    if (n < piece.size()) {
      EXPECT_TRUE(c.closing()) << "input left over without closing";
      break;
    }
  }
  r.out = testutil::normaliseDate(out);
  r.closing = c.closing();
  r.peerMaySend = c.peerMaySend();
  return r;
}

struct ConnCase {
  std::string name;
  std::string input;
  std::string want;
  std::optional<size_t> consumed = std::nullopt;  // bytes onData takes; all of the input when absent
  bool closing = false;
  bool peerMaySend = false;
  bool consumedUnchecked = false;  // where a rejected stream stops is not part of the contract
};

void PrintTo(const ConnCase& c, std::ostream* os) { *os << c.name; }

std::vector<ConnCase> connCases() {
  const std::string budgetBody(kBudget, 'b');
  const std::string overBody(kBudget + 1, 'b');
  const std::string overHead =
      "POST /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kBudget + 1) + "\r\n\r\n";
  const std::string shortBody = post("/healthz", "abc");
  const std::string chunkedHead =
      "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The budget counts content, not chunk framing.
  const std::string exactChunk = "40000\r\n" + std::string(0x40000, 'c') + "\r\n0\r\n\r\n";
  const std::string overChunk = "40001\r\n" + std::string(0x40001, 'c') + "\r\n0\r\n\r\n";
  const std::string expectHead =
      "POST /healthz HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n";
  const std::string closeReq = get("/healthz", "Connection: close\r\n");
  const std::string http10 = "GET /healthz HTTP/1.0\r\n\r\n";
  const std::string badHost = "GET /healthz HTTP/1.1\r\nHost: a b\r\n\r\n";

  return {
      {"single request", get("/healthz"), echo("GET", "/healthz")},
      {"pipelined requests answered in order",
       get("/healthz?n=1") + "HEAD /healthz?n=2 HTTP/1.1\r\nHost: a\r\n\r\n" + post("/healthz?n=3", "abc") +
           get("/nope"),
       echo("GET", "/healthz?n=1") + echo("HEAD", "/healthz?n=2") + echo("POST", "/healthz?n=3") + k404},
      {"leading empty line before a request", "\r\n" + get("/healthz"), echo("GET", "/healthz")},
      {"incomplete request waits", "GET /healthz HTTP/1.1\r\nHost: a\r\n", ""},
      {"incomplete body waits", shortBody.substr(0, shortBody.size() - 1), ""},
      {"percent-encoded path routed decoded", get("/heal%74hz"), echo("GET", "/heal%74hz")},
      {"unclean path redirected", get("//healthz?x=1"),
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /healthz?x=1\r\nDate: <d>\r\nContent-Length: 0\r\n\r\n"},
      {"absolute-form routed by its path", get("http://h/healthz?x=1"), echo("GET", "http://h/healthz?x=1")},
      {"long answer chunked then the next request", get("/big") + get("/healthz"),
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + std::string(3000, 'x') +
           "\r\n0\r\n\r\n" + echo("GET", "/healthz")},
      {"Connection close ends the stream", closeReq + get("/healthz?n=2"), echo("GET", "/healthz", "close"),
       closeReq.size(), true, false},
      {"HTTP/1.0 ends the stream", http10 + get("/healthz?n=2"), echo("GET", "/healthz", "close"),
       http10.size(), true, false},
      {"HTTP/1.0 keep-alive goes on",
       "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get("/healthz?n=2"),
       echo("GET", "/healthz", "keep-alive") + echo("GET", "/healthz?n=2")},
      {"rejected request answered once", badHost + get("/healthz"), errorAnswer(400), std::nullopt, true,
       true, true},
      {"rejection after a valid request", get("/healthz") + badHost + get("/healthz?n=2"),
       echo("GET", "/healthz") + errorAnswer(400), std::nullopt, true, true, true},
      {"rejected HEAD answered without body", "HEAD /healthz HTTP/1.1\r\nHost: a b\r\n\r\n",
       errorAnswer(400, true), std::nullopt, true, true, true},
      {"unsupported version", "GET /healthz HTTP/2.0\r\nHost: a\r\n\r\n", errorAnswer(505), std::nullopt,
       true, true, true},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", errorAnswer(505), std::nullopt, true, true,
       true},
      {"body of exactly the discard budget", post("/healthz", budgetBody) + get("/healthz?n=2"),
       echo("POST", "/healthz") + echo("GET", "/healthz?n=2")},
      {"body one byte over the discard budget", overHead + overBody + get("/healthz?n=2"),
       echo("POST", "/healthz", "close"), overHead.size() + kBudget, true, true},
      {"chunked body within the budget",
       chunkedHead + "3e8;x=y\r\n" + std::string(1000, 'c') + "\r\n0\r\nT: v\r\n\r\n" + get("/healthz?n=2"),
       echo("POST", "/healthz") + echo("GET", "/healthz?n=2")},
      {"chunked body of exactly the budget", chunkedHead + exactChunk + get("/healthz?n=2"),
       echo("POST", "/healthz") + echo("GET", "/healthz?n=2")},
      {"chunked body over the budget", chunkedHead + overChunk + get("/healthz?n=2"),
       echo("POST", "/healthz", "close"), chunkedHead.size() + 7 + kBudget, true, true},
      {"Expect 100-continue without the body answered at once", expectHead,
       echo("POST", "/healthz", "close"), expectHead.size(), true, true},
      {"Expect 100-continue with the body sent anyway", expectHead + "0123456789" + get("/healthz?n=2"),
       echo("POST", "/healthz", "close"), expectHead.size(), true, true},
      {"Expect in HTTP/1.0 ignored",
       "POST /healthz HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi" +
           get("/healthz?n=2"),
       echo("POST", "/healthz", "keep-alive") + echo("GET", "/healthz?n=2")},
      {"Expect on a bodyless request ignored", get("/healthz", "Expect: 100-continue\r\n") + get("/healthz?n=2"),
       echo("GET", "/healthz") + echo("GET", "/healthz?n=2")},
  };
}

class ConnectionCase : public ::testing::TestWithParam<ConnCase> {};

TEST_P(ConnectionCase, SameResultWholeByteByByteAndSplit) {
  const ConnCase& c = GetParam();
  const std::string_view in = c.input;

  const Result whole = feed({in});
  EXPECT_EQ(whole.out, c.want);
  EXPECT_EQ(whole.closing, c.closing);
  EXPECT_EQ(whole.peerMaySend, c.peerMaySend);
  if (!c.consumedUnchecked) {
    EXPECT_EQ(whole.consumed, c.consumed.value_or(in.size()));
  }

  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
  EXPECT_EQ(feed(bytes), whole) << "fed byte by byte";

  if (in.size() > 4096) return;  // every split of the long bodies is too slow
  for (size_t at = 0; at <= in.size(); ++at) {
    const Result split = feed({in.substr(0, at), in.substr(at)});
    if (split != whole) {
      ADD_FAILURE() << "split at " << at << ": " << split;
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionCase, ::testing::ValuesIn(connCases()),
                         [](const auto& info) { return testutil::paramName(info.param.name); });

// A peer that does not read: onData stops between requests once `out` holds
// at least outLimit bytes; offering the rest after the output drained goes on
// where it stopped.
TEST(ConnectionOutLimit, StopsBetweenRequestsAndResumes) {
  const std::vector<std::string> requests = {get("/healthz?n=1"), get("/healthz?n=2"), get("/healthz?n=3")};
  std::string stream;
  for (const auto& r : requests) stream += r;
  // All three answers are this long, Date included.
  const size_t answerSize = echo("GET", "/healthz?n=1").size() - 3 + http::httpDate().size();
  const Result whole = feed({stream});

  struct Row {
    std::string name;
    size_t outLimit;
    std::vector<size_t> answersPerCall;
  } rows[] = {
      {"limit of one byte: one answer per call", 1, {1, 1, 1}},
      {"limit of one answer: one answer per call", answerSize, {1, 1, 1}},
      {"limit just over one answer: two then one", answerSize + 1, {2, 1}},
      {"limit over two answers: all at once", 2 * answerSize + 1, {3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    std::string_view rest = stream;
    std::string all;
    std::vector<size_t> answersPerCall;
    size_t next = 0;  // index of the next request to be answered
    for (int call = 0; call < 10 && !rest.empty(); ++call) {
      std::string out;
      const size_t n = c.onData(testRouter(), rest, out, row.outLimit);
      size_t answers = 0, expectConsumed = 0;
      for (size_t pos = 0; (pos = out.find("HTTP/1.1 ", pos)) != std::string::npos; ++pos) ++answers;
      for (size_t k = next; k < next + answers && k < requests.size(); ++k) expectConsumed += requests[k].size();
      EXPECT_EQ(n, expectConsumed) << "call " << call << " consumes exactly the requests it answered";
      EXPECT_TRUE(c.betweenRequests());
      next += answers;
      answersPerCall.push_back(answers);
      rest.remove_prefix(n);
      all += out;
    }
    EXPECT_EQ(answersPerCall, row.answersPerCall);
    EXPECT_EQ(testutil::normaliseDate(all), whole.out);
    EXPECT_FALSE(c.closing());
  }
}

// The limit is checked only between requests: a request already begun is
// completed (and answered) even when `out` is over the limit.
TEST(ConnectionOutLimit, RequestUnderWayIsCompleted) {
  struct Row {
    std::string name;
    std::string first;   // offered with no limit
    std::string second;  // offered with `out` already over the limit
    size_t wantConsumed;
    std::string wantOut;  // appended by the second call
  };
  const std::string a = get("/healthz?n=1"), b = get("/healthz?n=2");
  const std::string body = post("/healthz?n=1", "abcdef");
  Row rows[] = {
      {"head under way", a.substr(0, 10), a.substr(10) + b, a.size() - 10, echo("GET", "/healthz?n=1")},
      {"body under way", body.substr(0, body.size() - 3), body.substr(body.size() - 3) + b, 3,
       echo("POST", "/healthz?n=1")},
      {"nothing under way", a, b, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    std::string out;
    const size_t n1 = c.onData(testRouter(), row.first, out, kNoLimit);
    EXPECT_EQ(n1, row.first.size());
    std::string over(100, '#');
    const size_t before = over.size();
    EXPECT_EQ(c.onData(testRouter(), row.second, over, 1), row.wantConsumed);
    EXPECT_EQ(testutil::normaliseDate(over.substr(before)), row.wantOut);
    EXPECT_TRUE(c.betweenRequests());
    EXPECT_FALSE(c.closing());
  }
}

// After closing, nothing more is read, whatever is offered.
TEST(ConnectionClosing, LaterInputNotConsumed) {
  struct Row {
    std::string name;
    std::string first;
    bool peerMaySend;
  } rows[] = {
      {"after Connection close", get("/healthz", "Connection: close\r\n"), false},
      {"after a rejection", "GET /healthz HTTP/1.1\r\n\r\n", true},
      {"after an Expect answer",
       "POST /healthz HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    std::string out;
    c.onData(testRouter(), row.first, out, kNoLimit);
    ASSERT_TRUE(c.closing());
    EXPECT_EQ(c.peerMaySend(), row.peerMaySend);
    const std::string answered = out;
    EXPECT_EQ(c.onData(testRouter(), get("/healthz?n=2"), out, kNoLimit), 0u);
    EXPECT_EQ(out, answered);
  }
}

// A peer that sent a 1 MiB target and does not read its answer holds the
// connection, but not the target: once the answer is built, what stays is the
// answer.
TEST(ConnectionMemory, LongTargetNotHeldWhileItsAnswerWaits) {
  const std::string request = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n";
  Connection c;
  std::string out;
  const size_t before = testutil::heapBytesInUse();
  EXPECT_EQ(c.onData(testRouter(), request, out, 1), request.size());
  EXPECT_NE(out.find("404"), std::string::npos);
  EXPECT_FALSE(c.closing());
  EXPECT_LT(testutil::heapBytesInUse(), before + out.capacity() + 4096);
}

}  // namespace
