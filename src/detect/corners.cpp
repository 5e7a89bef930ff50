// Corner autopsies: the lap cut into twenty zones, every clean lap timed zone
// by zone, and the three worst separate zones explained against the best lap.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "detect/internal.h"
#include "detect/track_state.h"
#include "telemetry/spline.h"

namespace lapwright::detect::internal {

namespace {

constexpr int kZones = 20;
constexpr double kZoneWidth = 0.05;
constexpr int kMinLapFrames = 20;
constexpr double kMinZoneS = 0.05;
constexpr double kMinAvgLossS = 0.02;
constexpr double kMinWeightedLossS = 0.1;
constexpr double kBrakeWeight = 1.35;
constexpr double kBrakeOn = 0.25;
constexpr double kThrottleOn = 0.6;
constexpr std::size_t kGhostSamples = 12;
constexpr double kMinTrackM = 500;
constexpr double kFallbackTrackM = 4000;
constexpr double kExitSpeedMPS = 38;
constexpr double kBrakeFragmentM = 1.5;
constexpr double kThrottleFragmentS = 0.05;
constexpr int kMaxAutopsies = 3;

struct cornerBucketStats {
  std::int64_t lap = 0;
  double durationS = 0;
  double avgBrake = 0;
  double avgThrottle = 0;
  double brakePct = 0;
  double throttlePct = 0;
  bool hasBrake = false;
  bool hasThrottle = false;
  std::vector<story::GhostSample> samples;
};

struct scoredCorner {
  int bucket = 0;
  story::CornerAutopsy aut;
};

// Zone b holds [b × 0.05, (b + 1) × 0.05), the last zone also 1 itself. The
// bounds are compared exactly as written so that a fraction on a boundary
// lands where that definition puts it; -1 for fractions outside [0, 1].
int zoneOf(double pct) {
  if (!(pct >= 0) || pct > 1) return -1;
  if (pct == 1) return kZones - 1;
  int b = std::min(kZones - 1, static_cast<int>(pct * kZones));
  while (b > 0 && pct < b * kZoneWidth) --b;
  while (b < kZones - 1 && pct >= (b + 1) * kZoneWidth) ++b;
  return b;
}

// When the car crossed lap fraction `bound` between the consecutive frames a
// and b, by linear interpolation; nullopt when the two do not straddle it. A
// step across the line (0.99 to 0.01) is unwrapped, and a bound of 0 is then
// the line at 1.
std::optional<double> crossingTime(const Frame& a, const Frame& b, double bound) {
  const double pa = a.LapDistPct;
  double pb = b.LapDistPct;
  if (pb < pa - 0.5) {
    pb += 1;
    if (bound == 0) bound = 1;
  }
  const double dt = b.SessionTimeS - a.SessionTimeS;
  if (!(pa < bound && bound <= pb && pb - pa < 0.5 && dt > 0)) return std::nullopt;
  return a.SessionTimeS + (bound - pa) / (pb - pa) * dt;
}

// Measures one lap's pass through zone `b`: its frames within [first, last]
// (frames of other zones in between are stray and left out). False when the
// pass is too short to time.
bool measureZone(const std::vector<Frame>& frames, int b, std::size_t first, std::size_t last,
                 const story::TrackSpline& spline, std::int64_t lap, cornerBucketStats& out) {
  std::size_t n = 0;
  for (std::size_t i = first; i <= last; ++i) {
    if (zoneOf(frames[i].LapDistPct) == b) ++n;
  }
  if (n < 2) return false;
  // The pass is timed from the crossing of the zone's lower bound to that of
  // its upper bound, found between the frames on either side. Timing it from
  // its first to its last frame inside would leave out up to a frame interval
  // at each end, which at low sample rates is more than the losses looked for.
  // A frame exactly on a bound is its own crossing. A pass with a bound
  // that no pair of frames brackets (at the ends of the recording, or across
  // a gap in it) cannot be timed alike and is left out.
  const double lo = b * kZoneWidth;
  const double hi = b + 1 == kZones ? 1.0 : (b + 1) * kZoneWidth;
  std::optional<double> t0;
  std::optional<double> t1;
  // A lap fraction that wraps a frame late at the line puts the bracketing
  // pair a frame or two further out, so the search goes on for a second.
  constexpr double kSearchS = 1.0;
  if (frames[first].LapDistPct == lo) {
    t0 = frames[first].SessionTimeS;
  } else {
    for (std::size_t k = first; k > 0 && !t0; --k) {
      if (frames[first].SessionTimeS - frames[k - 1].SessionTimeS > kSearchS) break;
      t0 = crossingTime(frames[k - 1], frames[k], lo);
    }
  }
  if (frames[last].LapDistPct == hi) {
    t1 = frames[last].SessionTimeS;
  } else {
    for (std::size_t k = last + 1; k < frames.size() && !t1; ++k) {
      if (frames[k].SessionTimeS - frames[last].SessionTimeS > kSearchS) break;
      t1 = crossingTime(frames[k - 1], frames[k], hi);
    }
  }
  if (!t0 || !t1) return false;
  const double duration = *t1 - *t0;
  if (!(duration > kMinZoneS)) return false;

  out.lap = lap;
  out.durationS = duration;
  double brakeSum = 0;
  double throttleSum = 0;
  int brakeCount = 0;
  int throttleCount = 0;
  std::size_t minSpeedIdx = first;
  for (std::size_t i = first; i <= last; ++i) {
    const Frame& f = frames[i];
    if (zoneOf(f.LapDistPct) != b) continue;
    if (f.Brake) {
      brakeSum += *f.Brake;
      ++brakeCount;
      if (!out.hasBrake && *f.Brake >= kBrakeOn) {
        out.hasBrake = true;
        out.brakePct = f.LapDistPct;
      }
    }
    if (f.Throttle) {
      throttleSum += *f.Throttle;
      ++throttleCount;
    }
    if (f.SpeedMPS < frames[minSpeedIdx].SpeedMPS) minSpeedIdx = i;
  }
  out.avgBrake = brakeCount > 0 ? brakeSum / brakeCount : 0;
  out.avgThrottle = throttleCount > 0 ? throttleSum / throttleCount : 0;
  for (std::size_t i = minSpeedIdx; i <= last; ++i) {
    const Frame& f = frames[i];
    if (f.Throttle && *f.Throttle >= kThrottleOn && zoneOf(f.LapDistPct) == b) {
      out.hasThrottle = true;
      out.throttlePct = f.LapDistPct;
      break;
    }
  }

  const std::size_t step = n <= kGhostSamples ? 1 : (n + kGhostSamples - 1) / kGhostSamples;
  out.samples.reserve((n + step - 1) / step);
  std::size_t k = 0;
  for (std::size_t i = first; i <= last; ++i) {
    const Frame& f = frames[i];
    if (zoneOf(f.LapDistPct) != b) continue;
    if (k++ % step != 0) continue;
    story::GhostSample g;
    g.dist_pct = round3(f.LapDistPct);
    g.point = telemetry::SampleSpline(spline, f.LapDistPct);
    g.speed_kph = round1(f.SpeedMPS * 3.6);
    g.brake_pct = f.Brake ? round1(*f.Brake * 100) : 0;
    g.throttle_pct = f.Throttle ? round1(*f.Throttle * 100) : 0;
    g.time_s = round2(f.SessionTimeS - *t0);
    out.samples.push_back(g);
  }
  return true;
}

// One pass over a lap: for every zone, the frame span of the car's pass
// through it. Normally a zone is one unbroken run of frames. Frames that come
// back to a zone within kRejoinS belong to the same pass (a lap fraction that
// jitters across a zone boundary); a return after longer is another pass, and
// the longest pass is kept. That keeps frames whose lap fraction wraps a few
// frames off the lap counter at the line from stretching the last zone (or
// the first) over the whole lap.
void zonePasses(const std::vector<Frame>& frames, const lapSummary& l, std::array<int, kZones>& first,
                std::array<int, kZones>& last) {
  constexpr double kRejoinS = 1.0;
  std::array<int, kZones> curFirst;
  std::array<int, kZones> curLast;
  first.fill(-1);
  last.fill(-1);
  curFirst.fill(-1);
  curLast.fill(-1);
  auto keep = [&](int z) {
    if (curFirst[z] < 0) return;
    if (first[z] < 0 || curLast[z] - curFirst[z] > last[z] - first[z]) {
      first[z] = curFirst[z];
      last[z] = curLast[z];
    }
  };
  for (int i = l.startIdx; i <= l.endIdx; ++i) {
    const Frame& f = frames[static_cast<std::size_t>(i)];
    const int z = zoneOf(f.LapDistPct);
    if (z < 0) continue;
    // An unbroken run stays one pass however coarse the sampling (the demo
    // records 40 frames a lap, seconds apart).
    if (curFirst[z] >= 0 && (curLast[z] == i - 1 ||
                             f.SessionTimeS - frames[static_cast<std::size_t>(curLast[z])].SessionTimeS <= kRejoinS)) {
      curLast[z] = i;
      continue;
    }
    keep(z);
    curFirst[z] = i;
    curLast[z] = i;
  }
  for (int z = 0; z < kZones; ++z) keep(z);
}

bool lapFractionMoves(const std::vector<Frame>& frames, const lapSummary& l) {
  const double first = frames[static_cast<std::size_t>(l.startIdx)].LapDistPct;
  for (int i = l.startIdx + 1; i <= l.endIdx; ++i) {
    if (frames[static_cast<std::size_t>(i)].LapDistPct != first) return true;
  }
  return false;
}

std::string coachingText(double avgLoss, int n, double totalLoss, double brakeDeltaM, double throttleDeltaS) {
  std::string text = fmt::format("Losing {}s/lap across {} clean laps ({}s total). ", base::FormatFixed(avgLoss, 2), n,
                                 base::FormatFixed(totalLoss, 2));
  if (std::abs(brakeDeltaM) >= kBrakeFragmentM) {
    if (brakeDeltaM > 0) {
      text += fmt::format("Braking {}m earlier than best lap; ", base::FormatFixed(brakeDeltaM, 1));
    } else {
      text += fmt::format("Braking {}m deeper than best lap; ", base::FormatFixed(std::abs(brakeDeltaM), 1));
    }
  }
  // The last fragment follows either the braking fragment's semicolon or the
  // first sentence's full stop; after a full stop it starts a sentence.
  const bool sentenceStart = text.back() == ' ' && text[text.size() - 2] == '.';
  std::string last;
  if (std::abs(throttleDeltaS) >= kThrottleFragmentS) {
    if (throttleDeltaS > 0) {
      last = fmt::format("delaying throttle pickup by {}s past apex.", base::FormatFixed(throttleDeltaS, 2));
    } else {
      last = fmt::format("picking up throttle {}s earlier than typical.", base::FormatFixed(std::abs(throttleDeltaS), 2));
    }
  } else {
    last = "carry more mid-corner minimum speed toward exit.";
  }
  if (sentenceStart) last[0] = static_cast<char>(last[0] - 'a' + 'A');
  return text + last;
}

// The number the zone's name gives: the track sector (counted from 1 in
// lap order) that holds the middle of the zone when the recording lists its
// sectors, so that names match the sectors the page marks; else the zone's
// own number, 1 to 20.
int zoneSectorNumber(int b, const std::vector<telemetry::SectorInfo>& sectors) {
  std::vector<double> starts;
  for (const telemetry::SectorInfo& s : sectors) {
    if (s.StartPct >= 0 && s.StartPct < 1) starts.push_back(s.StartPct);
  }
  if (starts.empty()) return b + 1;
  std::sort(starts.begin(), starts.end());
  const double middle = (b + 0.5) * kZoneWidth;
  // A zone before the first sector's start lies in the last sector, which
  // runs on across the line.
  int n = static_cast<int>(starts.size());
  for (int k = 0; k < static_cast<int>(starts.size()); ++k) {
    if (starts[static_cast<std::size_t>(k)] <= middle) n = k + 1;
  }
  return n;
}

std::optional<story::CornerAutopsy> scoreZone(int b, std::vector<cornerBucketStats>& list, double trackLen,
                                              const std::vector<telemetry::SectorInfo>& sectors) {
  const int n = static_cast<int>(list.size());
  if (n < 2) return std::nullopt;
  std::stable_sort(list.begin(), list.end(), [](const cornerBucketStats& x, const cornerBucketStats& y) {
    return x.durationS < y.durationS;
  });
  const cornerBucketStats& best = list.front();
  const cornerBucketStats& typical = list[static_cast<std::size_t>(n / 2)];
  double sum = 0;
  for (const cornerBucketStats& s : list) sum += s.durationS;
  const double avgLoss = sum / n - best.durationS;
  if (avgLoss <= kMinAvgLossS) return std::nullopt;
  const double totalLoss = n * avgLoss;
  const double weight = best.hasBrake || typical.hasBrake ? kBrakeWeight : 1;
  if (totalLoss * weight <= kMinWeightedLossS) return std::nullopt;

  const double brakeDeltaM =
      best.hasBrake && typical.hasBrake ? round1((best.brakePct - typical.brakePct) * trackLen) : 0;
  const double throttleDeltaS =
      best.hasThrottle && typical.hasThrottle ? round2((typical.throttlePct - best.throttlePct) * trackLen / kExitSpeedMPS)
                                              : 0;
  story::CornerAutopsy a;
  a.start_dist_pct = round3(b * kZoneWidth);
  a.end_dist_pct = round3((b + 1) * kZoneWidth);
  a.corner = fmt::format("Sector {} Zone ({}\u2013{}%)", zoneSectorNumber(b, sectors), std::lround(a.start_dist_pct * 100),
                         std::lround(a.end_dist_pct * 100));
  a.total_loss_s = round2(totalLoss);
  a.avg_loss_per_lap_s = round2(avgLoss);
  a.lap_count = n;
  a.best_lap = best.lap;
  a.typical_lap = typical.lap;
  a.brake_point_delta_m = brakeDeltaM;
  a.throttle_pickup_delta_s = throttleDeltaS;
  a.best_brake_pct = round1(best.avgBrake * 100);
  a.typical_brake_pct = round1(typical.avgBrake * 100);
  a.best_throttle_pct = round1(best.avgThrottle * 100);
  a.typical_throttle_pct = round1(typical.avgThrottle * 100);
  a.ai_coaching = coachingText(avgLoss, n, totalLoss, brakeDeltaM, throttleDeltaS);
  a.ghost_paths.best = best.samples;
  a.ghost_paths.typical = typical.samples;
  return a;
}

}  // namespace

double estimateTrackLength(const story::TrackSpline& spline) {
  if (!spline.points || spline.points->size() < 2) return 0;
  const std::vector<story::Point3>& p = *spline.points;
  double total = 0;
  for (std::size_t i = 1; i < p.size(); ++i) {
    const double dx = p[i][0] - p[i - 1][0];
    const double dy = p[i][1] - p[i - 1][1];
    const double dz = p[i][2] - p[i - 1][2];
    total += std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  return total;
}

std::vector<story::CornerAutopsy> detectCornerAutopsies(const SessionTelemetry& t, const story::TrackSpline& spline,
                                                         const std::vector<lapSummary>& laps) {
  std::vector<story::CornerAutopsy> out;
  if (!t.HasPedalChannels) return out;
  const std::vector<Frame>& frames = t.Frames;

  // A fragment of a lap left by the start or end of the recording has one
  // zone cut short, which would pass for the best time there. A lap whose
  // lap fraction never moves (a recording without that channel) would put
  // the whole lap into one zone.
  std::vector<std::size_t> qualifying;
  for (std::size_t j = 0; j < laps.size(); ++j) {
    const lapSummary& l = laps[j];
    if (l.clean && l.endIdx - l.startIdx >= kMinLapFrames && !isLapFragment(frames, laps, j) &&
        lapFractionMoves(frames, l)) {
      qualifying.push_back(j);
    }
  }
  if (qualifying.size() < 2) return out;

  std::array<std::vector<cornerBucketStats>, kZones> zones;
  std::array<int, kZones> first{};
  std::array<int, kZones> last{};
  for (std::size_t j : qualifying) {
    const lapSummary& l = laps[j];
    zonePasses(frames, l, first, last);
    for (int b = 0; b < kZones; ++b) {
      if (first[b] < 0) continue;
      cornerBucketStats s;
      if (measureZone(frames, b, static_cast<std::size_t>(first[b]), static_cast<std::size_t>(last[b]), spline, l.lap,
                      s)) {
        zones[static_cast<std::size_t>(b)].push_back(std::move(s));
      }
    }
  }

  double trackLen = estimateTrackLength(spline);
  if (trackLen < kMinTrackM) trackLen = kFallbackTrackM;

  std::vector<scoredCorner> scored;
  for (int b = 0; b < kZones; ++b) {
    std::optional<story::CornerAutopsy> a = scoreZone(b, zones[static_cast<std::size_t>(b)], trackLen, t.Sectors);
    if (a) scored.push_back(scoredCorner{b, std::move(*a)});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const scoredCorner& x, const scoredCorner& y) {
    return x.aut.total_loss_s > y.aut.total_loss_s;
  });

  std::vector<int> taken;
  for (scoredCorner& s : scored) {
    if (static_cast<int>(taken.size()) >= kMaxAutopsies) break;
    bool nearTaken = false;
    for (int b : taken) {
      int d = std::abs(s.bucket - b);
      if (d > kZones / 2) d = kZones - d;
      if (d <= 1) nearTaken = true;
    }
    if (nearTaken) continue;
    taken.push_back(s.bucket);
    out.push_back(std::move(s.aut));
  }
  return out;
}

}  // namespace lapwright::detect::internal
