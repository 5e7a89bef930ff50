#pragma once
// Integer arithmetic on values read from a file: a capture may hold any
// 64-bit integer, and sums or differences of such values must not overflow.
// Results past the range stick at its end, which no real race reaches.

#include <cstdint>
#include <limits>

namespace lapwright::base {

inline std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// b follows a directly (b == a + 1, without overflow).
inline bool IsSuccessor(std::int64_t a, std::int64_t b) {
  return a != std::numeric_limits<std::int64_t>::max() && b == a + 1;
}

}  // namespace lapwright::base
