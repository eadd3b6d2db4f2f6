#pragma once

#include <cctype>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime, which serves every allocation in such a build.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace testutil {

// Answers carry the current time; comparisons replace every Date value with
// "<d>" so that expected bytes can be written out in full.
inline std::string normaliseDate(std::string_view wire) {
  static constexpr std::string_view kField = "\r\nDate: ";
  std::string out;
  size_t from = 0;
  for (size_t at; (at = wire.find(kField, from)) != std::string_view::npos;) {
    const size_t end = wire.find("\r\n", at + kField.size());
    if (end == std::string_view::npos) break;
    out.append(wire.substr(from, at - from)).append(kField).append("<d>");
    from = end;
  }
  out.append(wire.substr(from));
  return out;
}

// A gtest parameter name from a free-text row name.
inline std::string paramName(std::string_view name) {
  std::string out;
  for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

// Heap bytes in use by the whole process, from the allocator itself.
inline size_t heapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace testutil
