#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

  Connection() { parser_.setBodyLimit(kMaxDiscardBytes); }

  // Consumes bytes read from the peer and appends the answers, served by
  // `router`, to `out`. The router is passed in, not kept: one per process,
  // it would cost every idle connection a pointer.
  // Stops early, between two requests, once `out` holds at least `outLimit`
  // bytes, so that a peer that does not read cannot make answers pile up; and
  // stops for good once the connection is to close. Returns the number of
  // bytes consumed; the caller offers the rest again later.
  size_t onData(const Router& router, std::string_view in, std::string& out, size_t outLimit);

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
  void refuse(std::string& out);

 private:
  void answer(const Router& router, std::string& out, bool forceClose);

  RequestParser parser_;
  bool closing_ = false;
  bool peerMaySend_ = false;
};

}  // namespace http
