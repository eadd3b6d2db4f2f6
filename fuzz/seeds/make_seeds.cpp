// Writes the seed corpus, fuzz/corpus/{parser,connection}/, from the unit
// tests' tables, each input behind the fuzz targets' option bytes (see
// parser_fuzz.cpp and connection_fuzz.cpp). Run by hand after the tables
// grow: build/fuzz/make_seeds fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/case_name.h"
#include "support/connection_cases.h"
#include "support/parser_cases.h"

namespace {

constexpr size_t kMaxSeed = 4000;  // the runs use -max_len=4096

int written = 0;

void write(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
  std::ofstream(dir / name, std::ios::binary) << bytes;
  ++written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds CORPUS_DIR\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const auto parser = root / "parser", connection = root / "connection";
  std::filesystem::create_directories(parser);
  std::filesystem::create_directories(connection);
  // Parser: fed whole (no splits, no limit); body cases also with a 3-byte limit.
  // Connection: no output limit and the peer reading after each piece, plus,
  // for the connection's own cases, a one-byte limit with a peer that reads late.
  for (const parser_cases::ParseCase& c : parser_cases::parseCases()) {
    if (c.input.size() > kMaxSeed) continue;
    const std::string name = test_support::caseName(c.name);
    const bool hasBody = !c.requests.empty() && c.requests.back().hasBody;
    write(parser, name, std::string("\x00\x00", 2) + c.input);
    if (hasBody) write(parser, name + "_limit3", std::string("\x10\x03", 2) + c.input);
    write(connection, "parser_" + name, std::string("\x07\xff", 2) + c.input);
  }
  for (const connection_cases::ConnCase& c : connection_cases::connCases()) {
    if (c.input.size() > kMaxSeed) continue;
    const std::string name = test_support::caseName(c.name);
    write(connection, name, std::string("\x07\xff", 2) + c.input);
    write(connection, name + "_outlimit1", std::string("\x00\x00", 2) + c.input);
  }
  std::printf("%d seed files written under %s\n", written, root.c_str());
}
