#include "connection.h"

#include "response_writer.h"

namespace http {

namespace {

// Whether a request not yet parsed is a HEAD: the method begins it, after any
// empty lines (RFC 9112 §2.2).
bool beginsHead(std::string_view input) {
  while (!input.empty() && (input.front() == '\r' || input.front() == '\n')) input.remove_prefix(1);
  return input.substr(0, 5) == "HEAD ";
}

}  // namespace

size_t Connection::onData(const Router& router, std::string_view in, std::string& out, size_t outLimit,
                          MemoryBudget* budget) {
  size_t pos = 0;
  while (!closing_) {
    if (betweenRequests() && out.size() >= outLimit) break;
    const RequestParser::Result r = parser_.parse(in.substr(pos));
    pos += r.consumed;
    switch (r.status) {
      case RequestParser::Status::NeedMore:
        return pos;
      case RequestParser::Status::Head:
        if (parser_.hasBody() && parser_.expectsContinue() && parser_.versionMinor() >= 1) {
          // The client waits for a go-ahead that will never come: answer now
          // and close rather than wait for a body nobody reads.
          answer(router, out, true, budget);
          peerMaySend_ = true;
        }
        break;  // otherwise Done follows once the body has been discarded
      case RequestParser::Status::Done:
        answer(router, out, false, budget);
        break;
      case RequestParser::Status::BodyLimit:
        // More of the body remains than we are willing to discard.
        answer(router, out, true, budget);
        peerMaySend_ = true;
        break;
      case RequestParser::Status::Error:
        writeErrorAnswer(out, parser_.errorStatus(), parser_.isHeadMethod());
        closing_ = true;
        peerMaySend_ = true;
        break;
    }
  }
  return pos;
}

void Connection::refuse(std::string& out, std::string_view unread) {
  // Between requests the parser still knows the last one's method, not this one's.
  writeErrorAnswer(out, 503, betweenRequests() ? beginsHead(unread) : parser_.isHeadMethod());
  parser_.answered();
  closing_ = true;
  peerMaySend_ = true;
}

void Connection::answer(const Router& router, std::string& out, bool forceClose, MemoryBudget* budget) {
  const size_t building =
      budget && parser_.target().size() > kAskToBuildFrom ? kBuildBytesPerTargetByte * parser_.target().size() : 0;
  if (building > 0 && !budget->take(building, MemoryBudget::Fill::Later)) {
    refuse(out);
    return;
  }
  Request request;
  request.method = parser_.method();
  request.target = parser_.target();
  request.rawQuery = parser_.rawQuery();
  request.versionMinor = parser_.versionMinor();
  std::string decoded;
  request.path = decodePath(parser_.rawPath(), decoded);
  request.unencodedTarget = parser_.unencodedTarget();

  ResponseWriter w(out, {.versionMinor = parser_.versionMinor(),
                         .headMethod = parser_.isHeadMethod(),
                         .keepAlive = parser_.keepAlive() && !forceClose});
  router.serve(w, request);
  if (!w.finish()) closing_ = true;
  parser_.answered();
  if (building > 0) budget->give(building, MemoryBudget::Fill::Later);
}

}  // namespace http
