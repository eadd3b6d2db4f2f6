#pragma once

// Runs http::RequestParser over a stream cut into pieces, as a connection
// would: parse() is called again on whatever a call left, each framed request
// is recorded at Head, and how the stream ended is kept. Written once for the
// parser's unit test and its fuzzer; each says what it records of a request
// (`snapshot`) and how a broken rule is reported (`check`).
//
// The rules every run must keep: a call takes no more than it is given and
// does not loop in place; NeedMore takes everything; Head and Done alternate,
// and the accessors hold from Head to Done; only a body can be limited, by
// the body limit or the chunk framing allowance; a rejected or limited
// stream takes nothing more, whatever arrives later; every byte offered is
// taken until the stream stops.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <string_view>
#include <vector>

#include "http/request_parser.h"
#include "support/parser_cases.h"

namespace test_support {

// Snapshot: Record(const http::RequestParser&), read at Head and at Done.
// Check: bool(bool ok, const char* rule, std::string_view detail), false to
// stop the run.
template <class Snapshot, class Check>
auto runParser(const std::vector<std::string_view>& pieces, std::optional<uint64_t> bodyLimit,
               const Snapshot& snapshot, const Check& check)
    -> parser_cases::OutcomeOf<decltype(snapshot(std::declval<const http::RequestParser&>()))> {
  using http::RequestParser;
  using Status = RequestParser::Status;
  using parser_cases::End;
  RequestParser p;
  if (bodyLimit) p.setBodyLimit(*bodyLimit);
  parser_cases::OutcomeOf<decltype(snapshot(p))> o;
  if (!check(p.idle(), "a new parser is idle", {})) return o;
  bool open = false;  // a Head not yet followed by its Done
  size_t consumedTotal = 0, offeredTotal = 0;
  // A stopped parser keeps saying so and takes nothing, whatever it is given.
  const auto staysStopped = [&](Status stopped, std::string_view more) {
    for (std::string_view extra : {more, std::string_view("GET / HTTP/1.1\r\nHost: a\r\n\r\n"),
                                   std::string_view()}) {
      const RequestParser::Result r = p.parse(extra);
      if (!check(r.status == stopped && r.consumed == 0, "a stopped stream takes nothing more", extra)) return false;
    }
    return true;
  };
  for (size_t k = 0; k < pieces.size(); ++k) {
    std::string_view rest = pieces[k];
    offeredTotal += rest.size();
    for (size_t calls = 0;; ++calls) {
      if (!check(calls <= 2 * pieces[k].size() + 2, "no call loops in place", pieces[k])) return o;
      const RequestParser::Result r = p.parse(rest);
      if (!check(r.consumed <= rest.size(), "a call takes no more than it is given", rest)) return o;
      consumedTotal += r.consumed;
      rest.remove_prefix(r.consumed);
      if (r.status == Status::Error || r.status == Status::BodyLimit) {
        if (r.status == Status::Error) {
          o.end = End::Rejected;
          o.status = p.errorStatus();
          const int s = o.status;
          check(s == 400 || s == 414 || s == 431 || s == 501 || s == 505, "a rejection's status is one the parser gives", {});
        } else {
          check(open, "only a body can be limited", {});
          check(bodyLimit || offeredTotal > RequestParser::kMaxChunkFramingBytes,
                "a body is limited by the body limit or the chunk framing allowance", {});
          o.end = End::BodyLimited;
        }
        if (!staysStopped(r.status, rest)) return o;
        for (size_t j = k + 1; j < pieces.size(); ++j) {
          if (!staysStopped(r.status, pieces[j])) return o;
        }
        return o;
      }
      if (r.status == Status::NeedMore) {
        if (!check(rest.empty(), "NeedMore takes all its input", rest)) return o;
        break;
      }
      if (r.status == Status::Head) {
        check(!open, "Head only after the previous request's Done", {});
        check(!p.done() && !p.idle(), "a request is under way at Head", {});
        open = true;
        o.requests.push_back(snapshot(p));
        continue;  // even with no input left: a bodyless request's Done comes next
      }
      check(r.status == Status::Done, "a known status", {});
      check(open, "Done only after Head", {});
      open = false;
      check(p.done(), "done() after Done", {});
      if (!o.requests.empty()) check(snapshot(p) == o.requests.back(), "the accessors hold from Head to Done", {});
      if (rest.empty()) break;
    }
  }
  check(consumedTotal == offeredTotal, "every byte offered is taken", {});
  o.end = !open && (p.idle() || p.done()) ? End::Complete : End::NeedMore;
  return o;
}

}  // namespace test_support
