#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/parser_cases.h"
#include "support/parser_runner.h"
#include "test_util.h"

namespace {

using http::RequestParser;
using Status = RequestParser::Status;
using namespace parser_cases;

Framed snapshot(const RequestParser& p) {
  return {std::string(p.method()), std::string(p.target()), std::string(p.rawPath()),
          std::string(p.rawQuery()), p.versionMinor(), p.keepAlive(), p.expectsContinue(),
          p.hasBody()};
}

// Feeds the pieces in order (support/parser_runner.h); a broken rule of the
// parser's contract fails the test.
Outcome run(const std::vector<std::string_view>& pieces) {
  return test_support::runParser(pieces, std::nullopt, snapshot,
                                 [](bool ok, const char* rule, std::string_view detail) {
                                   if (!ok) ADD_FAILURE() << rule << ": " << testing::PrintToString(detail);
                                   return ok;
                                 });
}

Outcome runWhole(std::string_view in) { return run({in}); }

Outcome runBytes(std::string_view in) {
  std::vector<std::string_view> pieces;
  for (size_t i = 0; i < in.size(); ++i) pieces.push_back(in.substr(i, 1));
  return run(pieces);
}

class ParserCase : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParserCase, SameOutcomeWholeByteByByteAndSplit) {
  const ParseCase& c = GetParam();
  const Outcome want{c.requests, c.end, c.status};

