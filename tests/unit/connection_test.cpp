#include "http/connection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/response_writer.h"
#include "support/case_name.h"
#include "support/connection_cases.h"
#include "support/http_answers.h"
#include "support/test_router.h"
#include "test_util.h"

namespace {

using http::Connection;
using namespace connection_cases;
using test_support::testRouter;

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
  r.out = test_support::normaliseDate(out);
  r.closing = c.closing();
  r.peerMaySend = c.peerMaySend();
  return r;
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
                         [](const auto& info) { return test_support::caseName(info.param.name); });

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
    EXPECT_EQ(test_support::normaliseDate(all), whole.out);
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
    EXPECT_EQ(test_support::normaliseDate(over.substr(before)), row.wantOut);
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
