// Path windows (a short replay of positions around each moment) and the
// per-lap tension series.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "detect/internal.h"
#include "detect/track_state.h"
#include "telemetry/spline.h"

namespace lapwright::detect::internal {

namespace {

constexpr const char* kSelfToken = "{{SELF}}";
constexpr double kWindowHalfS = 3;
constexpr std::size_t kMaxPathFrames = 25;

// Where the rival is drawn when a frame lacks its sample: just ahead of the
// focal car and off to the side, so the two never overlap on screen.
story::Point3 substituteRivalPoint(const story::TrackSpline& spline, double focalPct) {
  story::Point3 p = telemetry::SampleSpline(spline, focalPct + 0.004);
  p[0] += 2;
  p[2] += 1.5;
  return telemetry::QuantizePoint(p, spline.quantized_step_m);
}

}  // namespace

bool framesInTimeOrder(const std::vector<Frame>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (std::isnan(frames[i].SessionTimeS)) return false;
    if (i > 0 && frames[i].SessionTimeS < frames[i - 1].SessionTimeS) return false;
  }
  return true;
}

story::PathWindow buildPathWindow(const SessionTelemetry& t, int centerIdx, std::int64_t rivalCarIdx,
                                  const std::string& rivalToken, const story::TrackSpline& spline) {
  return buildPathWindow(t, centerIdx, rivalCarIdx, rivalToken, spline, framesInTimeOrder(t.Frames));
}

story::PathWindow buildPathWindow(const SessionTelemetry& t, int centerIdx, std::int64_t rivalCarIdx,
                                  const std::string& rivalToken, const story::TrackSpline& spline, bool timeOrdered) {
  story::PathWindow w;
  w.cars = std::vector<std::string>{kSelfToken};
  if (!rivalToken.empty()) w.cars->push_back(rivalToken);
  w.frames = std::vector<story::PathFrame>{};

  const std::vector<Frame>& frames = t.Frames;
  if (frames.empty()) return w;
  // A centre outside the frames is a detector fault; draw the nearest frame
  // rather than reading past the list.
  const std::size_t center = static_cast<std::size_t>(std::clamp<long long>(centerIdx, 0, frames.size() - 1));
  const double centerT = frames[center].SessionTimeS;
  const double lo = centerT - kWindowHalfS;
  const double hi = centerT + kWindowHalfS;
  auto inWindow = [lo, hi](const Frame& f) { return f.SessionTimeS >= lo && f.SessionTimeS <= hi; };

  // The window is every frame whose time is in range, wherever it stands in
  // the list. In the usual time-ordered list those frames are one run found
  // by binary search; otherwise the whole list is scanned.
  std::vector<std::size_t> window;
  if (timeOrdered) {
    auto first = std::lower_bound(frames.begin(), frames.end(), lo,
                                  [](const Frame& f, double v) { return f.SessionTimeS < v; });
    auto last = std::upper_bound(first, frames.end(), hi, [](double v, const Frame& f) { return v < f.SessionTimeS; });
    window.reserve(static_cast<std::size_t>(last - first));
    for (auto it = first; it != last; ++it) window.push_back(static_cast<std::size_t>(it - frames.begin()));
  } else {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (inWindow(frames[i])) window.push_back(i);
    }
  }
  if (window.empty()) window.push_back(center);
  const std::size_t n = window.size();
  const std::size_t step = n <= kMaxPathFrames ? 1 : (n + kMaxPathFrames - 1) / kMaxPathFrames;

  const bool withRival = !rivalToken.empty() && rivalCarIdx >= 0;
  w.frames->reserve(std::min(n, kMaxPathFrames));
  for (std::size_t k = 0; k < n; k += step) {
    const Frame& fr = frames[window[k]];
    story::PathFrame pf;
    std::map<std::string, story::Point3> pos;
    pos[kSelfToken] = telemetry::SampleSpline(spline, fr.LapDistPct);
    if (withRival) {
      bool found = false;
      for (const CarSample& c : t.Cars(fr)) {
        if (c.CarIdx != rivalCarIdx) continue;
        pos[rivalToken] = telemetry::SampleSpline(spline, c.LapDistPct);
        found = true;
        break;
      }
      if (!found) pos[rivalToken] = substituteRivalPoint(spline, fr.LapDistPct);
    }
    pf.pos = std::move(pos);
    pf.t = round2(fr.SessionTimeS - centerT);
    pf.speed_kph = round1(fr.SpeedMPS * 3.6);
    if (fr.Brake) pf.brake_pct = round1(*fr.Brake * 100);
    if (fr.Throttle) pf.throttle_pct = round1(*fr.Throttle * 100);
    w.frames->push_back(std::move(pf));
  }
  return w;
}

