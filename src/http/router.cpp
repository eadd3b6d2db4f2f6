#include "router.h"

#include <algorithm>

#include "bytes.h"
#include "response_writer.h"

namespace http {
namespace {

bool isDotSegment(std::string_view segment) { return segment == "." || segment == ".."; }

// decodePath from the first '%' on; out of line, as most paths have none.
[[gnu::noinline]] std::string_view decodeEscapes(std::string_view raw, size_t first, std::string& buffer) {
  buffer.assign(raw.substr(0, first));
  for (size_t i = first; i < raw.size(); ++i) {
    const int hi = raw[i] == '%' && i + 2 < raw.size() ? bytes::hexValue(raw[i + 1]) : -1;
    const int lo = hi >= 0 ? bytes::hexValue(raw[i + 2]) : -1;
    if (lo < 0) {
      buffer.push_back(raw[i]);
      continue;
    }
    buffer.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return buffer;
}

void appendPercentEncoded(std::string& out, char c) {
  const auto byte = static_cast<uint8_t>(c);
  out.push_back('%');
  out.push_back(bytes::kUpperHexDigits[byte >> 4]);
  out.push_back(bytes::kUpperHexDigits[byte & 15]);
}

// Appends a path or query as sent, with each byte that a URI may not hold as
// it is percent-encoded and a '%' that begins no escape written "%25";
// escapes and the query's '?'s are kept.
void appendEncodedTarget(std::string& out, std::string_view target) {
  for (size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    const bool escape = c == '%' && i + 2 < target.size() && bytes::is(target[i + 1], bytes::kHex) &&
                        bytes::is(target[i + 2], bytes::kHex);
    if (bytes::is(c, bytes::kPathChar) || c == '?' || escape) {
      out.push_back(c);
    } else {
      appendPercentEncoded(out, c);
    }
  }
}

void redirect(ResponseWriter& w, std::string_view location) {
  w.header().set("Location", location);
  w.writeHeader(301);
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::string out = "/";
  size_t i = 0;
  while (i < path.size()) {
    const size_t end = std::min(path.find('/', i), path.size());
    const std::string_view segment = path.substr(i, end - i);
    i = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (out.size() > 1) out.erase(out.rfind('/', out.size() - 2) + 1);
      continue;
    }
    out.append(segment).push_back('/');
  }
  if (out.size() > 1 && (path.empty() || path.back() != '/')) out.pop_back();
  return out;
}

bool isCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t i = 1;
  while (i < path.size()) {
    const size_t end = std::min(path.find('/', i), path.size());
    const std::string_view segment = path.substr(i, end - i);
    // An empty segment is only allowed as the trailing slash.
    if ((segment.empty() && end != path.size()) || isDotSegment(segment)) return false;
    i = end + 1;
  }
  return true;
}

std::string_view decodePath(std::string_view raw, std::string& buffer) {
  const size_t first = static_cast<size_t>(std::find(raw.begin(), raw.end(), '%') - raw.begin());
  if (first == raw.size()) return raw;
  return decodeEscapes(raw, first, buffer);
}

std::string escapePath(std::string_view path) {
  // pchar (RFC 3986 3.3) and '/' stand as they are; every other byte becomes
  // three. Counted first, so that a long path is built in one allocation of
  // the exact size.
  size_t escaped = 0;
  for (char c : path) escaped += !bytes::is(c, bytes::kPathChar);
  std::string out;
  out.reserve(path.size() + 2 * escaped);
  for (char c : path) {
    if (bytes::is(c, bytes::kPathChar)) {
      out.push_back(c);
    } else {
      appendPercentEncoded(out, c);
    }
  }
  return out;
}

void Router::handleFunc(std::string_view pattern, HandlerFunc handler) {
  for (auto& [path, h] : routes_) {
    if (path == pattern) {
      h = handler;
      return;
    }
  }
  routes_.emplace_back(std::string(pattern), handler);
}

HandlerFunc Router::find(std::string_view path) const {
  for (const auto& [pattern, handler] : routes_) {
    if (pattern == path) return handler;
  }
  return nullptr;
}

void Router::serve(ResponseWriter& w, const Request& request) const {
  if (!isCleanPath(request.path)) {
    // OPTIONS *: about the server, not a resource; the table knows no such
    // target.
    if (request.path == "*") {
      notFound(w);
      return;
    }
    std::string location = escapePath(cleanPath(request.path));
    if (!request.rawQuery.empty()) appendEncodedTarget(location.append("?"), request.rawQuery);
    redirect(w, location);
    return;
  }
  if (!request.unencodedTarget.empty()) {
    // The target as it should have been sent. The path is canonical, so
    // the Location cannot begin "//" (another site); an absolute-form
    // target without a path gets "/".
    std::string location = request.unencodedTarget[0] == '/' ? "" : "/";
    appendEncodedTarget(location, request.unencodedTarget);
    redirect(w, location);
    return;
  }
  if (HandlerFunc handler = find(request.path)) {
    handler(w, request);
    return;
  }
  notFound(w);
}

Router& defaultRouter() {
  static Router router;
  return router;
}

void handleFunc(std::string_view pattern, HandlerFunc handler) {
  defaultRouter().handleFunc(pattern, handler);
}

void notFound(ResponseWriter& w) {
  static constexpr HeaderField kNoSniff{"X-Content-Type-Options", "nosniff"};
  w.header().set(kPlainTextType);
  w.header().set(kNoSniff);
  w.writeHeader(404);
  w.write("404 page not found\n");
}

}  // namespace http
