// Writes the seed corpus, fuzz/corpus/{parser,connection}/, from the unit
// tests' tables, each input behind the fuzz targets' option bytes (see
// parser_fuzz.cpp and connection_fuzz.cpp). Run by hand after the tables
// grow: build/fuzz/make_seeds fuzz/corpus
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "seeds.h"

namespace {

constexpr size_t kMaxSeed = 4000;  // the runs use -max_len=4096

std::string fileName(const std::string& name) {
  std::string out;
  for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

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
  for (const auto& c : parserCases()) {
    if (c.input.size() > kMaxSeed) continue;
    const std::string name = fileName(c.name);
    write(parser, name, std::string("\x00\x00", 2) + c.input);
    if (c.hasBody) write(parser, name + "_limit3", std::string("\x10\x03", 2) + c.input);
    write(connection, "parser_" + name, std::string("\x07\xff", 2) + c.input);
  }
  for (const auto& c : connectionCases()) {
    if (c.input.size() > kMaxSeed) continue;
    const std::string name = fileName(c.name);
    write(connection, name, std::string("\x07\xff", 2) + c.input);
    write(connection, name + "_outlimit1", std::string("\x00\x00", 2) + c.input);
  }
  std::printf("%d seed files written under %s\n", written, root.c_str());
}
