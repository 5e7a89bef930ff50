#pragma once
// Writes a telemetry model in the JSON capture format the telemetry reader
// takes: every member of the format in declared order, with the format's
// omission rules (optional channels when absent, coordinates when 0, ...).

#include <string>

#include "base/error.h"
#include "telemetry/model.h"

namespace lapwright::testdata {

// Appends the capture to *out (compact JSON). Fails only for non-finite
// numbers, which JSON cannot hold.
[[nodiscard]] base::Result<void> WriteCaptureJSON(const telemetry::SessionTelemetry& t, std::string* out);

}  // namespace lapwright::testdata
