// The connection's table of cases, reached by compiling its test file into
// this one (its helpers live in an anonymous namespace).
#include "../../tests/unit/connection_test.cpp"

#include "seeds.h"

std::vector<seeds::Case> connectionCases() {
  std::vector<seeds::Case> out;
  for (const ConnCase& c : connCases()) out.push_back({c.name, c.input, false});
  return out;
}
