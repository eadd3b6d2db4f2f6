#pragma once
// The fuzz targets' own reading of a request target (RFC 3986), written
// apart from the parser and the router so that it can judge them: which part
// of a target is its path and query, and that part as it should have been
// sent, with every byte a URI may not hold as it is percent-encoded.

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

namespace fuzz {

// Bytes a path or query holds as they are: unreserved, sub-delims, ":", "@",
// "/" and "?". A '%' is kept only as the start of "%" HEXDIG HEXDIG.
inline bool isUriByte(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

inline bool startsEscape(std::string_view s, size_t i) {
  return s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
         std::isxdigit(static_cast<unsigned char>(s[i + 2]));
}

inline std::string encodeUri(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (isUriByte(c) || startsEscape(s, i)) {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out.append(escaped);
    }
  }
  return out;
}

// The path and query of an origin-form or http(s) absolute-form target
// (empty for "*" and for an absolute-form target with neither).
inline std::string_view pathAndQuery(std::string_view target) {
  if (target.empty() || target[0] == '/') return target;
  const size_t authority = target.find("//");
  if (authority == std::string_view::npos) return {};
  const size_t at = target.find_first_of("/?", authority + 2);
  return at == std::string_view::npos ? std::string_view() : target.substr(at);
}

}  // namespace fuzz
