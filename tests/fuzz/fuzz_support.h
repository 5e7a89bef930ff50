#pragma once
// Pieces the fuzz targets share: in-memory readers and an invariant check
// that stops the run loudly, so libFuzzer records the input that broke it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace lapwright::fuzz {

[[noreturn]] inline void Broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

#define LW_FUZZ_EXPECT(cond) \
  do {                       \
    if (!(cond)) ::lapwright::fuzz::Broken(#cond, __FILE__, __LINE__); \
  } while (0)

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A positioned reader over bytes the caller keeps alive. A reader that asks
// for bytes past the end has trusted a size it did not check, so that stops
// the run instead of returning a short read.
class MemoryReaderAt final : public platform::ReaderAt {
 public:
  explicit MemoryReaderAt(std::string_view data) : data_(data) {}

  base::Result<std::size_t> ReadAt(void* buf, std::size_t n, std::uint64_t offset) override {
    LW_FUZZ_EXPECT(offset <= data_.size() && n <= data_.size() - offset);
    if (n > 0) std::memcpy(buf, data_.data() + offset, n);
    return n;
  }
  base::Result<std::uint64_t> Size() override { return data_.size(); }

 private:
  std::string_view data_;
};

// Splits the input at NUL bytes into words (a command line).
inline std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace lapwright::fuzz