namespace {

// Yaw rate is lateral grip over speed, so every slow corner turns the car
// fast on every lap. What tells of a moment on the edge is a yaw rate well
// above what the same place gives on the driver's other laps: the lap is cut
// into kYawBins places, each lap's largest yaw rate in each place is taken,
// and a place's usual value is the median over the laps that pass it.
constexpr int kYawBins = 100;
constexpr double kUnusualYawRadS = 0.4;
// Below this many laps through a place there is no usual value to exceed.
constexpr int kMinYawLaps = 3;

int yawBin(double pct) {
  if (!(pct >= 0) || pct > 1) return -1;
  return std::min(kYawBins - 1, static_cast<int>(pct * kYawBins));
}

// Per lap summary, whether some place of the lap saw a yaw rate unusual for it.
std::vector<bool> unusualYawLaps(const SessionTelemetry& t, const std::vector<lapSummary>& laps) {
  const std::vector<Frame>& frames = t.Frames;
  const std::size_t nl = laps.size();
  std::vector<double> lapMax(nl * kYawBins, -1);  // -1: the lap has no yaw sample there
  for (std::size_t j = 0; j < nl; ++j) {
    for (int i = laps[j].startIdx; i <= laps[j].endIdx; ++i) {
      const Frame& f = frames[static_cast<std::size_t>(i)];
      const int b = yawBin(f.LapDistPct);
      if (!f.YawRateRadS || b < 0 || !std::isfinite(*f.YawRateRadS)) continue;
      double& m = lapMax[j * kYawBins + static_cast<std::size_t>(b)];
      m = std::max(m, std::abs(*f.YawRateRadS));
    }
  }
  std::vector<double> usual(kYawBins, std::numeric_limits<double>::quiet_NaN());
  std::vector<double> values;
  for (int b = 0; b < kYawBins; ++b) {
    values.clear();
    for (std::size_t j = 0; j < nl; ++j) {
      const double m = lapMax[j * kYawBins + static_cast<std::size_t>(b)];
      if (m >= 0) values.push_back(m);
    }
    if (static_cast<int>(values.size()) < kMinYawLaps) continue;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    usual[static_cast<std::size_t>(b)] = values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  }
  std::vector<bool> out(nl, false);
  for (std::size_t j = 0; j < nl; ++j) {
    for (int b = 0; b < kYawBins && !out[j]; ++b) {
      const double m = lapMax[j * kYawBins + static_cast<std::size_t>(b)];
      if (m < 0 || std::isnan(usual[static_cast<std::size_t>(b)])) continue;
      // The neighbouring places count too: a line a few metres earlier or
      // later on another lap moves a corner's peak across a place boundary.
      double ref = usual[static_cast<std::size_t>(b)];
      for (int d : {-1, 1}) {
        const double u = usual[static_cast<std::size_t>((b + d + kYawBins) % kYawBins)];
        if (!std::isnan(u)) ref = std::max(ref, u);
      }
      if (m > ref + kUnusualYawRadS) out[j] = true;
    }
  }
  return out;
}

// Whether a car is racing the focal car: on track (not in the pit lane),
// within half a lap of it on the road (so not a car being lapped or lapping
// it), and, where both positions are known, running directly ahead or behind.
bool racingFocal(const CarSample& c, const CarSample* focal, std::int64_t focalPos, const PitLaneTracker& pits) {
  if (c.TrackSurface == telemetry::kSurfaceNoData || pits.InPitLane(c)) return false;
  if (focal != nullptr) {
    const double apart = (c.Lap + c.LapDistPct) - (focal->Lap + focal->LapDistPct);
    if (std::isfinite(apart) && std::abs(apart) >= 0.5) return false;
  }
  if (focalPos > 0 && c.Position > 0) {
    // Both positive, so the difference cannot overflow.
    const std::int64_t apartPlaces = c.Position - focalPos;
    if (apartPlaces != 1 && apartPlaces != -1) return false;
  }
  return true;
}

}  // namespace

