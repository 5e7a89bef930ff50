// Path windows (a short replay of positions around each moment) and the
// per-lap tension series.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>

#include "detect/internal.h"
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

story::PathWindow buildPathWindow(const SessionTelemetry& t, int centerIdx, int rivalCarIdx,
                                  const std::string& rivalToken, const story::TrackSpline& spline) {
  return buildPathWindow(t, centerIdx, rivalCarIdx, rivalToken, spline, framesInTimeOrder(t.Frames));
}

story::PathWindow buildPathWindow(const SessionTelemetry& t, int centerIdx, int rivalCarIdx,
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

std::vector<story::TensionPoint> buildTensionSeries(const SessionTelemetry& t, const std::vector<lapSummary>& laps,
                                                    double medianLapTime, int playerIdx) {
  std::vector<story::TensionPoint> out;
  out.reserve(laps.size());
  const std::vector<Frame>& frames = t.Frames;
  for (const lapSummary& l : laps) {
    const Frame& first = frames[l.startIdx];
    bool incident = false;
    double minGap = 9.9;
    double maxYaw = 0;
    for (int i = l.startIdx; i <= l.endIdx; ++i) {
      const Frame& f = frames[i];
      if (f.PlayerCarMyIncidentCount > first.PlayerCarMyIncidentCount) incident = true;
      const RivalGap g = nearestRival(f, t.Cars(f), playerIdx, 2.0);
      if (g.found && g.gap < minGap) minGap = g.gap;
      if (f.YawRateRadS) maxYaw = std::max(maxYaw, std::abs(*f.YawRateRadS));
    }
    double tension = minGap < 0.8 ? 0.25 + 0.6 * (0.8 - minGap) : 0.25;
    if (incident) tension += 0.35;
    if (maxYaw > 0.8) tension += 0.25;
    if (l.lap == 1) tension += 0.28;
    if (l.onPit) tension = std::max(tension, 0.55);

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
