#pragma once
// Paths that come from outside (a request body, a form, a flag). A NUL byte
// ends the path where the system reads it, so every check made on the whole
// text (its extension, its folder) would pass for another file: such a path
// is refused before anything else looks at it.

#include <string_view>

#include "base/error.h"

namespace lapwright::base {

inline constexpr std::string_view kInvalidFilePath = "invalid file path";

inline bool HoldsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// "invalid file path" for a path holding NUL.
[[nodiscard]] inline Result<void> CheckPathText(std::string_view path) {
  if (HoldsNul(path)) return Failf("{}", kInvalidFilePath);
  return {};
}

}  // namespace lapwright::base
