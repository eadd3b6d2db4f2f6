// libFuzzer target: the server's own connection driver (ConnectionDriver,
// the code behind every accepted socket) over a fake socket, fed a byte
// stream in fuzzer-chosen pieces, with a fuzzer-chosen output limit, send
// buffer and read size, and a peer that reads late. Its output must read
// back, with a strict response parser, as exactly the answers that a separate
// RequestParser run over the same bytes says are due, in order, and nothing
// else; and the driver must keep the socket side's promises: no reading while
// answers wait, nothing written once closing, one timer at most, a lingering
// close that ends only once the peer has every answer and has been silent.
//
// Input: byte 0 = output limit, send buffer and read size (low 3 bits, from
// kOutLimits, kSendBuffers, kReadSizes), split count (bits 3-6), and whether
// the peer half-closes after the stream (bit 7); byte 1 = after which pieces
// the peer reads (bit i for piece i mod 8; it never reads otherwise until the
// end), and bits 4-6 also how many bytes it trickles while the connection
// lingers; then two bytes per split point; the rest is the stream.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "http/bytes.h"
#include "http/connection.h"
#include "http/connection_driver.h"
#include "http/request_parser.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "support/fake_socket.h"
#include "support/http_answers.h"
#include "support/test_router.h"
#include "target_oracle.h"

namespace {

using http::Connection;
using http::RequestParser;
using http::bytes::hexValue;
using Status = RequestParser::Status;

constexpr size_t kOutLimits[8] = {1, 2, 50, 200, 700, 3000, 64 * 1024, SIZE_MAX};

// ---- What is due: a reference RequestParser over the whole stream. ----

struct Due {
  bool error = false;  // the server's own error answer
  int status = 0;
  bool head = false;
  std::string method, target;  // as sent
  std::string path;      // percent-decoded
  std::string rawQuery;
  std::string location;  // of a 301 to the target percent-encoded
  int versionMinor = 1;
  bool keepAlive = true;   // as the request asked
  bool forceClose = false; // answered early (Expect) or body over the budget
};

struct Plan {
  std::vector<Due> answers;
  bool closes = false;       // the connection must end up closing
  bool peerMaySend = false;
  bool betweenRequests = true;  // when it does not close
};

std::string decode(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
      i += 2;
    } else {
      FUZZ_CHECK(raw[i] != '%', raw);  // the parser let a bad escape through
      out.push_back(raw[i]);
    }
  }
  return out;
}

// Canonical: no empty segment but a trailing one, no "." or ".." segment.
bool isCanonical(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t i = 1;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(i, end - i);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != path.size()) return false;
    i = end + 1;
  }
  return true;
}

Due dueFor(const RequestParser& p) {
  Due d;
  d.head = p.isHeadMethod();
  d.method = std::string(p.method());
  d.target = std::string(p.target());
  d.path = decode(p.rawPath());
  d.rawQuery = std::string(p.rawQuery());
  d.versionMinor = p.versionMinor();
  d.keepAlive = p.keepAlive();
  // Encoded as a URI must be: a path and query that are not are redirected
  // to their encoding once the path is canonical.
  const std::string_view pq = fuzz::pathAndQuery(p.target());
  if (fuzz::encodeUri(pq) != pq) d.location = (pq[0] == '/' ? "" : "/") + fuzz::encodeUri(pq);
  if (d.path == "*") d.status = 404;  // OPTIONS *: no route
  else if (!isCanonical(d.path)) d.status = 301;
  else if (!d.location.empty()) d.status = 301;
  else if (d.path == "/healthz" || d.path == "/big") d.status = 200;
  else d.status = 404;
  return d;
}

// HTTP/1.0 cannot be sent a chunked body: the long answer ends with the connection.
bool closeDelimited(const Due& d) { return !d.error && d.status == 200 && d.path == "/big" && d.versionMinor == 0; }
bool closesAfter(const Due& d) { return d.error || d.forceClose || !d.keepAlive || closeDelimited(d); }

