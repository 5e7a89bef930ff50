#pragma once
// The lap document: every lap of the focal car with its lap and sector
// times, place, pit use, incidents and cleanliness, and its speed, pedal,
// steering and elapsed-time traces resampled at fixed distance steps, so that
// any two laps can be laid over each other point by point. It holds the focal
// car's own data only (no names, no ids), so public bundles carry it as it is.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "story/story.h"
#include "telemetry/model.h"

namespace lapwright::detect {

// Distance between trace samples. About 2.4 samples per second at racing
// speed keeps a one-hour race near 1 MB of JSON while a braking zone still
// spans tens of samples.
inline constexpr double kLapStepMeters = 4;
// A bound on samples per lap whatever the track length says (a 24 km lap at
// 4 m); a wild speed channel cannot blow up the document.
inline constexpr int kMaxLapSamples = 6000;
// A bound on trace samples over all laps (about twenty hours of racing);
// laps past it keep their row in the table but no traces, so a recording of
// thousands of scraps of laps cannot exhaust memory.
inline constexpr std::size_t kMaxDocumentSamples = 1'000'000;
inline constexpr const char* kLapSchemaVersion = "1.0";

// One column per channel, one entry per sample; an absent entry is a point
// the lap does not cover or where the channel is missing. A channel the lap
// never has is an empty vector and is written as null.
struct LapTrace {
  std::vector<std::optional<double>> elapsed_s;  // from the line (partial laps: from the first sample)
  std::vector<std::optional<double>> speed_kph;
  std::vector<std::optional<double>> throttle_pct;
  std::vector<std::optional<double>> brake_pct;
  std::vector<std::optional<double>> steering_deg;
};

struct LapRecord {
  std::int64_t lap = 0;
  std::optional<double> lap_time_s;  // line to line; absent for a partial lap
  std::vector<std::optional<double>> sector_times_s;
  std::optional<std::int64_t> position;  // place at the line at the end of the lap
  bool pit = false;
  std::int64_t incidents = 0;
  bool clean = false;
  bool partial = false;  // the recording begins or ends inside this lap
  LapTrace trace;
};

struct LapSector {
  std::int64_t num = 0;
  std::string name;
  double start_pct = 0;
};

struct LapDocument {
  std::string schema_version = kLapSchemaVersion;
  double track_length_m = 0;
  double step_m = 0;
  int samples = 0;  // per lap: sample i lies at lap fraction i / (samples - 1)
  std::vector<LapSector> sectors;
  std::optional<std::int64_t> best_lap;  // number of the fastest clean full lap
  std::optional<std::int64_t> start_position;
  std::vector<LapRecord> laps;
};

// Builds the document of the focal car's frames. Never fails: laps it cannot
// time are partial, channels it cannot find are absent.
LapDocument BuildLapDocument(const telemetry::SessionTelemetry& t);

// Compact JSON with the program's writer (the same bytes go to laps.json and
// into the page). Fails only for a non-finite number, which the builder never
// stores.
[[nodiscard]] base::Result<std::string> MarshalLapDocument(const LapDocument& doc);

// The public bundle carries the lap document beside the public story: its
// texts (sector names) are scanned for the private story's names, ids and
// addresses like the public story's own texts. Fails with ErrPublicPIILeak.
[[nodiscard]] base::Result<void> ScanLapDocumentForLeaks(const LapDocument& doc, const story::Story& priv);

}  // namespace lapwright::detect
