// libFuzzer target: http::RequestParser on arbitrary bytes.
//
// Input: byte 0 = split count (low 4 bits) and "body limit on" (bit 4);
// byte 1 = the body limit (0-255); then two bytes per split point; the rest
// is the stream. The stream is parsed whole, in the chosen pieces and byte by
// byte; the outcome must be the same every time, since a peer decides how
// its bytes are cut into reads, not what they mean.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "http/bytes.h"
#include "http/request_parser.h"
#include "target_oracle.h"

namespace {

using http::RequestParser;
using Status = RequestParser::Status;

struct Framed {
  std::string method, target, rawPath, rawQuery, unencoded;
  int versionMinor;
  bool keepAlive, expectsContinue, hasBody, headMethod;
  bool operator==(const Framed&) const = default;
};

enum class End { Complete, Incomplete, Rejected, BodyLimited };

struct Outcome {
  std::vector<Framed> requests;
  End end = End::Incomplete;
  int status = 0;
  bool operator==(const Outcome&) const = default;
};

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

// Sends bytes the stream never gets to a parser that has stopped: it must
// keep saying the same thing and take nothing.
void checkStaysStopped(RequestParser& p, Status stopped, std::string_view more) {
  for (std::string_view extra : {more, std::string_view("GET / HTTP/1.1\r\nHost: a\r\n\r\n"),
                                 std::string_view()}) {
    const RequestParser::Result r = p.parse(extra);
    FUZZ_CHECK(r.status == stopped && r.consumed == 0, extra);
  }
}

Outcome run(const std::vector<std::string_view>& pieces, bool limited, uint64_t limit) {
  RequestParser p;
  if (limited) p.setBodyLimit(limit);
  FUZZ_CHECK(p.idle());
  Outcome o;
  bool open = false;  // a Head not yet followed by its Done
  size_t consumedTotal = 0, offeredTotal = 0;
  for (size_t k = 0; k < pieces.size(); ++k) {
    std::string_view rest = pieces[k];
    offeredTotal += rest.size();
    for (int calls = 0;; ++calls) {
      FUZZ_CHECK(calls <= 2 * static_cast<int>(pieces[k].size()) + 2);  // no call loops in place
      const RequestParser::Result r = p.parse(rest);
      FUZZ_CHECK(r.consumed <= rest.size());
      consumedTotal += r.consumed;
      rest.remove_prefix(r.consumed);
      if (r.status == Status::Error || r.status == Status::BodyLimit) {
        if (r.status == Status::Error) {
          o.end = End::Rejected;
          o.status = p.errorStatus();
          FUZZ_CHECK(o.status == 400 || o.status == 414 || o.status == 431 || o.status == 501 ||
                     o.status == 505);
        } else {
          // Content over the limit, or chunk framing over its own.
          FUZZ_CHECK(limited || offeredTotal > RequestParser::kMaxChunkFramingBytes);
          FUZZ_CHECK(open);  // only a body can be limited
          o.end = End::BodyLimited;
        }
        // Nothing after the stop is framed, whatever arrives later.
        checkStaysStopped(p, r.status, rest);
        for (size_t j = k + 1; j < pieces.size(); ++j) checkStaysStopped(p, r.status, pieces[j]);
        return o;
      }
      if (r.status == Status::NeedMore) {
        FUZZ_CHECK(rest.empty());  // NeedMore takes everything
        break;
      }
      if (r.status == Status::Head) {
        FUZZ_CHECK(!open);  // Head twice without Done
        open = true;
        FUZZ_CHECK(!p.done() && !p.idle());
        o.requests.push_back(snapshot(p));
        continue;  // even with no input left: a bodyless request's Done comes next
      }
      FUZZ_CHECK(r.status == Status::Done);
      FUZZ_CHECK(open);  // Done without Head
      open = false;
      FUZZ_CHECK(p.done());
      FUZZ_CHECK(snapshot(p) == o.requests.back());  // accessors hold until the next call
      if (rest.empty()) break;
    }
  }
  FUZZ_CHECK(consumedTotal == offeredTotal);
  o.end = !open && (p.idle() || p.done()) ? End::Complete : End::Incomplete;
  return o;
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
