#pragma once

#include <string_view>

namespace http {

class ResponseWriter;

// A request as handlers see it. The views are valid for the handler call only.
struct Request {
  std::string_view method;
  std::string_view target;    // as sent
  std::string_view path;      // percent-decoded
  std::string_view rawQuery;  // after the '?', still encoded
  int versionMinor = 1;       // 0 for HTTP/1.0, 1 for HTTP/1.1 and later 1.x
  // Set only when the target holds bytes that a URI must percent-encode (a
  // "|", a stray "%" in the query): its path and query, as sent, which the
  // router answers with a 301 to their encoded form.
  std::string_view unencodedTarget = {};
};

// A request handler: writes its answer through the ResponseWriter.
using HandlerFunc = void (*)(ResponseWriter&, const Request&);

}  // namespace http
