// Pace and strategy moments from the lap summaries: the best clean lap (or a
// purple pace lap), pit exits and sudden lap-time gains.

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "detect/internal.h"
#include "detect/track_state.h"

namespace lapwright::detect::internal {

namespace {

constexpr double kMinLapS = 5;
constexpr double kPurpleDeltaS = -0.35;
constexpr double kPaceJumpS = 0.7;
// Closer than this behind or ahead, a car rejoining from the pits is in
// another car's air.
constexpr double kCleanAirS = 1.0;

int midFrame(const lapSummary& l) { return (l.startIdx + l.endIdx) / 2; }

}  // namespace

std::vector<momentCandidate> detectBestLapAndPurpleSectors(const SessionTelemetry& t,
                                                           const std::vector<lapSummary>& laps,
                                                           double medianLapTime) {
  std::vector<momentCandidate> out;
  const std::vector<Frame>& frames = t.Frames;
  if (laps.empty() || frames.empty()) return out;

  // A recording cut mid-lap leaves a short "lap" that would beat every real
  // one, and a lap with a mistake on it is not clean, whatever its time.
  const lapSummary* best = nullptr;
  for (std::size_t j = 0; j < laps.size(); ++j) {
    const lapSummary& l = laps[j];
    if (l.timeS <= kMinLapS || !isCleanLap(t, laps, j)) continue;
    if (best == nullptr || l.timeS < best->timeS) best = &l;
  }
  if (best == nullptr) return out;

  const int mid = midFrame(*best);
  const Frame& fr = frames[static_cast<std::size_t>(mid)];
  const double delta = best->timeS - medianLapTime;
  momentCandidate c;
  c.frameIdx = mid;
  c.lap = best->lap;
  c.sessionTimeS = fr.SessionTimeS;
  c.distPct = fr.LapDistPct;
  c.telemetry = frameTelemetry(fr);
  c.telemetry.delta_s = round2(delta);
  if (medianLapTime > 0 && delta <= kPurpleDeltaS) {
    c.kind = "purple_sector";
    c.titleTemplate = fmt::format("Purple pace lap {} ({}s vs median)", best->lap, base::FormatFixed(delta, 2));
  } else {
    c.kind = "best_lap";
    // A practice or test session has no race to be the cleanest lap of.
    c.titleTemplate = fmt::format("Cleanest lap of {} (Lap {}, {}s)", isRaceSession(t) ? "race" : "session", best->lap,
                                  base::FormatFixed(best->timeS, 2));
  }
  c.breakdownTmpl = fmt::format(
      "{{{{SELF}}}} linked clean exits on Lap {} to post {}s ({}s relative to median race pace) with zero incidents.",
      best->lap, base::FormatFixed(best->timeS, 2), fixedText(delta, 2));
  c.severity = medianLapTime > 0 ? clamp(0.65 + 0.15 * std::abs(delta), 0.55, 0.92) : 0.72;
  out.push_back(std::move(c));
  return out;
}

std::vector<momentCandidate> detectStrategyPivots(const SessionTelemetry& t, const std::vector<lapSummary>& laps,
                                                  double medianLapTime, std::int64_t playerIdx) {
  std::vector<momentCandidate> out;
  const std::vector<Frame>& frames = t.Frames;

  // "Undercut" and "clean air" speak of other cars: a session without any
  // says neither, and a rejoin with a car within a second is no clean air.
  bool rivals = false;
  for (std::size_t i = 0; i < frames.size() && !rivals; ++i) {
    for (const CarSample c : t.Cars(frames[i])) {
      if (c.CarIdx != playerIdx && c.TrackSurface != telemetry::kSurfaceNoData) {
        rivals = true;
        break;
      }
    }
  }
  PitLaneTracker pits;
  std::vector<CarSample> scratch;
  if (!frames.empty()) pits.Update(t.Cars(frames[0]), playerIdx);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const Frame& fr = frames[i];
    const bool anyInPit = rivals && pits.Update(t.Cars(fr), playerIdx);
    if (!frames[i - 1].OnPitRoad || fr.OnPitRoad) continue;
    const bool cleanAir =
        rivals && !nearestRivalOnTrack(fr, t.Cars(fr), playerIdx, kCleanAirS, anyInPit, pits, scratch).found;
    momentCandidate c;
    c.kind = "strategy_pivot";
    c.frameIdx = static_cast<int>(i);
    c.lap = fr.Lap;
    c.sessionTimeS = fr.SessionTimeS;
    c.distPct = fr.LapDistPct;
    c.severity = 0.81;
    c.titleTemplate = rivals ? fmt::format("Pit-exit undercut rejoin on Lap {}", fr.Lap)
                             : fmt::format("Pit-exit rejoin on Lap {}", fr.Lap);
    const std::string place = fr.PlayerCarPosition >= 1 ? fmt::format(" (P{})", fr.PlayerCarPosition) : "";
    c.breakdownTmpl = fmt::format("{{{{SELF}}}} exited pit road{} on Lap {}{} to launch the closing stint.",
                                  cleanAir ? " into clean air" : "", fr.Lap, place);
    c.telemetry = frameTelemetry(fr);
    out.push_back(std::move(c));
  }

  if (medianLapTime <= 0) return out;
  for (std::size_t j = 1; j < laps.size(); ++j) {
    const lapSummary& prev = laps[j - 1];
    const lapSummary& cur = laps[j];
    if (prev.onPit || cur.onPit || !cur.clean) continue;
    // A lap cut short by the start or the end of the recording is no pace.
    if (isLapFragment(frames, laps, j - 1) || isLapFragment(frames, laps, j)) continue;
    if (prev.timeS - cur.timeS < kPaceJumpS) continue;
    const int mid = midFrame(cur);
    const Frame& fr = frames[static_cast<std::size_t>(mid)];
    momentCandidate c;
    c.kind = "strategy_pivot";
    c.frameIdx = mid;
    c.lap = cur.lap;
    c.sessionTimeS = fr.SessionTimeS;
    c.distPct = fr.LapDistPct;
    c.severity = 0.7;
    c.telemetry = frameTelemetry(fr);
    c.telemetry.delta_s = round2(cur.timeS - prev.timeS);
    c.titleTemplate =
        fmt::format("Clean-air pace jump on Lap {} ({}s)", cur.lap, base::FormatFixed(cur.timeS - prev.timeS, 2));
    c.breakdownTmpl = fmt::format(
        "{{{{SELF}}}} broke free of dirty air on Lap {} and immediately dropped {}s compared to Lap {}.", cur.lap,
        base::FormatFixed(prev.timeS - cur.timeS, 2), prev.lap);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace lapwright::detect::internal
