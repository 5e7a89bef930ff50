// Lap summaries, the median lap, frame snapshots, the nearest rival and the
// rounding every stored number goes through.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "detect/internal.h"

namespace lapwright::detect::internal {

namespace {

// Half away from zero (std::round), and never a negative zero, so that a
// story written on any machine prints "0" rather than "-0".
double roundScaled(double v, double scale) {
  double r = std::round(v * scale) / scale;
  return r == 0 ? 0.0 : r;
}

}  // namespace

double round1(double v) { return roundScaled(v, 10); }
double round2(double v) { return roundScaled(v, 100); }
double round3(double v) { return roundScaled(v, 1000); }

double clamp(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

std::vector<lapSummary> summarizeLaps(const SessionTelemetry& t) {
  std::vector<lapSummary> laps;
  const std::vector<Frame>& frames = t.Frames;
  const int n = static_cast<int>(frames.size());
  int start = 0;
  while (start < n) {
    const int lapNo = frames[start].Lap;
    bool onPit = false;
    bool offTrack = false;
    int end = start;
    for (int i = start; i < n && frames[i].Lap == lapNo; ++i) {
      const Frame& f = frames[i];
      if (f.OnPitRoad || f.PlayerTrackSurface == telemetry::kSurfacePitLane) onPit = true;
      if (f.PlayerTrackSurface == telemetry::kSurfaceOffTrack) offTrack = true;
      end = i;
    }
    lapSummary s;
    s.lap = lapNo;
    s.startIdx = start;
    s.endIdx = end;
    s.timeS = frames[end].SessionTimeS - frames[start].SessionTimeS;
    s.onPit = onPit;
    s.clean = !onPit && !offTrack &&
              frames[start].PlayerCarMyIncidentCount == frames[end].PlayerCarMyIncidentCount && s.timeS > 10;
    laps.push_back(s);
    start = end + 1;
  }
  return laps;
}

double computeMedianLapTime(const std::vector<lapSummary>& laps) {
  std::vector<double> times;
  for (const lapSummary& l : laps) {
    if (l.clean && l.timeS > 5) times.push_back(l.timeS);
  }
  if (times.empty()) {
    for (const lapSummary& l : laps) {
      if (l.timeS > 5) times.push_back(l.timeS);
    }
  }
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  const std::size_t mid = times.size() / 2;
  if (times.size() % 2 == 1) return times[mid];
  return (times[mid - 1] + times[mid]) / 2;
}

story::MomentTelemetry frameTelemetry(const Frame& f) {
  story::MomentTelemetry m;
  m.speed_kph = round1(f.SpeedMPS * 3.6);
  if (f.Brake) m.brake_pct = round1(*f.Brake * 100);
  if (f.Throttle) m.throttle_pct = round1(*f.Throttle * 100);
  if (f.SteeringWheelAngleRad) m.steering_deg = round1(*f.SteeringWheelAngleRad * 180 / std::numbers::pi);
  if (f.YawRateRadS) m.yaw_rate_rad_s = round2(*f.YawRateRadS);
  return m;
}

RivalGap nearestRival(const Frame& f, std::span<const CarSample> cars, int playerIdx, double maxGapS) {
  double focalEst = 0;
  bool focalFound = false;
  for (const CarSample& c : cars) {
    if (c.CarIdx == playerIdx) {
      focalEst = c.EstTimeS;
      focalFound = true;
      break;
    }
  }
  RivalGap best;
  best.gap = maxGapS;
  for (const CarSample& c : cars) {
    if (c.CarIdx == playerIdx || c.TrackSurface == telemetry::kSurfaceNoData) continue;
    double gap = 0;
    if (focalFound && !(c.EstTimeS == 0 && focalEst == 0)) {
      gap = std::abs(c.EstTimeS - focalEst);
    } else {
      double d = std::abs(c.LapDistPct - f.LapDistPct);
      if (d > 0.5) d = 1 - d;
      gap = d * 100;
    }
    // `<=` so that a tie goes to the later sample.
    if (gap <= best.gap) {
      best.carIdx = c.CarIdx;
      best.gap = gap;
      best.found = true;
    }
  }
  return best;
}

}  // namespace lapwright::detect::internal
