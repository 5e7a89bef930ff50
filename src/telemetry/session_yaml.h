#pragma once
// Reader for the session-info block of a .ktb file: a small, regular subset of
// YAML (sections at column 0, keys indented by spaces, lists of records under
// "- "). It reads only the keys the analysis needs, each in the one place
// where it counts, skips everything else and never fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/model.h"

namespace lapwright::telemetry::internal {

// Most driver and sector entries kept, as the JSON reader caps its lists.
inline constexpr std::size_t kSessionInfoMaxDrivers = 4096;
inline constexpr std::size_t kSessionInfoMaxSectors = 4096;

struct parsedSessionInfo {
  std::string TrackName;
  std::int64_t SubsessionID = 0;
  std::string SessionID;
  // SessionType of the SessionInfo Sessions entries when they all name the
  // same one, else EventType of WeekendInfo (a weekend lists several
  // sessions, and the block does not say which one was recorded).
  std::string SessionType;
  std::int64_t PlayerCarIdx = -1;  // -1: DriverInfo gave no DriverCarIdx
  std::string CarName;
  std::vector<DriverInfo> Drivers;
  std::vector<SectorInfo> Sectors;
  // Other spellings of the identities read above, and identities of keys
  // the model does not keep (see IdentitySpelling).
  std::vector<IdentitySpelling> OtherIdentities;
  // The block listed more entries than the caps; the reader of the file
  // refuses it rather than drop some.
  bool TooManyDrivers = false;
  bool TooManySectors = false;
};

parsedSessionInfo parseSessionInfoYAML(std::string_view raw);

// The spellings a value written in the block may have besides the stored one
// (which keeps the Part's rule: surrounding quotes removed, nothing else):
// without a trailing " # comment", with the escapes of a double-quoted
// scalar read ("\u00e9", "\x41", "\"") or the doubled quote of a single-
// quoted one. `raw` is the value as written after the colon. Only spellings
// that differ from the stored one are returned.
std::vector<std::string> yamlSpellings(std::string_view raw);

struct yamlKV {
  std::string_view Key;    // white space around it removed
  std::string_view Value;  // white space around it removed; may hold colons
};
// Splits at the first ':'; nullopt when the colon is missing or first, or the
// key is blank.
std::optional<yamlKV> splitYAMLKV(std::string_view line);

// Removes surrounding white space and one pair of matching surrounding quotes
// (double or single). Escapes are not interpreted.
std::string_view unquoteYAML(std::string_view value);

}  // namespace lapwright::telemetry::internal
