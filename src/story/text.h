#pragma once
// Text helpers shared by validation and the privacy code of this package.

#include <string>
#include <string_view>

namespace lapwright::story::internal {

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Unicode simple lower case of every code point; malformed UTF-8 bytes become
// U+FFFD. Lengths may differ from the input.
std::string ToLower(std::string_view s);
std::string AsciiLower(std::string_view s);

}  // namespace lapwright::story::internal
