#pragma once
// Shared by the fuzz targets: how the first bytes of an input choose the
// split points, and the failure report. The rest of the input is the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

// Reports a broken invariant and aborts, so libFuzzer saves the input.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "INVARIANT BROKEN: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail (%zu bytes): ", detail.size());
    for (unsigned char c : detail.substr(0, 400)) {
      if (c >= 0x20 && c < 0x7f && c != '\\') std::fputc(c, stderr);
      else std::fprintf(stderr, "\\x%02x", c);
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

#define FUZZ_CHECK(cond, ...) \
  do {                        \
    if (!(cond)) ::fuzz::fail(#cond __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// Reads a little-endian number from the front of the input; zeros once it
// runs out, so every input is usable.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  std::string_view rest() const { return {reinterpret_cast<const char*>(p_), n_}; }

 private:
  const uint8_t* p_;
  size_t n_;
};

// Up to 15 split points, each two bytes, taken modulo the stream length + 1:
// the stream is cut into pieces at the sorted, distinct points.
inline std::vector<std::string_view> splitAt(std::string_view stream, const std::vector<uint16_t>& raw) {
  std::vector<size_t> at;
  for (uint16_t r : raw) at.push_back(r % (stream.size() + 1));
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (size_t a : at) {
    pieces.push_back(stream.substr(from, a - from));  // may be empty: empty reads happen too
    from = a;
  }
  pieces.push_back(stream.substr(from));
  return pieces;
}

}  // namespace fuzz
