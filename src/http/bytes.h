#pragma once

// Byte classes and small byte helpers shared by the parser, the writer, the
// router and the test tools, so that each grammar's character sets are
// written down once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http::bytes {

enum : uint8_t {
  kToken = 1,       // tchar (RFC 9110 5.6.2)
  kHex = 2,         // HEXDIG
  kDigit = 4,       // DIGIT
  kVisible = 8,     // VCHAR (visible ASCII)
  kFieldValue = 16, // field-vchar, SP or HTAB (RFC 9110 5.5): VCHAR, obs-text, SP, HTAB
  kUnreserved = 32, // unreserved (RFC 3986 2.3): ALPHA DIGIT - . _ ~
  kSubDelim = 64,   // sub-delims (RFC 3986 2.2): ! $ & ' ( ) * + , ; =
  kPathChar = 128,  // pchar but pct-encoded, and "/" (RFC 3986 3.3): unreserved sub-delims ":" "@" "/"
};

constexpr std::array<uint8_t, 256> makeByteClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0x21; c <= 0x7E; ++c) t[c] |= kVisible | kFieldValue;
  for (int c = 0x80; c <= 0xFF; ++c) t[c] |= kFieldValue;
  t[' '] |= kFieldValue;
  t['\t'] |= kFieldValue;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kToken | kHex | kDigit | kUnreserved;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kToken | kUnreserved;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kToken | kUnreserved;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHex;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHex;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<uint8_t>(c)] |= kToken;
  for (char c : std::string_view("-._~")) t[static_cast<uint8_t>(c)] |= kUnreserved;
  for (char c : std::string_view("!$&'()*+,;=")) t[static_cast<uint8_t>(c)] |= kSubDelim;
  for (int c = 0; c < 256; ++c) {
    if (t[c] & (kUnreserved | kSubDelim)) t[c] |= kPathChar;
  }
  for (char c : std::string_view(":@/")) t[static_cast<uint8_t>(c)] |= kPathChar;
  return t;
}
inline constexpr std::array<uint8_t, 256> kByteClass = makeByteClasses();

constexpr bool is(uint8_t c, uint8_t classes) { return (kByteClass[c] & classes) != 0; }
constexpr bool is(char c, uint8_t classes) { return is(static_cast<uint8_t>(c), classes); }

// A field-value byte (RFC 9110 5.5): anything but a control other than HTAB.
// The same set as kFieldValue, tested by arithmetic so that a loop over a
// whole value compiles to vector code.
constexpr bool isFieldValueByte(uint8_t c) { return ((c >= 0x20) & (c != 0x7F)) | (c == '\t'); }
static_assert([] {
  for (int c = 0; c < 256; ++c) {
    if (isFieldValueByte(static_cast<uint8_t>(c)) != is(static_cast<uint8_t>(c), kFieldValue)) return false;
  }
  return true;
}());

// Every byte of `s` is a field-value byte.
constexpr bool isFieldValue(std::string_view s) {
  uint8_t all = 1;  // no early exit, so that the loop vectorises
  for (char c : s) all &= isFieldValueByte(static_cast<uint8_t>(c));
  return all != 0;
}

constexpr char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char toUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Digits for writing hexadecimal: upper case in percent-encoding (RFC 3986
// 2.1), lower case where a format asks for it.
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The value of a hexadecimal digit, or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

constexpr bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is(c, kToken)) return false;
  }
  return true;
}

}  // namespace http::bytes
