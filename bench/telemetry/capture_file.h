#pragma once
// The one-hour, 64-car, 60 Hz race as a JSON capture on disk, shared by the
// JSON benchmarks. Generated on first use (about 1.3 GB) unless the
// LAPWRIGHT_BENCH_CAPTURE environment variable names an existing file.

#include <string>

#include "common/race_gen.h"

namespace lapwright::bench {

// Writes the race of params as a capture to path; false on failure (printed).
bool WriteCaptureFile(const testdata::RaceParams& params, const std::string& path);

// The path of the one-hour capture, generating it if needed.
const std::string& OneHourCapturePath();

}  // namespace lapwright::bench
