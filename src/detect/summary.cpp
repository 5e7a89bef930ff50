// Lap summaries, the median lap, frame snapshots, the nearest rival, the
// rounding every stored number goes through, moment selection, the archetype
// and the small text helpers of the story.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string_view>

#include "base/gofmt.h"
#include "detect/internal.h"
#include "detect/track_state.h"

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
    const std::int64_t lapNo = frames[start].Lap;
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
  for (std::size_t j = 0; j < laps.size(); ++j) laps[j].fragment = isLapFragment(frames, laps, j);
  return laps;
}

bool isPaceLoss(const Frame& prev, const Frame& fr) {
  constexpr double kSpeedLossKph = 95;
  constexpr double kSpeedLossMinMPS = 30;
  return (prev.SpeedMPS - fr.SpeedMPS) * 3.6 >= kSpeedLossKph && !fr.OnPitRoad && prev.SpeedMPS > kSpeedLossMinMPS;
}

bool isCleanLap(const SessionTelemetry& t, const std::vector<lapSummary>& laps, std::size_t lapIdx) {
  const lapSummary& l = laps[lapIdx];
  if (!l.clean || isLapFragment(t.Frames, laps, lapIdx)) return false;
  // The mistake detector reports a frame against the lap it lies in, so the
  // step into the lap's first frame counts for this lap.
  const int from = std::max(1, l.startIdx);
  for (int i = from; i <= l.endIdx; ++i) {
    const Frame& prev = t.Frames[static_cast<std::size_t>(i) - 1];
    const Frame& fr = t.Frames[static_cast<std::size_t>(i)];
    if (isPaceLoss(prev, fr) || (isOffTrack(fr) && !isOffTrack(prev))) return false;
  }
  return true;
}

bool isRaceSession(const SessionTelemetry& t) {
  if (t.SessionType.empty()) return true;
  std::string lower;
  for (char c : t.SessionType) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower.find("race") != std::string::npos;
}

std::string fixedText(double v, int decimals) {
  std::string s = base::FormatFixed(v, decimals);
  if (!s.empty() && s.front() == '-' && s.find_first_not_of("0.", 1) == std::string::npos) s.erase(0, 1);
  return s;
}

std::string kphText(double mps) {
  const double shown = std::floor(round1(mps * 3.6) + 0.5);
  return fixedText(shown, 0);
}