  EXPECT_EQ(runWhole(c.input), want) << "fed whole";
  EXPECT_EQ(runBytes(c.input), want) << "fed byte by byte";
  const std::string_view in = c.input;
  for (size_t at = 0; at <= in.size(); ++at) {
    const Outcome got = run({in.substr(0, at), in.substr(at)});
    if (got != want) {
      ADD_FAILURE() << "split at " << at << ": got " << got << ", want " << want;
      break;  // one offset is enough to show the fault
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParserCase, ::testing::ValuesIn(parseCases()),
                         [](const auto& info) { return test_support::caseName(info.param.name); });

// Header blocks around RequestParser::kMaxHeaderBytes, built to an exact size.
struct LimitCase {
  std::string name;
  std::string input;
  Outcome want;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

std::vector<LimitCase> limitCases() {
  constexpr size_t kMax = RequestParser::kMaxHeaderBytes;
  std::vector<LimitCase> cases;

  const std::string fieldPrefix = kGet + "X-Pad: ";
  const std::string end = "\r\n\r\n";
  for (size_t extra : {0, 1}) {
    std::string in = fieldPrefix + std::string(kMax - fieldPrefix.size() - end.size() + extra, 'v') + end;
    cases.push_back({extra ? "long field one byte over" : "long field exactly at the limit", in,
                     extra ? Outcome{{}, End::Rejected, 431} : Outcome{{kRoot}, End::Complete, 0}});
  }

  const std::string lineStart = "GET /";
  const std::string lineEnd = " HTTP/1.1\r\nHost: a\r\n\r\n";
  for (size_t extra : {0, 1}) {
    const std::string path = "/" + std::string(kMax - lineStart.size() - lineEnd.size() + extra, 'p');
    std::string in = "GET " + path + lineEnd;
    cases.push_back({extra ? "long target one byte over" : "long target exactly at the limit", in,
                     extra ? Outcome{{}, End::Rejected, 431}
                           : Outcome{{{.target = path, .rawPath = path}}, End::Complete, 0}});
  }

  // The limit reached inside the target: the target is too long (414); a
  // target that ends at the limit leaves the version past it (431).
  for (size_t extra : {0, 1}) {
    const std::string path = "/" + std::string(kMax - lineStart.size() - 1 + extra, 'p');
    cases.push_back({extra ? "target past the limit" : "target ending at the limit", "GET " + path + lineEnd,
                     Outcome{{}, End::Rejected, extra ? 414 : 431}});
  }

  std::string many = kGet;
  while (many.size() <= kMax) many += "X: y\r\n";
  cases.push_back({"many short fields over the limit", many + "\r\n", {{}, End::Rejected, 431}});

  // The limit is per request: two requests each just under it pass.
  std::string half = fieldPrefix + std::string(kMax - fieldPrefix.size() - end.size(), 'v') + end;
  cases.push_back({"two requests each at the limit", half + half, {{kRoot, kRoot}, End::Complete, 0}});

  // A chunked body's framing (size lines, extensions, CRLFs, trailers) has an
  // allowance of its own, so that reading a body always ends.
  constexpr size_t kFraming = RequestParser::kMaxChunkFramingBytes;
  const std::string trailerEnd = "0\r\n";  // 3 bytes of framing, then the trailer section
  for (size_t extra : {0, 1}) {
    // "1\r\na\r\n" is 5 bytes of framing; the trailer field fills the rest.
    const std::string trailer = "X: " + std::string(kFraming - 5 - 3 - 2 - 5 + extra, 't') + "\r\n";
    cases.push_back({extra ? "chunk framing one byte over its allowance" : "chunk framing exactly at its allowance",
                     kChunked + "1\r\na\r\n" + trailerEnd + trailer + "\r\n",
                     extra ? Outcome{{kPostBody}, End::BodyLimited, 0} : Outcome{{kPostBody}, End::Complete, 0}});
  }
  std::string extensions = kChunked;
  while (extensions.size() < kChunked.size() + kFraming) extensions += "1;" + std::string(4000, 'e') + "\r\na\r\n";
  cases.push_back({"one-byte chunks with long extensions past the allowance", extensions + "0\r\n\r\n",
                   {{kPostBody}, End::BodyLimited, 0}});
  // Leading zeros are bounded by the framing allowance, not by a digit count.
  cases.push_back({"chunk size of 64 KiB zeros", kChunked + std::string(kFraming, '0') + "1\r\na\r\n0\r\n\r\n",
                   {{kPostBody}, End::BodyLimited, 0}});
  cases.push_back({"chunk size of 60 KiB zeros", kChunked + std::string(60 * 1024, '0') + "1\r\na\r\n0\r\n\r\n",
                   {{kPostBody}, End::Complete, 0}});
  return cases;
}

class ParserLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ParserLimit, SameOutcomeWholeByteByByteAndSplit) {
  const LimitCase& c = GetParam();
  const std::string_view in = c.input;
  EXPECT_EQ(runWhole(in), c.want) << "fed whole";
  EXPECT_EQ(runBytes(in), c.want) << "fed byte by byte";
  const size_t limit = RequestParser::kMaxHeaderBytes;
  for (size_t at : {size_t{1}, size_t{20}, in.size() / 2, limit - 3, limit - 1, limit, limit + 1,
                    in.size() - 1}) {
    if (at > in.size()) continue;
    SCOPED_TRACE("split at " + std::to_string(at));
    EXPECT_EQ(run({in.substr(0, at), in.substr(at)}), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParserLimit, ::testing::ValuesIn(limitCases()),
                         [](const auto& info) { return test_support::caseName(info.param.name); });

// The method is known as soon as the request line is read, so that the error
// answer to a HEAD request whose head is rejected can leave out its body.
TEST(ParserHeadMethod, KnownFromTheRequestLine) {
  struct Row {
    std::string name;
    std::string input;
    bool head;
  } rows[] = {
      {"HEAD accepted", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"HEAD with a rejected field", "HEAD / HTTP/1.1\r\nHost: a b\r\n\r\n", true},
      {"HEAD with a rejected version", "HEAD / HTTP/2.0\r\n", true},
      {"GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"lower-case head is another method", "head / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"HEADER is another method", "HEADER / HTTP/1.1\r\nHost: a\r\n\r\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RequestParser p;
    p.parse(row.input);
    EXPECT_EQ(p.isHeadMethod(), row.head);
  }
}

// A HEAD request followed by a GET: the flag belongs to each request.
TEST(ParserHeadMethod, ResetForTheNextRequest) {
  RequestParser p;
  const std::string in = "HEAD / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string_view rest = in;
  std::vector<bool> heads;
  for (int guard = 0; guard < 10 && !rest.empty(); ++guard) {
    const auto r = p.parse(rest);
    rest.remove_prefix(r.consumed);
    if (r.status == Status::Head) {
      heads.push_back(p.isHeadMethod());
      EXPECT_EQ(p.parse(rest).status, Status::Done);
    }
  }
  EXPECT_EQ(heads, (std::vector<bool>{true, false}));
}

using testutil::heapBytesInUse;

// A request line of 1 MiB is not kept once it is no longer needed: a held
// idle connection costs little whatever its last request was.
TEST(ParserMemory, LongRequestLineGivenBack) {
  const std::string longLine = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n";
  constexpr size_t kSlack = 4096;
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "given back once answered" : "given back when the next request starts");
    RequestParser p;
    const size_t before = heapBytesInUse();
    std::string_view rest = longLine;
    RequestParser::Result r = p.parse(rest);
    ASSERT_EQ(r.status, Status::Head);
    rest.remove_prefix(r.consumed);
    ASSERT_EQ(p.parse(rest).status, Status::Done);
    EXPECT_GT(heapBytesInUse(), before + (1 << 20)) << "the line is held while it is needed";
    if (answered) {
      p.answered();
    } else {
      ASSERT_EQ(p.parse("GET / HTTP/1.1\r\n").status, Status::NeedMore);
    }
    EXPECT_LT(heapBytesInUse(), before + kSlack);
  }
}

// An idle connection holds no request line, however long its last one was:
// answered() gives the line's memory back (the figures behind it: an idle
// connection cost 145 B, 208 B after "GET /healthz?probe=1", 288 B after a
// 110-byte target). The accessors hold until answered().
TEST(ParserMemory, RequestLineGivenBackOnceAnswered) {
  const struct {
    const char* name;
    std::string target;
  } cases[] = {
      {"the health check", "/healthz"},
      {"a query", "/healthz?probe=1"},
      {"a 110-byte target", "/" + std::string(109, 'b')},
      {"a target past the string's inline room", "/" + std::string(128, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = "GET " + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n";
    RequestParser p;
    const size_t before = heapBytesInUse();
    for (int k = 0; k < 3; ++k) {
      std::string_view rest = request;
      RequestParser::Result r = p.parse(rest);
      ASSERT_EQ(r.status, Status::Head);
      rest.remove_prefix(r.consumed);
      ASSERT_EQ(p.parse(rest).status, Status::Done);
      EXPECT_EQ(p.target(), c.target);
      p.answered();
      EXPECT_EQ(heapBytesInUse(), before) << "request " << k;
      EXPECT_EQ(p.heldBytes(), std::string().capacity());
    }
  }
}

}  // namespace
