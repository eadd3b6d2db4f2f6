#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "memory_budget.h"
#include "request_parser.h"
#include "router.h"

namespace http {

// The HTTP side of one connection, with no socket in it: bytes from the peer
// go in, answers come out, in order, one per request. It decides when the
// connection must close and whether the peer may still be sending then.
class Connection {
 public:
  // Unread request bodies are discarded up to this many bytes of content
  // before the answer; a longer one ends the connection after the answer.
  static constexpr uint32_t kMaxDiscardBytes = 256 * 1024;
  // Building the answer to a target longer than this asks the memory budget
  // first, for kBuildBytesPerTargetByte times its length: a 301's Location
  // can be three times the target, and the path is copied on the way there
  // (cleaned, encoded, into the header table, into the output).
  static constexpr size_t kAskToBuildFrom = 4096;
  static constexpr size_t kBuildBytesPerTargetByte = 8;

  Connection() { parser_.setBodyLimit(kMaxDiscardBytes); }

  // Consumes bytes read from the peer and appends the answers, served by
  // `router`, to `out`. The router is passed in, not kept: one per process,
  // it would cost every idle connection a pointer.
  // Stops early, between two requests, once `out` holds at least `outLimit`
  // bytes, so that a peer that does not read cannot make answers pile up; and
  // stops for good once the connection is to close. Returns the number of
  // bytes consumed; the caller offers the rest again later.
  // With a memory budget, a long answer is built only when it grants the
  // room; otherwise it is refused as refuse() says.
  size_t onData(const Router& router, std::string_view in, std::string& out, size_t outLimit,
                MemoryBudget* budget = nullptr);

  // No more input is wanted: close once the output has been sent.
  bool closing() const { return closing_; }
  // Closing while the peer may still be sending (a rejected request, an
  // undiscarded body), so the socket must be drained before it is closed.
  bool peerMaySend() const { return peerMaySend_; }
  // No part of a request has been received since the last answer.
  bool betweenRequests() const { return parser_.idle() || parser_.done(); }
  // Bytes held for the request being read, beyond the object itself.
  size_t heldBytes() const { return parser_.heldBytes(); }
  // Of those, the bytes written (see RequestParser::lineBytes).
  size_t lineBytes() const { return parser_.lineBytes(); }
  // There is no memory for what this connection holds: the request being
  // read is answered "503 Service Unavailable" (appended to `out`), its
  // memory given back, and the connection closes, draining the peer's input.
  // `unread`: input not parsed yet, which holds the refused request when no
  // part of it has been parsed (its method frames the answer).
  void refuse(std::string& out, std::string_view unread = {});

 private:
  void answer(const Router& router, std::string& out, bool forceClose, MemoryBudget* budget);

  RequestParser parser_;
  bool closing_ = false;
  bool peerMaySend_ = false;
};

}  // namespace http
