#pragma once
// The track outline every story carries: one lap of the focal car (or a
// synthetic oval when the telemetry has no usable positions), resampled to
// evenly spaced points and snapped to a coarse grid, so the outline never
// carries precise positions.

#include "base/error.h"
#include "story/story.h"
#include "telemetry/model.h"

namespace lapwright::telemetry {

inline constexpr double kMinStepMeters = 5;
inline constexpr double kMaxStepMeters = 10;
inline constexpr double kSplineGridMeters = 0.5;

// Rounds value to the nearest multiple of step, halves away from zero; a step
// of 0 or less means 0.5. Never returns negative zero.
double QuantizeCoord(double value, double step);
story::Point3 QuantizePoint(const story::Point3& p, double step);

// Builds the outline at stepMeters spacing (0 means 8; otherwise 5 to 10
// inclusive). Runs in time linear in the frames.
[[nodiscard]] base::Result<story::TrackSpline> BuildQuantizedTrackSpline(const SessionTelemetry& t,
                                                                         double stepMeters);

// The outline's point at a lap fraction (wrapped into [0, 1)), interpolated
// between neighbouring points with the last joined back to the first, and
// snapped to the spline's grid.
story::Point3 SampleSpline(const story::TrackSpline& spline, double lapFraction);

}  // namespace lapwright::telemetry
