#include "connection.h"

#include "response_writer.h"

namespace http {

size_t Connection::onData(const Router& router, std::string_view in, std::string& out, size_t outLimit) {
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
          answer(router, out, true);
          peerMaySend_ = true;
        }
        break;  // otherwise Done follows once the body has been discarded
      case RequestParser::Status::Done:
        answer(router, out, false);
        break;
      case RequestParser::Status::BodyLimit:
        // More of the body remains than we are willing to discard.
        answer(router, out, true);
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

void Connection::refuse(std::string& out) {
  writeErrorAnswer(out, 503, parser_.isHeadMethod());
  parser_.answered();
  closing_ = true;
  peerMaySend_ = true;
}

void Connection::answer(const Router& router, std::string& out, bool forceClose) {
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
}

}  // namespace http
