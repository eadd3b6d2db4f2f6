#pragma once

#include <span>
#include <string>
#include <string_view>

namespace http {

struct JsonMember {
  std::string_view key;
  std::string_view value;
};

// Appends `s` as a JSON string literal. Besides the escapes JSON requires,
// '<', '>' and '&' become \u003c, \u003e and \u0026 and U+2028/U+2029 become
// \u2028/\u2029, so the text is safe to embed in HTML and script; each byte that
// is not part of valid UTF-8 becomes \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// Appends a JSON object of string members, with no whitespace, its members in
// ascending byte order of their keys whatever order they are given in (the
// span is sorted in place).
void appendJsonObject(std::string& out, std::span<JsonMember> members);

}  // namespace http