Plan plan(std::string_view stream) {
  RequestParser p;
  p.setBodyLimit(Connection::kMaxDiscardBytes);
  Plan plan;
  std::string_view rest = stream;
  for (;;) {
    const RequestParser::Result r = p.parse(rest);
    rest.remove_prefix(r.consumed);
    switch (r.status) {
      case Status::NeedMore:
        plan.betweenRequests = p.idle() || p.done();
        return plan;
      case Status::Head:
        if (p.hasBody() && p.expectsContinue() && p.versionMinor() >= 1) {
          Due d = dueFor(p);
          d.forceClose = true;
          plan.answers.push_back(d);
          plan.closes = plan.peerMaySend = true;
          return plan;
        }
        break;
      case Status::Done: {
        const Due d = dueFor(p);
        plan.answers.push_back(d);
        if (closesAfter(d)) {
          plan.closes = true;
          return plan;
        }
        if (rest.empty()) {
          plan.betweenRequests = true;
          return plan;
        }
        break;
      }
      case Status::BodyLimit: {
        Due d = dueFor(p);
        d.forceClose = true;
        plan.answers.push_back(d);
        plan.closes = plan.peerMaySend = true;
        return plan;
      }
      case Status::Error: {
        Due d;
        d.error = true;
        d.status = p.errorStatus();
        d.head = p.isHeadMethod();
        plan.answers.push_back(d);
        plan.closes = plan.peerMaySend = true;
        return plan;
      }
    }
  }
}

// ---- The answers, read back with the tests' strict reader. ----

using test_support::Answer;

// Reads one answer from the front of `wire`, all of the stream there is;
// `head` says the request was HEAD.
Answer readAnswer(std::string_view& wire, bool head, std::string_view all) {
  Answer a;
  const test_support::ReadOutcome r = test_support::readAnswer(wire, head, true, a);
  FUZZ_CHECK(r.status == test_support::ReadStatus::Complete, all);
  wire.remove_prefix(r.used);
  return a;
}

std::string errorBody(int status) { return std::to_string(status) + " " + std::string(test_support::reasonPhrase(status)); }

void checkAnswer(const Answer& a, const Due& d, std::string_view all) {
  FUZZ_CHECK(a.status == d.status, all);
  const std::string* connection = a.get("connection");
  if (closesAfter(d)) {
    FUZZ_CHECK(connection && *connection == "close", all);
  } else if (d.versionMinor == 0) {
    FUZZ_CHECK(connection && *connection == "keep-alive", all);
  } else {
    FUZZ_CHECK(!connection, all);
  }
  // Known length, chunked, or (HTTP/1.0 only) the close.
  FUZZ_CHECK(a.hasLength || a.chunked || closeDelimited(d), all);
  FUZZ_CHECK(!a.chunked || d.versionMinor == 1, all);
  std::string want;
  if (d.error) {
    want = errorBody(d.status);
  } else if (d.status == 301) {
    const std::string* location = a.get("location");
    // Never "//host" (nor "/\\host", which browsers read alike): that would
    // send the client to another site.
    FUZZ_CHECK(location && !location->empty() && (*location)[0] == '/' &&
                   (location->size() == 1 || ((*location)[1] != '/' && (*location)[1] != '\\')), all);
    if (isCanonical(d.path)) {
      FUZZ_CHECK(*location == d.location, all);  // exactly the target, encoded
    } else {
      const size_t q = location->find('?');
      FUZZ_CHECK(isCanonical(decode(location->substr(0, q))), all);
      if (!d.rawQuery.empty()) {
        FUZZ_CHECK(q != std::string::npos && location->substr(q + 1) == fuzz::encodeUri(d.rawQuery), all);
      }
    }
  } else if (d.status == 404) {
    want = "404 page not found\n";
  } else {
    want = d.path == "/healthz" ? test_support::echoBody(d.method, d.target) : test_support::kBigBody;
  }
  if (d.head) {
    FUZZ_CHECK(a.body.empty(), all);
    if (a.hasLength) FUZZ_CHECK(*a.get("content-length") == std::to_string(want.size()), all);
  } else {
    FUZZ_CHECK(a.body == want, all);
  }
}

// ---- The server's connection driver over a fake socket. ----

using http::ConnectionDriver;
using http::Next;
using namespace std::chrono_literals;

