#pragma once
// The build's version and update settings, and version comparison.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lapwright::version {

// The program's version ("0.1.1" in this build).
extern const std::string Version;
// Default base URL of the update service.
extern const std::string DefaultWorkerURL;
// Release Ed25519 public keys, hex, as built in.
std::vector<std::string> ReleasePublicKeysHex();

// A three-part numeric version: major, minor, patch.
using Parts = std::array<std::int64_t, 3>;

// Parses "major.minor.patch" after trimming white space and one leading "v"
// and/or "V"; anything from the first "-" or "+" on is ignored. Each part is a
// non-negative base-10 integer that fits 64 bits (leading zeros allowed).
std::optional<Parts> Parse(std::string_view text);
// -1, 0 or 1 as a is lower, equal or higher than b; nullopt when either side
// does not parse.
std::optional<int> Compare(std::string_view a, std::string_view b);
// True when candidate is a higher version than current. A valid candidate
// beats an unparsable current version; an unparsable candidate never wins.
bool IsNewer(std::string_view candidate, std::string_view current);

}  // namespace lapwright::version