std::vector<story::TensionPoint> buildTensionSeries(const SessionTelemetry& t, const std::vector<lapSummary>& laps,
                                                    double medianLapTime, std::int64_t playerIdx) {
  // What raises a lap's tension: something happening to the focal car on it
  // (an incident, an off-track excursion, a place gained or lost on track),
  // a car racing it close by, a yaw rate unusual for the place, the start,
  // and a pit stop. A place gained because the cars passed were in the pit
  // lane, or changed in the pit cycle, is no racing event.
  constexpr double kBase = 0.25;
  constexpr double kEvent = 0.55;
  constexpr double kCloseGapS = 0.8;
  constexpr double kGapWeight = 0.6;
  constexpr double kYaw = 0.25;
  constexpr double kStart = 0.28;
  constexpr double kPitFloor = 0.55;

  std::vector<story::TensionPoint> out;
  out.reserve(laps.size());
  const std::vector<Frame>& frames = t.Frames;
  const std::vector<bool> unusualYaw = unusualYawLaps(t, laps);
  PitLaneTracker pits;
  std::vector<CarSample> racing;
  // Laps are runs of the frame list in order, so the tracker sees every
  // frame once and in order; the frame before the first lap is none.
  for (std::size_t j = 0; j < laps.size(); ++j) {
    const lapSummary& l = laps[j];
    const Frame& first = frames[l.startIdx];
    bool incident = false;
    bool event = false;
    double minGap = 9.9;
    for (int i = l.startIdx; i <= l.endIdx; ++i) {
      const Frame& f = frames[i];
      const telemetry::CarSpan cars = t.Cars(f);
      pits.Update(cars, playerIdx);
      if (f.PlayerCarMyIncidentCount > first.PlayerCarMyIncidentCount) incident = true;
      const Frame* prev = i > 0 ? &frames[static_cast<std::size_t>(i) - 1] : nullptr;
      if (prev != nullptr && isOffTrack(f) && !isOffTrack(*prev)) event = true;
      if (inPitLane(f) || (prev != nullptr && inPitLane(*prev))) continue;
      if (prev != nullptr && prev->PlayerCarPosition >= 1 && f.PlayerCarPosition >= 1 &&
          prev->PlayerCarPosition != f.PlayerCarPosition &&
          !(f.PlayerCarPosition < prev->PlayerCarPosition &&
            gainedThroughPits(cars, playerIdx, prev->PlayerCarPosition, f.PlayerCarPosition, pits))) {
        event = true;
      }
      // The span yields samples by value (it may be the compact pool), so the
      // focal sample is kept as a copy.
      std::optional<CarSample> focalSample;
      for (const CarSample c : cars) {
        if (c.CarIdx == playerIdx) {
          focalSample = c;
          break;
        }
      }
      const CarSample* focal = focalSample ? &*focalSample : nullptr;
      racing.clear();
      for (const CarSample& c : cars) {
        if (c.CarIdx == playerIdx || racingFocal(c, focal, f.PlayerCarPosition, pits)) racing.push_back(c);
      }
      const RivalGap g = nearestRival(f, racing, playerIdx, 2.0);
      if (g.found && g.gap < minGap) minGap = g.gap;
    }
    double tension = kBase;
    if (minGap < kCloseGapS) tension += kGapWeight * (kCloseGapS - minGap);
    if (incident || event) tension += kEvent;
    if (unusualYaw[j]) tension += kYaw;
    if (l.lap == 1) tension += kStart;
    if (l.onPit) tension = std::max(tension, kPitFloor);

    // A piece of a lap left by the start or end of the recording has no lap
    // time to compare.
    const double delta = medianLapTime > 0 && l.timeS > 5 && !l.fragment ? l.timeS - medianLapTime : 0;
    const Frame& mid = frames[(static_cast<std::size_t>(l.startIdx) + l.endIdx) / 2];

    story::TensionPoint p;
    p.lap = l.lap;
    p.session_time_s = round2(mid.SessionTimeS);
    p.dist_pct = round3(mid.LapDistPct);
    p.tension = round2(clamp(tension, 0.12, 1));
    p.position = frames[l.endIdx].PlayerCarPosition;
    p.delta_s = round2(delta);
    p.incident = incident;
    out.push_back(p);
  }
  return out;
}

}  // namespace lapwright::detect::internal
