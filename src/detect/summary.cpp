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

bool tooClose(const selectionKey& c, const std::vector<selectionKey>& chosen, double minSep) {
  for (const selectionKey& o : chosen) {
    if (std::abs(c.sessionTimeS - o.sessionTimeS) < minSep) return true;
  }
  return false;
}

}  // namespace

std::vector<std::size_t> selectTopMomentIndices(const std::vector<selectionKey>& keys,
                                                const std::vector<Frame>& frames, int maxMoments) {
  std::vector<std::size_t> picked;
  if (keys.empty() || maxMoments <= 0) return picked;

  double totalSpan = 0;
  if (frames.size() >= 2) totalSpan = frames.back().SessionTimeS - frames.front().SessionTimeS;
  double minSep = 12;
  if (totalSpan > 0 && totalSpan < 120) minSep = std::max(1.0, totalSpan / (maxMoments + 2));

  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double sa = severityKey(keys[a].severity);
    const double sb = severityKey(keys[b].severity);
    if (sa != sb) return sa > sb;
    return timeKey(keys[a].sessionTimeS) < timeKey(keys[b].sessionTimeS);
  });

  const std::size_t budget = static_cast<std::size_t>(maxMoments);
  std::vector<bool> taken(keys.size(), false);
  std::vector<selectionKey> chosen;
  std::vector<std::string_view> kindsSeen;
  auto choose = [&](std::size_t idx) {
    chosen.push_back(keys[idx]);
    picked.push_back(idx);
    taken[idx] = true;
  };

  // Diversity first: one moment per kind, then fill with the strongest rest.
  for (std::size_t idx : order) {
    if (chosen.size() >= budget) break;
    const selectionKey& c = keys[idx];
    if (std::find(kindsSeen.begin(), kindsSeen.end(), c.kind) != kindsSeen.end()) continue;
    if (tooClose(c, chosen, minSep)) continue;
    choose(idx);
    kindsSeen.push_back(c.kind);
  }
  for (std::size_t idx : order) {
    if (chosen.size() >= budget) break;
    // An already chosen candidate is at distance 0 from itself, so the
    // separation test skips it too; `taken` also covers a separation of 0.
    if (taken[idx] || tooClose(keys[idx], chosen, minSep)) continue;
    choose(idx);
  }

  std::stable_sort(picked.begin(), picked.end(), [&](std::size_t a, std::size_t b) {
    return timeKey(keys[a].sessionTimeS) < timeKey(keys[b].sessionTimeS);
  });
  return picked;
}

std::vector<momentCandidate> selectTopMoments(const std::vector<momentCandidate>& candidates,
                                              const std::vector<Frame>& frames, int maxMoments) {
  std::vector<selectionKey> keys;
  keys.reserve(candidates.size());
  for (const momentCandidate& c : candidates) keys.push_back({c.severity, c.sessionTimeS, c.kind});
  std::vector<momentCandidate> chosen;
  for (std::size_t idx : selectTopMomentIndices(keys, frames, maxMoments)) chosen.push_back(candidates[idx]);
  return chosen;
}

// A long, close race yields a close fight on most frames. Selection reads
// only the kind, time and severity of each candidate, so the pool holds keys
// in the driver's order, and the full candidate of a close fight (texts and
// snapshot) is made only once it is selected.
std::vector<momentCandidate> selectMoments(const SessionTelemetry& t, const std::vector<lapSummary>& laps,
                                           double medianLapTime, std::int64_t playerIdx, int maxMoments) {
  const std::vector<momentCandidate> bestLaps = detectBestLapAndPurpleSectors(t, laps, medianLapTime);
  const positionFindings positionMoments = findOvertakesAndBattles(t, playerIdx);
  const std::vector<momentCandidate> incidents = detectIncidentsAndMistakes(t);
  const std::vector<momentCandidate> saves = detectSavesOfRace(t, playerIdx, t.HasPedalChannels);
  const std::vector<momentCandidate> pivots = detectStrategyPivots(t, laps, medianLapTime, playerIdx);

  // Where a key's candidate is: a full candidate, or else a close fight.
  struct origin {
    const momentCandidate* candidate = nullptr;
    const closeFight* fight = nullptr;
  };
  const std::size_t total = bestLaps.size() + positionMoments.changes.size() + positionMoments.fights.size() +
                            incidents.size() + saves.size() + pivots.size();
  std::vector<selectionKey> keys;
  std::vector<origin> origins;
  keys.reserve(total);
  origins.reserve(total);
  auto addCandidate = [&](const momentCandidate& c) {
    keys.push_back({c.severity, c.sessionTimeS, c.kind});
    origins.push_back({.candidate = &c});
  };
  auto addAll = [&](const std::vector<momentCandidate>& cs) {
    for (const momentCandidate& c : cs) addCandidate(c);
  };
  addAll(bestLaps);
  // The position detector's own order: its two lists merged by frame.
  auto change = positionMoments.changes.begin();
  for (const closeFight& f : positionMoments.fights) {
    for (; change != positionMoments.changes.end() && change->frameIdx < f.frameIdx; ++change) addCandidate(*change);
    const double timeS = t.Frames[static_cast<std::size_t>(f.frameIdx)].SessionTimeS;
    keys.push_back({closeFightSeverity(f.gap), timeS, "battle"});
    origins.push_back({.fight = &f});
  }
  for (; change != positionMoments.changes.end(); ++change) addCandidate(*change);
  addAll(incidents);
  addAll(saves);
  addAll(pivots);

  std::vector<momentCandidate> selected;
  for (std::size_t k : selectTopMomentIndices(keys, t.Frames, maxMoments)) {
    const origin& o = origins[k];
    selected.push_back(o.candidate ? *o.candidate : closeFightCandidate(t, *o.fight));
  }
  return selected;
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
