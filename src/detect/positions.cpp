// Position and battle moments: places gained and lost by the focal car, and
// close fights in which the position holds.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "detect/internal.h"
#include "detect/track_state.h"

namespace lapwright::detect::internal {

namespace {

constexpr double kRivalBoundS = 0.5;
constexpr double kCloseFightGapS = 0.35;
constexpr double kCloseFightMinSpeedMPS = 25;
// How long after going off track or picking up incident points a lost place
// is still the cost of that moment.
constexpr double kAfterTroubleS = 5;

// base::FormatFixed(v, 2) without its large scratch buffer: close fights
// are formatted on a great many frames, and gaps are small numbers.
std::string fixed2(double v) {
  char buf[32];
  if (std::isfinite(v) && std::abs(v) < 1e12) {
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    if (r.ec == std::errc()) return std::string(buf, r.ptr);
  }
  return base::FormatFixed(v, 2);
}

// The rival of a change of position is the nearest car on track that can
// have swapped places with the focal car: after a gain from lastPos to pos
// the cars passed now hold pos+1 to lastPos, after a loss the cars that
// passed hold lastPos to pos-1. A car known to hold another place (a car
// ahead that merely runs close) is not the one passed; cars without a known
// position stay candidates.
RivalGap rivalForChange(const Frame& fr, CarSpan cars, std::int64_t playerIdx, std::int64_t lastPos, std::int64_t pos,
                        const PitLaneTracker& pits, std::vector<CarSample>& scratch) {
  const std::int64_t from = pos < lastPos ? pos + 1 : lastPos;
  const std::int64_t to = pos < lastPos ? lastPos : pos - 1;
  scratch.clear();
  for (const CarSample& c : cars) {
    if (c.CarIdx != playerIdx) {
      if (pits.InPitLane(c)) continue;
      if (c.Position > 0 && (c.Position < from || c.Position > to)) continue;
    }
    scratch.push_back(c);
  }
  return nearestRival(fr, scratch, playerIdx, kRivalBoundS);
}

// The closest gap to the car passed while the focal car closed on it, over
// the seconds before the swap of places. The gap on the frame of the swap is
// about zero by construction (the cars are level), so it says nothing.
std::optional<double> approachGap(const SessionTelemetry& t, std::size_t swapIdx, std::int64_t playerIdx, std::int64_t rivalIdx) {
  constexpr double kApproachS = 3;
  const std::vector<Frame>& frames = t.Frames;
  const double swapT = frames[swapIdx].SessionTimeS;
  std::optional<double> best;
  CarSample pair[2];
  for (std::size_t k = swapIdx; k-- > 0;) {
    const Frame& f = frames[k];
    if (!(swapT - f.SessionTimeS <= kApproachS)) break;
    if (inPitLane(f)) break;
    int n = 0;
    for (const CarSample& c : t.Cars(f)) {
      if ((c.CarIdx == playerIdx || c.CarIdx == rivalIdx) && n < 2) pair[n++] = c;
    }
    const RivalGap g = nearestRival(f, std::span<const CarSample>(pair, static_cast<std::size_t>(n)), playerIdx,
                                    kRivalBoundS);
    if (g.found && g.carIdx == rivalIdx && (!best || g.gap < *best)) best = g.gap;
  }
  return best;
}

momentCandidate baseCandidate(const Frame& fr, int i, std::int64_t rivalCarIdx) {
  momentCandidate c;
  c.frameIdx = i;
  c.lap = fr.Lap;
  c.sessionTimeS = fr.SessionTimeS;
  c.distPct = fr.LapDistPct;
  c.rivalCarIdx = rivalCarIdx;
  c.telemetry = frameTelemetry(fr);
  return c;
}

momentCandidate positionChange(const Frame& fr, int i, std::int64_t lastPos, std::int64_t pos, const RivalGap& rival,
                               std::optional<double> approach) {
  momentCandidate c = baseCandidate(fr, i, rival.found ? rival.carIdx : -1);
  c.telemetry.position_before = lastPos;
  c.telemetry.position_after = pos;
  if (rival.found) {
    c.telemetry.gap_s = round2(rival.gap);
    c.telemetry.min_gap_m = round1(fr.SpeedMPS * rival.gap);
  }
  const bool gained = pos < lastPos;
  c.kind = gained ? "overtake" : "battle";
  if (gained && !rival.found) {
    c.titleTemplate = fmt::format("Gained P{} on Lap {}", pos, fr.Lap);
    c.breakdownTmpl =
        fmt::format("{{{{SELF}}}} climbed from P{} to P{} on Lap {} through strong exit speed.", lastPos, pos, fr.Lap);
  } else if (gained) {
    c.titleTemplate = fmt::format("Passed {{{{RIVAL}}}} for P{} on Lap {}", pos, fr.Lap);
    // Without an approach that printed as more than 0.00s the clause has
    // nothing to tell, and is left out.
    if (approach && round2(*approach) > 0) {
      c.breakdownTmpl = fmt::format(
          "{{{{SELF}}}} closed inside {}s and moved from P{} to P{} past {{{{RIVAL}}}} on Lap {}.",
          fixed2(*approach), lastPos, pos, fr.Lap);
    } else {
      c.breakdownTmpl =
          fmt::format("{{{{SELF}}}} moved from P{} to P{} past {{{{RIVAL}}}} on Lap {}.", lastPos, pos, fr.Lap);
    }
  } else if (!rival.found) {
    c.titleTemplate = fmt::format("Lost position into P{} on Lap {}", pos, fr.Lap);
    c.breakdownTmpl =
        fmt::format("{{{{SELF}}}} slipped from P{} to P{} on Lap {} after running defensively.", lastPos, pos, fr.Lap);
  } else {
    c.titleTemplate = fmt::format("Wheel-to-wheel battle with {{{{RIVAL}}}} (P{}, Lap {})", pos, fr.Lap);
    c.breakdownTmpl = fmt::format("{{{{SELF}}}} battled {{{{RIVAL}}}} side-by-side on Lap {}, ceding P{} into P{}.",
                                  fr.Lap, lastPos, pos);
  }
  double s = clamp(0.75 + 0.08 * std::abs(lastPos - pos), 0.72, 0.96);
  if (rival.found) s = clamp(s + 0.05, 0.72, 0.98);
  c.severity = s;
  return c;
}

}  // namespace

double closeFightSeverity(double gap) { return clamp(0.68 + 0.6 * (kCloseFightGapS - gap), 0.62, 0.85); }

momentCandidate closeFightCandidate(const SessionTelemetry& t, const closeFight& f) {
  const Frame& fr = t.Frames[static_cast<std::size_t>(f.frameIdx)];
  const std::int64_t pos = fr.PlayerCarPosition;
  momentCandidate c = baseCandidate(fr, f.frameIdx, f.rivalCarIdx);
  c.kind = "battle";
  c.telemetry.gap_s = round2(f.gap);
  c.telemetry.min_gap_m = round1(fr.SpeedMPS * f.gap);
  c.telemetry.position_before = pos;
  c.telemetry.position_after = pos;
  const std::string gap = fixed2(f.gap);
  c.titleTemplate = fmt::format("Close fight with {{{{RIVAL}}}} ({}s gap, Lap {})", gap, fr.Lap);
  // An unknown position (0) is no place to hold.
  c.breakdownTmpl =
      pos >= 1 ? fmt::format("{{{{SELF}}}} ran nose-to-tail within {}s of {{{{RIVAL}}}} on Lap {} while holding P{}.",
                             gap, fr.Lap, pos)
               : fmt::format("{{{{SELF}}}} ran nose-to-tail within {}s of {{{{RIVAL}}}} on Lap {}.", gap, fr.Lap);
  c.severity = closeFightSeverity(f.gap);
  return c;
}

std::vector<momentCandidate> detectOvertakesAndBattles(const SessionTelemetry& t, std::int64_t playerIdx) {
  positionFindings found = findOvertakesAndBattles(t, playerIdx);
  std::vector<momentCandidate> out;
  out.reserve(found.changes.size() + found.fights.size());
  auto change = found.changes.begin();
  for (const closeFight& f : found.fights) {
    for (; change != found.changes.end() && change->frameIdx < f.frameIdx; ++change) out.push_back(std::move(*change));
    out.push_back(closeFightCandidate(t, f));
  }
  for (; change != found.changes.end(); ++change) out.push_back(std::move(*change));
  return out;
}

positionFindings findOvertakesAndBattles(const SessionTelemetry& t, std::int64_t playerIdx) {
  positionFindings out;
  const std::vector<Frame>& frames = t.Frames;
  PitLaneTracker pits;
  std::vector<CarSample> scratch;
  std::int64_t lastPos = 0;
  // When the focal car last went off track or picked up incident points.
  double lastTroubleT = -std::numeric_limits<double>::infinity();
  if (!frames.empty()) pits.Update(t.Cars(frames[0]));
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const Frame& fr = frames[i];
    const Frame& prev = frames[i - 1];
    const CarSpan cars = t.Cars(fr);
    const bool anyInPit = pits.Update(cars, playerIdx);
    // Places change hands in the pit cycle without any racing, so the
    // position is followed there but never reported (also on the first
    // frame back on track, whose position still settles).
    if (inPitLane(fr) || inPitLane(prev)) {
      lastPos = fr.PlayerCarPosition;
      continue;
    }
    // An unknown position (0 or less, possibly picked up in the pits) is
    // seeded again from the last frame that knew it.
    if (lastPos <= 0 && prev.PlayerCarPosition > 0) lastPos = prev.PlayerCarPosition;
    const int idx = static_cast<int>(i);
    const std::int64_t pos = fr.PlayerCarPosition;
    if (isOffTrack(fr) || fr.PlayerCarMyIncidentCount > prev.PlayerCarMyIncidentCount) lastTroubleT = fr.SessionTimeS;
    if (pos >= 1 && lastPos >= 1 && pos != lastPos) {
      // A gain on cars sitting in the pit lane is the pit cycle's doing, and
      // places lost while the car recovers from its own excursion or contact
      // are the mistake's cost, not a battle: the mistake detector tells it.
      const bool pitGain = pos < lastPos && gainedThroughPits(cars, playerIdx, lastPos, pos, pits);
      const bool troubleLoss = pos > lastPos && fr.SessionTimeS - lastTroubleT <= kAfterTroubleS;
      if (pitGain || troubleLoss) {
        lastPos = pos;
        continue;
      }
      const RivalGap rival = rivalForChange(fr, cars, playerIdx, lastPos, pos, pits, scratch);
      std::optional<double> approach;
      if (pos < lastPos && rival.found) approach = approachGap(t, i, playerIdx, rival.carIdx);
      out.changes.push_back(positionChange(fr, idx, lastPos, pos, rival, approach));
      lastPos = pos;
      continue;
    }
    const RivalGap rival = nearestRivalOnTrack(fr, cars, playerIdx, kRivalBoundS, anyInPit, pits, scratch);
    if (rival.found && rival.gap <= kCloseFightGapS && fr.SpeedMPS > kCloseFightMinSpeedMPS) {
      out.fights.push_back(closeFight{.frameIdx = idx, .rivalCarIdx = rival.carIdx, .gap = rival.gap});
    }
  }
  return out;
}

}  // namespace lapwright::detect::internal
