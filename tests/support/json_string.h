#pragma once

// A JSON string's contents as the agent writes them, written here apart from
// the agent's encoder so that a test can say what a document must be for any
// text: '"' and '\' escaped, the usual short escapes for control characters
// and \u00XX for the rest of them, '<' '>' '&' as \u003c \u003e \u0026 (safe
// in HTML), U+2028 and U+2029 as escapes (they end lines in JavaScript), and
// each byte that begins no valid UTF-8 sequence as \ufffd.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace test_support {

// The UTF-8 sequence at s[at] (RFC 3629 4: no overlong forms, no
// surrogates, nothing above U+10FFFF): its length and code point, or 0.
inline size_t utf8Sequence(std::string_view s, size_t at, uint32_t* code) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[at + k]); };
  const uint8_t lead = b(0);
  const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (len == 0 || at + len > s.size()) return 0;
  uint32_t value = lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    value = value << 6 | (b(k) & 0x3F);
  }
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLeast[len] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return len;
}

inline std::string jsonStringContents(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto unicode = [](std::string& out, uint32_t code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      uint32_t code = 0;
      const size_t len = utf8Sequence(text, i, &code);
      if (len == 0) {
        unicode(out, 0xFFFD);
        ++i;
      } else {
        if (code == 0x2028 || code == 0x2029) {
          unicode(out, code);
        } else {
          out.append(text.substr(i, len));
        }
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': case '>': case '&': unicode(out, c); break;
      default:
        if (c < 0x20) {
          unicode(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace test_support
