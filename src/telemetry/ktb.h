#pragma once
// Reader of the simulator's binary telemetry file (.ktb): a fixed header, a
// table of channel descriptors, a session-info YAML block and fixed-size
// sample records. Every offset and size in the file is checked against the
// file's real size before it is used, and the file is read with positioned
// reads in bounded blocks, never loaded whole.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "platform/platform.h"
#include "telemetry/ktb_layout.h"
#include "telemetry/model.h"

namespace lapwright::telemetry {

class KTBSource final : public TelemetrySource {
 public:
  KTBSource() = default;
  explicit KTBSource(std::string path) : Path(std::move(path)) {}
  [[nodiscard]] base::Result<SessionTelemetry> Load() override;

  std::string Path;
};

// Opens the file at path, reads it with ParseKTB and closes it on every path.
[[nodiscard]] base::Result<SessionTelemetry> ParseKTBFile(const std::string& path);

// Reads a .ktb held by r, which must have `size` bytes. Reads only at explicit
// offsets below size, from several threads at once (platform::File allows it). The first failed check ends the read; no partial
// telemetry is returned.
[[nodiscard]] base::Result<SessionTelemetry> ParseKTB(platform::ReaderAt& r, std::int64_t size);

namespace internal {

// How the records are read: ParseKTB reads blocks of whole records of about
// block_bytes on `threads` threads (0: one per usable core, up to 8). Every
// choice gives the same telemetry; tests vary them.
struct ktbReadOptions {
  int threads = 0;
  std::uint64_t block_bytes = 1 << 20;
};
// ParseKTB with chosen read options. With more than one thread, r.ReadAt is
// called from several threads at once.
[[nodiscard]] base::Result<SessionTelemetry> parseKTBWith(platform::ReaderAt& r, std::int64_t size,
                                                          const ktbReadOptions& opts);

// The most model memory a file may ask for: this much plus so many bytes per
// byte of file (a real recording needs about one).
inline constexpr std::uint64_t kKTBModelSlack = 64 << 20;
inline constexpr std::uint64_t kKTBModelPerFileByte = 8;

struct channelNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Channels by name; when two descriptors share a name the later one wins.
using ktbChannels = std::unordered_map<std::string, ktbVarHeader, channelNameHash, std::equal_to<>>;

// Channel readers. A missing channel, a negative index or one not below the
// channel's Count gives the zero value. `rec` is one sample record; an element
// that would lie outside it also reads as zero.
double readFloat(std::span<const std::uint8_t> rec, const ktbChannels& channels, std::string_view name, int index);
std::int32_t readInt(std::span<const std::uint8_t> rec, const ktbChannels& channels, std::string_view name, int index);
bool readBool(std::span<const std::uint8_t> rec, const ktbChannels& channels, std::string_view name, int index);

// Element `index` of v as float64: ints widened, float32 widened, NaN and
// infinities as 0, character and boolean types as 0.
double readFloatAt(std::span<const std::uint8_t> rec, const ktbVarHeader& v, int index);
// Element `index` of v as int32: bytes unsigned, floats truncated toward zero
// (0 when not finite or outside the int32 range).
std::int32_t readIntAt(std::span<const std::uint8_t> rec, const ktbVarHeader& v, int index);

// The model's track-surface code for a value of the format's
// PlayerTrackSurface or CarIdxTrackSurface channel of unit ktsdk_TrkLoc (see
// ktb.cpp).
int trackSurfaceFromTrkLoc(std::int32_t loc);

}  // namespace internal
}  // namespace lapwright::telemetry
