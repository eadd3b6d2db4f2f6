// The parser's table of cases, reached by compiling its test file into this
// one (its helpers live in an anonymous namespace).
#include "../../tests/unit/parser_test.cpp"

#include "seeds.h"

std::vector<seeds::Case> parserCases() {
  std::vector<seeds::Case> out;
  for (const ParseCase& c : parseCases()) {
    out.push_back({c.name, c.input, !c.requests.empty() && c.requests.back().hasBody});
  }
  return out;
}
