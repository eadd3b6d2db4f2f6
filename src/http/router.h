#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "request.h"

namespace http {

// The canonical form of an absolute path: repeated slashes collapsed, "." and
// ".." segments resolved (never above the root), a trailing slash kept.
std::string cleanPath(std::string_view path);
// True when cleanPath(path) == path, without building it.
bool isCleanPath(std::string_view path);
// The path with its %XX escapes decoded: `raw` itself when it has none, else
// the decoded bytes, written into `buffer`. The escapes are expected to be
// well-formed (the request parser rejects a target with a malformed one); a
// '%' not followed by two hexadecimal digits stays as it is.
std::string_view decodePath(std::string_view raw, std::string& buffer);
// Percent-encodes every byte that may not stand in a URI path as it is.
std::string escapePath(std::string_view path);

// The route table: exact, case-sensitive path patterns mapped to handlers, for
// every method and host. Filled before serving starts and only read after.
class Router {
 public:
  void handleFunc(std::string_view pattern, HandlerFunc handler);
  HandlerFunc find(std::string_view path) const;
  // Answers the request: its handler; a 301 to the canonical path (query
  // kept) when the path is not canonical, else to the target percent-encoded
  // when it holds bytes that a URI must encode; or the 404 answer (also to
  // OPTIONS *).
  void serve(ResponseWriter& w, const Request& request) const;

 private:
  std::vector<std::pair<std::string, HandlerFunc>> routes_;
};

// The process-wide route table and registration into it.
Router& defaultRouter();
void handleFunc(std::string_view pattern, HandlerFunc handler);

// The not-found answer: 404, plain text, "404 page not found\n".
void notFound(ResponseWriter& w);

}  // namespace http
