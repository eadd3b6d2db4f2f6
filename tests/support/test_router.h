#pragma once

// The route table of the tests that serve through the library (the connection
// and driver unit tests, the connection fuzzer): "/healthz" echoes the
// request's method and target, so that each answer shows which request it is
// for, and "/big" answers a body over the writer's 2048-byte buffer, which
// goes out chunked (close-delimited to HTTP/1.0).

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace test_support {

inline const std::string kBigBody(3000, 'x');

// The body "/healthz" answers to a request.
inline std::string echoBody(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) + "\n";
}

inline void echoHandler(http::ResponseWriter& w, const http::Request& r) {
  w.header().set("Content-Type", "text/plain");
  w.write(echoBody(r.method, r.target));
}

inline void bigHandler(http::ResponseWriter& w, const http::Request&) { w.write(kBigBody); }

inline const http::Router& testRouter() {
  static const http::Router router = [] {
    http::Router r;
    r.handleFunc("/healthz", echoHandler);
    r.handleFunc("/big", bigHandler);
    return r;
  }();
  return router;
}

}  // namespace test_support
