#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace http {

struct JsonMember {
  std::string_view key;
  std::string_view value;
};

// The encoder writes into memory the caller provides, sized by the bounds
// below, so that a document built for every request needs no allocation.

// The most bytes writeJsonString can write for a string of `size` bytes: the
// quotes, and six for each byte ("\u003c" for '<', "\ufffd" for an invalid
// byte; a three-byte U+2028 also becomes six).
constexpr size_t jsonStringMaxSize(size_t size) { return 2 + 6 * size; }
// The most bytes writeJsonObject can write for `members`.
constexpr size_t jsonObjectMaxSize(std::span<const JsonMember> members) {
  size_t size = 2;  // braces
  for (const JsonMember& m : members) {
    size += jsonStringMaxSize(m.key.size()) + 1 + jsonStringMaxSize(m.value.size()) + 1;  // ':' ','
  }
  return size;
}

// Writes `s` as a JSON string literal at `out`, which has room for
// jsonStringMaxSize(s.size()) bytes, and returns the end of what it wrote.
// Besides the escapes JSON requires, '<', '>' and '&' become \u003c, \u003e
// and \u0026 and U+2028/U+2029 become \u2028/\u2029, so the text is safe to
// embed in HTML and script; each byte that is not part of valid UTF-8 becomes
// \ufffd.
char* writeJsonString(char* out, std::string_view s);

// Writes a JSON object of string members at `out`, which has room for
// jsonObjectMaxSize(members) bytes, and returns the end of what it wrote: no
// whitespace, members in ascending byte order of their keys whatever order
// they are given in (the span is sorted in place).
char* writeJsonObject(char* out, std::span<JsonMember> members);

}  // namespace http
