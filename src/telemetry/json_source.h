#pragma once
// The JSON telemetry capture (written by a replay-playback tool, source kind
// "rpy_json") read straight into the telemetry model by a streaming parser:
// the document is never held whole, so memory stays close to the model's size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"
#include "telemetry/model.h"

namespace lapwright::telemetry {

// Deepest nesting of arrays and objects accepted, unknown members included.
inline constexpr std::size_t kJSONMaxDepth = 64;
// Most records accepted, as the .ktb reader caps its records: an empty
// record ("{}," is three bytes) takes up to a hundred times its size in
// memory, so without caps a small damaged file could exhaust it. Frames and
// cars per frame as many as a .ktb may hold.
inline constexpr std::size_t kJSONMaxFrames = 2000000;
inline constexpr std::size_t kJSONMaxCarsPerFrame = 256;
inline constexpr std::size_t kJSONMaxDrivers = 4096;
inline constexpr std::size_t kJSONMaxSectors = 4096;
// When the input's size is known, the model it may produce is bounded by
// it: this much plus so many bytes per byte of input (a real capture needs
// well under one).
inline constexpr std::uint64_t kJSONModelSlack = 64 << 20;
inline constexpr std::uint64_t kJSONModelPerFileByte = 8;

// A sequential byte source.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to n bytes; 0 means end of input.
  [[nodiscard]] virtual base::Result<std::size_t> Read(void* buf, std::size_t n) = 0;
  // The total input size when known; lets the reader size its arrays once.
  virtual std::optional<std::uint64_t> SizeHint() { return std::nullopt; }
};

// Reads from memory the caller keeps alive.
class MemoryByteReader final : public ByteReader {
 public:
  explicit MemoryByteReader(std::string_view data) : data_(data) {}
  [[nodiscard]] base::Result<std::size_t> Read(void* buf, std::size_t n) override;
  std::optional<std::uint64_t> SizeHint() override { return data_.size(); }

 private:
  std::string_view data_;
};

class JSONSource final : public TelemetrySource {
 public:
  JSONSource() = default;
  explicit JSONSource(std::string path) : Path(std::move(path)) {}
  [[nodiscard]] base::Result<SessionTelemetry> Load() override;

  std::string Path;
};

// Opens, decodes and closes the file at path.
[[nodiscard]] base::Result<SessionTelemetry> ParseTelemetryJSONFile(const std::string& path);
// Decodes exactly one JSON value from reader (whatever follows is not read)
// and applies the capture's defaults and derivations.
[[nodiscard]] base::Result<SessionTelemetry> ParseTelemetryJSON(ByteReader& reader);
[[nodiscard]] base::Result<SessionTelemetry> ParseTelemetryJSON(std::string_view data);

namespace internal {

// How a capture held by a positioned reader is read: from parallel_from
// bytes on, the frame list on `threads` threads (0: one per usable core, up
// to 8, and none below four cores) in windows of about window_bytes. Every choice gives what the
// sequential reader gives, errors included (it decides whenever the input is
// out of the ordinary); tests vary them.
struct jsonReadOptions {
  int threads = 0;
  std::uint64_t window_bytes = 1 << 20;
  std::uint64_t parallel_from = 8 << 20;
};
// With more than one thread, r.ReadAt is called from several threads at once.
[[nodiscard]] base::Result<SessionTelemetry> parseTelemetryJSONAt(platform::ReaderAt& r, std::uint64_t size,
                                                                  const jsonReadOptions& opts);

}  // namespace internal

// RFC 3339 text ("2026-12-20T19:30:00.25+01:00"), as the capture stores
// start_time. The instant 0001-01-01T00:00:00Z is the zero (unknown) time.
[[nodiscard]] base::Result<Timestamp> ParseRFC3339(std::string_view text);
// The inverse, with nanoseconds trimmed of trailing zeros and "Z" for a zero
// offset; the zero time gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const Timestamp& ts);

}  // namespace lapwright::telemetry
