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
  const auto plain = [](char c) {
    return bytes::is(c, bytes::kUnreserved | bytes::kSubDelim) || c == ':' || c == '@' || c == '/';
  };
  size_t escaped = 0;
  for (char c : path) escaped += !plain(c);
  std::string out;
  out.reserve(path.size() + 2 * escaped);
  for (char c : path) {
    if (plain(c)) {
      out.push_back(c);
    } else {
      const auto byte = static_cast<uint8_t>(c);
      out.push_back('%');
      out.push_back(bytes::kUpperHexDigits[byte >> 4]);
      out.push_back(bytes::kUpperHexDigits[byte & 15]);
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
    std::string location = escapePath(cleanPath(request.path));
    if (!request.rawQuery.empty()) location.append("?").append(request.rawQuery);
    w.header().set("Location", location);
    w.writeHeader(301);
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
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

}  // namespace http
