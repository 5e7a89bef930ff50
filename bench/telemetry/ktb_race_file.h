#pragma once
// A realistic .ktb of a generated race for the reader benchmarks: the race of
// testdata::GenerateRace laid out as the simulator records it (about 270
// channels, per-car arrays of 64 elements, a session-info block in the
// simulator's shape with every driver), deterministic from the seed.

#include <cstdint>
#include <string>

#include "common/race_gen.h"
#include "telemetry/model.h"

namespace lapwright::bench {

// The session-info text the simulator would write for t.
std::string SessionInfoYAML(const telemetry::SessionTelemetry& t);

struct RaceFile {
  std::string path;
  std::uint64_t bytes = 0;
  int channels = 0;
  std::int32_t record_len = 0;
  std::int64_t records = 0;
};

// Writes the file for params into the system temp folder, or reuses the one
// an earlier run wrote (same params, same size). Aborts the benchmark
// process with a message on an I/O failure.
RaceFile EnsureRaceFile(const testdata::RaceParams& params);

}  // namespace lapwright::bench
