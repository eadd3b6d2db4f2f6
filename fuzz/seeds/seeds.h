#pragma once
#include <string>
#include <vector>

namespace seeds {
struct Case {
  std::string name;
  std::string input;
  bool hasBody;  // worth a seed with a small body limit too
};
}  // namespace seeds

std::vector<seeds::Case> parserCases();
std::vector<seeds::Case> connectionCases();
