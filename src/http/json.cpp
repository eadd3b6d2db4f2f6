#include "json.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "bytes.h"

namespace http {
namespace {

char* writeUnicodeEscape(char* out, uint32_t code) {
  *out++ = '\\';
  *out++ = 'u';
  for (int shift = 12; shift >= 0; shift -= 4) *out++ = bytes::kLowerHexDigits[(code >> shift) & 0xF];
  return out;
}

// Length of the valid UTF-8 sequence starting at s[i] (2..4), or 0 when the
// bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF are invalid).
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// Printable ASCII that stands for itself in the output.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : std::string_view("\"\\<>&")) t[static_cast<uint8_t>(c)] = false;
  return t;
}();

// Where writing an escape left off: the end of the output, and the index of
// the next input byte.
struct EscapeEnd {
  char* out;
  size_t next;
};

// Writes the escaped form of the byte or UTF-8 sequence at s[i], which does
// not stand for itself. Kept out of line: most strings have no such byte, and
// their copying loop stays small without it.
[[gnu::noinline]] EscapeEnd writeEscaped(char* out, std::string_view s, size_t i) {
  const auto c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) {
    const auto pair = [&](char second) {
      *out++ = '\\';
      *out++ = second;
      return EscapeEnd{out, i + 1};
    };
    switch (c) {
      case '"': return pair('"');
      case '\\': return pair('\\');
      case '\n': return pair('n');
      case '\r': return pair('r');
      case '\t': return pair('t');
      case '\b': return pair('b');
      case '\f': return pair('f');
      default: return {writeUnicodeEscape(out, c), i + 1};  // other controls, '<', '>', '&'
    }
  }
  const size_t len = utf8SequenceLength(s, i);
  if (len == 0) return {writeUnicodeEscape(out, 0xFFFD), i + 1};
  // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript.
  if (len == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
      (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
    return {writeUnicodeEscape(out, 0x2028u | (static_cast<uint8_t>(s[i + 2]) & 1u)), i + 3};
  }
  std::memcpy(out, s.data() + i, len);
  return {out + len, i + len};
}

// Ascending byte order, as unsigned bytes; a prefix comes first.
bool keyBefore(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<uint8_t>(a[i]) < static_cast<uint8_t>(b[i]);
  }
  return a.size() < b.size();
}

// Writes the rest of a string literal from s[i] on, escapes and closing
// quote included: the general case, for strings that need an escape.
[[gnu::noinline]] char* writeStringWithEscapes(char* out, std::string_view s, size_t i) {
  while (i < s.size()) {
    // Runs that need no escaping are copied in one go.
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<uint8_t>(s[run])]) ++run;
    std::memcpy(out, s.data() + i, run - i);
    out += run - i;
    if (run == s.size()) break;
    const EscapeEnd escaped = writeEscaped(out, s, run);
    out = escaped.out;
    i = escaped.next;
  }
  *out++ = '"';
  return out;
}

// Most strings need no escape: their bytes are copied as they are checked,
// and the first one that needs one hands over to the general case. Inlined
// where objects are written: their strings are short, and a call costs about
// as much as copying one.
[[gnu::always_inline]] inline char* writeString(char* out, std::string_view s) {
  *out++ = '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!kPlain[static_cast<uint8_t>(c)]) return writeStringWithEscapes(out + i, s, i);
    out[i] = c;
  }
  out[s.size()] = '"';
  return out + s.size() + 1;
}

}  // namespace

char* writeJsonString(char* out, std::string_view s) { return writeString(out, s); }

char* writeJsonObject(char* out, std::span<JsonMember> members) {
  // Insertion sort: objects here have a handful of members.
  for (size_t i = 1; i < members.size(); ++i) {
    for (size_t j = i; j > 0 && keyBefore(members[j].key, members[j - 1].key); --j) {
      std::swap(members[j], members[j - 1]);
    }
  }
  *out++ = '{';
  for (const JsonMember& m : members) {
    out = writeString(out, m.key);
    *out++ = ':';
    out = writeString(out, m.value);
    *out++ = ',';
  }
  if (!members.empty()) --out;  // no comma after the last member
  *out++ = '}';
  return out;
}

}  // namespace http