// The fake socket's send buffer and read size come from the same three bits
// as the output limit, through tables of their own.
constexpr size_t kSendBuffers[8] = {1, 3000, 64, 200, 5, 700, 100000, SIZE_MAX};
constexpr size_t kReadSizes[8] = {7, 1, 4096, 16, 65536, 3, 300, 65536};

// The fuzzer's broken invariants abort, so that libFuzzer keeps the input.
struct AbortOnViolation {
  [[noreturn]] static void report(const char* what) { fuzz::fail(what); }
};
using FakeSocket = test_support::FakeSocket<AbortOnViolation>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const uint8_t b0 = in.byte();
  const uint8_t reads = in.byte();
  std::vector<uint16_t> splits;
  for (int i = 0; i < ((b0 >> 3) & 15); ++i) splits.push_back(in.u16());
  const bool halfClose = (b0 & 0x80) != 0;
  const std::string_view stream = in.rest();

  http::LoopShared shared;
  shared.router = &test_support::testRouter();
  shared.readSize = kReadSizes[b0 & 7];
  shared.readBuffer.reset(new char[shared.readSize]);
  shared.outputLimit = kOutLimits[b0 & 7];
  FakeSocket s(shared, kSendBuffers[b0 & 7]);

  s.start();
  const std::vector<std::string_view> pieces = fuzz::splitAt(stream, splits);
  for (size_t i = 0; i < pieces.size(); ++i) {
    s.send(pieces[i]);
    s.settle();
    if (reads & (1u << (i % 8))) {
      s.peerReads();
      s.settle();
    }
  }
  if (halfClose) {
    s.halfClose();
    s.settle();
  }
  if (s.shut && !s.closed) {
    // Lingering: what the peer still sends is read and dropped, never answered.
    const size_t before = s.inFlight.size() + s.wire.size();
    if (!halfClose) s.send("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
    s.settle();
    FUZZ_CHECK(s.inFlight.size() + s.wire.size() == before);
    // A peer that has not read its answers keeps the connection, however long.
    for (int i = 0; i < 3 && !s.inFlight.empty() && !s.closed; ++i) s.fireTimer();
  }
  // The peer reads everything, as often as it takes.
  for (int guard = 0; !s.inFlight.empty(); ++guard) {
    FUZZ_CHECK(guard < 100000);
    s.peerReads();
    s.settle();
  }
  if (s.shut && !s.closed) {
    // Then the peer trickles a few bytes, a second apart, and falls silent:
    // the lingering close waits for the silence, within its cap.
    int trickles = (reads >> 4) & 7;
    for (int guard = 0; !s.closed; ++guard) {
      FUZZ_CHECK(guard < 1000 && s.timerPending());  // a lingering connection always has its timer
      if (trickles > 0 && !halfClose) {
        --trickles;
        s.clock += 1s;
        s.send("x");
        s.settle();
      } else {
        s.fireTimer();
      }
    }
    FUZZ_CHECK(s.clock - s.lastSentAt >= http::kLingerSilence || s.clock - s.shutAt >= http::kLingerCap);
  }

  const Plan want = plan(stream);
  const http::Connection& conn = s.driver.http();
  FUZZ_CHECK(conn.closing() == want.closes, stream);
  if (want.closes) {
    FUZZ_CHECK(s.closed, stream);
    FUZZ_CHECK(conn.peerMaySend() == want.peerMaySend, stream);
    if (want.peerMaySend) FUZZ_CHECK(s.shut, stream);  // it lingered
  } else if (halfClose) {
    FUZZ_CHECK(s.closed && !s.shut, stream);  // every request answered, then closed
  } else {
    FUZZ_CHECK(!s.closed && s.driver.state() == ConnectionDriver::State::Reading, stream);
    FUZZ_CHECK(s.slowPeer() == nullptr, stream);  // an idle connection holds no buffer
    FUZZ_CHECK(conn.betweenRequests() == want.betweenRequests, stream);
  }
  std::string_view wire = s.wire;
  for (const Due& due : want.answers) {
    FUZZ_CHECK(!wire.empty(), s.wire);  // an answer is missing
    const Answer a = readAnswer(wire, due.head, s.wire);
    checkAnswer(a, due, s.wire);
  }
  FUZZ_CHECK(wire.empty(), s.wire);  // an answer nobody asked for
  return 0;
}