double computeMedianLapTime(const std::vector<lapSummary>& laps) {
  // Fragments left by the start or end of the recording would drag the
  // median towards their short times, and every lap would then look slow.
  std::vector<double> times;
  for (const lapSummary& l : laps) {
    if (l.clean && !l.fragment && l.timeS > 5) times.push_back(l.timeS);
  }
  if (times.empty()) {
    for (const lapSummary& l : laps) {
      if (!l.fragment && l.timeS > 5) times.push_back(l.timeS);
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

RivalGap nearestRival(const Frame& f, CarSpan cars, std::int64_t playerIdx, double maxGapS) {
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

namespace {

// Sort keys that keep a strict weak order even when a detector hands over a
// NaN: an unusable severity ranks last, an unusable time sorts after all
// real times.
double severityKey(double v) { return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v; }
double timeKey(double v) { return std::isnan(v) ? std::numeric_limits<double>::infinity() : v; }

bool tooClose(const momentCandidate& c, const std::vector<momentCandidate>& chosen, double minSep) {
  for (const momentCandidate& o : chosen) {
    if (std::abs(c.sessionTimeS - o.sessionTimeS) < minSep) return true;
  }
  return false;
}

}  // namespace

std::vector<momentCandidate> selectTopMoments(const std::vector<momentCandidate>& candidates,
                                              const std::vector<Frame>& frames, int maxMoments) {
  std::vector<momentCandidate> chosen;
  if (candidates.empty() || maxMoments <= 0) return chosen;

  double totalSpan = 0;
  if (frames.size() >= 2) totalSpan = frames.back().SessionTimeS - frames.front().SessionTimeS;
  double minSep = 12;
  if (totalSpan > 0 && totalSpan < 120) minSep = std::max(1.0, totalSpan / (maxMoments + 2));

  // Sort indices rather than records: candidates carry strings.
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double sa = severityKey(candidates[a].severity);
    const double sb = severityKey(candidates[b].severity);
    if (sa != sb) return sa > sb;
    return timeKey(candidates[a].sessionTimeS) < timeKey(candidates[b].sessionTimeS);
  });

  const std::size_t budget = static_cast<std::size_t>(maxMoments);
  std::vector<bool> taken(candidates.size(), false);
  std::vector<std::string> kindsSeen;

  // Diversity first: one moment per kind, then fill with the strongest rest.
  for (std::size_t idx : order) {
    if (chosen.size() >= budget) break;
    const momentCandidate& c = candidates[idx];
    if (std::find(kindsSeen.begin(), kindsSeen.end(), c.kind) != kindsSeen.end()) continue;
    if (tooClose(c, chosen, minSep)) continue;
    chosen.push_back(c);
    taken[idx] = true;
    kindsSeen.push_back(c.kind);
  }
  for (std::size_t idx : order) {
    if (chosen.size() >= budget) break;
    // An already chosen candidate is at distance 0 from itself, so the
    // separation test skips it too; `taken` also covers a separation of 0.
    if (taken[idx] || tooClose(candidates[idx], chosen, minSep)) continue;
    chosen.push_back(candidates[idx]);
    taken[idx] = true;
  }

  std::stable_sort(chosen.begin(), chosen.end(), [](const momentCandidate& a, const momentCandidate& b) {
    return timeKey(a.sessionTimeS) < timeKey(b.sessionTimeS);
  });
  return chosen;
}

std::string classifyArchetype(std::int64_t startPos, std::int64_t finishPos, const std::vector<momentCandidate>& selected,
                              const std::vector<lapSummary>& laps, double medianLapTime) {
  int overtakes = 0;
  int incidents = 0;
  int saves = 0;
  for (const momentCandidate& c : selected) {
    if (c.kind == "overtake") ++overtakes;
    if (c.kind == "incident") ++incidents;
    if (c.kind == "save_of_race") ++saves;
  }
  // Both are places of 1 or more, so the difference cannot overflow.
  const std::int64_t gained = startPos - finishPos;
  if (gained >= 4 && overtakes >= 2 && saves >= 1) return "Late-Braking Brawler";
  if (gained >= 4 && overtakes >= 2) return "Comeback Charger";
  if (saves >= 1 && incidents == 0) return "Lap-1 Survivor";
  // The two labels below tell of a race run steadily or won on track; a
  // driver who finished behind the starting place did neither.
  if (gained < 0) return "Apex Specialist";
  if (medianLapTime > 0 && laps.size() >= 3) {
    int clean = 0;
    int steady = 0;
    for (const lapSummary& l : laps) {
      if (!l.clean || l.fragment) continue;
      ++clean;
      if (std::abs(l.timeS - medianLapTime) <= 0.45) ++steady;
    }
    if (clean >= 3 && static_cast<double>(steady) / clean >= 0.75) return "Clean-Air Metronome";
  }
  if (overtakes >= 1) return "Opportunistic Hunter";
  return "Apex Specialist";
}

std::string renderTokenTemplate(const std::string& tmpl, const std::string& rivalToken) {
  static constexpr std::string_view kRival = "{{RIVAL}}";
  const std::string_view replacement = rivalToken.empty() ? std::string_view("another car") : rivalToken;
  std::string out;
  out.reserve(tmpl.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = tmpl.find(kRival, pos);
    if (hit == std::string::npos) break;
    out.append(tmpl, pos, hit - pos);
    out.append(replacement);
    pos = hit + kRival.size();
  }
  out.append(tmpl, pos, std::string::npos);
  return out;
}

std::string slugShort(const std::string& text) {
  static constexpr std::size_t kMaxLen = 20;
  auto isSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && isSpace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(text[e - 1]))) --e;

  // Lower case is Unicode's simple mapping, under which two letters outside
  // ASCII become ASCII letters: U+0130 (capital I with dot) and U+212A (the
  // Kelvin sign). Every other letter outside ASCII stays a separator.
  const std::string_view view(text);
  std::string out;
  for (std::size_t i = b; i < e && out.size() < kMaxLen; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (view.substr(i, e - i).starts_with("\xc4\xb0")) {
      c = 'i';
      i += 1;
    } else if (view.substr(i, e - i).starts_with("\xe2\x84\xaa")) {
      c = 'k';
      i += 2;
    }
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Leading dashes cannot occur: a separator is never the first byte kept.
  if (out.empty()) return "session";
  return out;
}

}  // namespace lapwright::detect::internal
