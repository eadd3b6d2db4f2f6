// libFuzzer target: http::RequestParser on arbitrary bytes.
//
// Input: byte 0 = split count (low 4 bits) and "body limit on" (bit 4);
// byte 1 = the body limit (0-255); then two bytes per split point; the rest
// is the stream. The stream is parsed whole, in the chosen pieces and byte by
// byte; the outcome must be the same every time, since a peer decides how
// its bytes are cut into reads, not what they mean.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "http/bytes.h"
#include "http/request_parser.h"
#include "support/parser_runner.h"
#include "target_oracle.h"

namespace {

using http::RequestParser;

struct Framed {
  std::string method, target, rawPath, rawQuery, unencoded;
  int versionMinor;
  bool keepAlive, expectsContinue, hasBody, headMethod;
  bool operator==(const Framed&) const = default;
};

using Outcome = parser_cases::OutcomeOf<Framed>;

Framed snapshot(const RequestParser& p) {
  Framed f{std::string(p.method()), std::string(p.target()), std::string(p.rawPath()),
           std::string(p.rawQuery()), std::string(p.unencodedTarget()), p.versionMinor(),
           p.keepAlive(), p.expectsContinue(), p.hasBody(), p.isHeadMethod()};
  // What reaches a handler must be what the grammar allows.
  FUZZ_CHECK(http::bytes::isToken(f.method), f.method);
  FUZZ_CHECK(f.headMethod == (f.method == "HEAD"), f.method);
  FUZZ_CHECK(!f.target.empty(), f.target);
  for (unsigned char c : f.target) FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '#', f.target);
  if (f.target == "*") {
    FUZZ_CHECK(f.method == "OPTIONS" && f.rawPath == "*", f.target);  // the asterisk form is OPTIONS's alone
  } else {
    FUZZ_CHECK(!f.rawPath.empty() && f.rawPath[0] == '/', f.target);
  }
  // A target that a URI would write otherwise is framed and marked, its
  // path and query handed over as sent; a bad escape in its path is not framed.
  const std::string_view pq = fuzz::pathAndQuery(f.target);
  FUZZ_CHECK(f.unencoded == (fuzz::encodeUri(pq) == pq ? std::string_view() : pq), f.target);
  for (size_t i = 0; i < f.rawPath.size(); ++i) {
    FUZZ_CHECK(f.rawPath[i] != '%' || fuzz::startsEscape(f.rawPath, i), f.target);
  }
  FUZZ_CHECK(f.versionMinor == 0 || f.versionMinor == 1);
  return f;
}

// The stream through the parser (support/parser_runner.h); a broken rule
// aborts, so that libFuzzer keeps the input.
Outcome run(const std::vector<std::string_view>& pieces, bool limited, uint64_t limit) {
  return test_support::runParser(pieces, limited ? std::optional<uint64_t>(limit) : std::nullopt, snapshot,
                                 [](bool ok, const char* rule, std::string_view detail) {
                                   if (!ok) fuzz::fail(rule, detail);
                                   return true;
                                 });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const uint8_t flags = in.byte();
  const uint8_t limit = in.byte();
  std::vector<uint16_t> splits;
  for (int i = 0; i < (flags & 15); ++i) splits.push_back(in.u16());
  const bool limited = (flags & 16) != 0;
  const std::string_view stream = in.rest();

  const Outcome whole = run({stream}, limited, limit);
  const Outcome split = run(fuzz::splitAt(stream, splits), limited, limit);
  FUZZ_CHECK(split == whole, stream);
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));
  FUZZ_CHECK(run(bytes, limited, limit) == whole, stream);
  return 0;
}
