#pragma once

// A free-text case name as an identifier (letters, digits and '_'): a gtest
// parameter name, or the name of the seed file made from the case.

#include <cctype>
#include <string>
#include <string_view>

namespace test_support {

inline std::string caseName(std::string_view name) {
  std::string out;
  for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

}  // namespace test_support
