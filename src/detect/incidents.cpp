// Moments of trouble and of rescue: new incident points, off-track
// excursions and sudden speed losses, and saves that stayed clean.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/saturate.h"
#include "detect/internal.h"
#include "detect/track_state.h"

namespace lapwright::detect::internal {

namespace {

// Speeds here are in m/s, so 30 is 108 km/h and the 35 of the avoidance test is 126 km/h.
constexpr double kSnapMinMPS = 30;
constexpr double kSnapYaw = 1.15;
// This lower yaw bound counts only together with kSnapSteerDeg; at kSnapYaw the rotation is enough
// by itself.
constexpr double kSnapYawWithSteer = 0.85;
constexpr double kSnapSteerDeg = 42;
constexpr double kSnapRivalBoundS = 0.65;
constexpr double kAvoidMinMPS = 35;
// With the assumed lap length below, 0.012 of a lap is 54 m.
constexpr double kAvoidMaxLapFraction = 0.012;
// Lap fractions are turned into metres with a typical lap length, since the
// detectors do not know the track's.
constexpr double kAssumedLapM = 4500;

std::string kph(double mps) { return kphText(mps); }

// Fills only what comes straight from the frame; kind, texts, severity and rival are left to the
// caller. frameIdx must stay an index into t.Frames, because Analyze later builds the path window
// around it.
momentCandidate baseCandidate(const Frame& fr, std::size_t i) {
  momentCandidate c;
  c.frameIdx = static_cast<int>(i);
  c.lap = fr.Lap;
  c.sessionTimeS = fr.SessionTimeS;
  c.distPct = fr.LapDistPct;
  c.telemetry = frameTelemetry(fr);
  return c;
}

// Takes the shorter way round the lap, so cars on either side of the start line count as close:
// 0.99 and 0.01 differ by 0.98, which becomes 0.02. Both inputs are expected within 0 to 1.
double lapFractionApart(double a, double b) {
  double d = std::abs(a - b);
  if (d > 0.5) d = 1 - d;
  return d;
}

}  // namespace

// Compares each frame with the one before it and emits at most one candidate per frame, the first
// that applies of incident, off-track and pace loss. Fewer than two frames give an empty list.
std::vector<momentCandidate> detectIncidentsAndMistakes(const SessionTelemetry& t) {
  std::vector<momentCandidate> out;
  const std::vector<Frame>& frames = t.Frames;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const Frame& fr = frames[i];
    const Frame& prev = frames[i - 1];
    // Counts read from a damaged file can be any 64-bit value, and their
    // difference must not overflow.
    const std::int64_t incDelta = base::SaturatingSub(fr.PlayerCarMyIncidentCount, prev.PlayerCarMyIncidentCount);
    const double speedDrop = (prev.SpeedMPS - fr.SpeedMPS) * 3.6;
    // Only the step from on track to off track counts, so a long excursion is reported once, at
    // its first frame.
    const bool offTrack = isOffTrack(fr) && !isOffTrack(prev);
    const bool speedLoss = isPaceLoss(prev, fr);
    if (incDelta <= 0 && !offTrack && !speedLoss) continue;

    momentCandidate c = baseCandidate(fr, i);
    // A count that went down (a reset in the recording) is no negative incident.
    c.telemetry.incident_delta = std::max<std::int64_t>(incDelta, 0);
    if (incDelta > 0) {
      c.kind = "incident";
      c.titleTemplate = fmt::format("Lap {} incident ({}x) at {} km/h", fr.Lap, incDelta, kph(fr.SpeedMPS));
      // fmt turns each doubled brace into a single one, so four in the source leave the {{SELF}}
      // token that renderTokenTemplate receives.
      c.breakdownTmpl = fmt::format(
          "{{{{SELF}}}} picked up a {}x incident on Lap {} while carrying {} km/h; telemetry shows an immediate "
          "speed scrub.",
          incDelta, fr.Lap, kph(fr.SpeedMPS));
      // A 1x gives 0.84 and a 2x 0.90; from 4x on (1.02) the cap of 0.99 holds. Even the smallest
      // incident thus outranks the fixed 0.7 and 0.72 below.
      c.severity = clamp(0.78 + 0.06 * incDelta, 0.78, 0.99);
    } else if (offTrack) {
      c.kind = "mistake";
      c.titleTemplate = fmt::format("Off-track excursion on Lap {}", fr.Lap);
      c.breakdownTmpl =
          fmt::format("{{{{SELF}}}} briefly dropped wheels off-track on Lap {} at {} km/h.", fr.Lap, kph(fr.SpeedMPS));
      c.severity = 0.7;
    } else {
      c.kind = "mistake";
      c.titleTemplate = fmt::format("Pace loss / wide moment on Lap {}", fr.Lap);
      c.breakdownTmpl =
          fmt::format("{{{{SELF}}}} shed {} km/h abruptly on Lap {} before gathering the car back up.",
                      base::FormatFixed(std::max(speedDrop, 0.0), 0), fr.Lap);
      c.severity = 0.72;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Tries two kinds of save on each frame, a caught snap first and then a dodged off-track car, and
// emits at most one. The first and last frames are never candidates, since both neighbours are
// needed.
std::vector<momentCandidate> detectSavesOfRace(const SessionTelemetry& t, std::int64_t playerIdx, bool hasPedalChannels) {
  std::vector<momentCandidate> out;
  const std::vector<Frame>& frames = t.Frames;
  if (frames.size() < 3) return out;
  PitLaneTracker pits;
  std::vector<CarSample> scratch;
  pits.Update(t.Cars(frames[0]));
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    const Frame& fr = frames[i];
    const Frame& prev = frames[i - 1];
    const Frame& next = frames[i + 1];
    const CarSpan cars = t.Cars(fr);
    // The tracker carries state from frame to frame, so it is updated before any of the skips
    // below; moving this under them would make it miss frames.
    const bool anyInPit = pits.Update(cars, playerIdx);
    if (fr.OnPitRoad || fr.PlayerTrackSurface == telemetry::kSurfaceOffTrack) continue;
    // An incident just around the frame means the car was not saved.
    if (next.PlayerCarMyIncidentCount > prev.PlayerCarMyIncidentCount) continue;

    if (hasPedalChannels && fr.SpeedMPS >= kSnapMinMPS) {
      // A missing yaw channel reads as 0 and meets neither threshold, so no snap is reported
      // without it.
      const double yaw = fr.YawRateRadS ? std::abs(*fr.YawRateRadS) : 0;
      const double steerDeg =
          fr.SteeringWheelAngleRad ? std::abs(*fr.SteeringWheelAngleRad * 180 / std::numbers::pi) : 0;
      // For example, 0.9 rad/s with 45° of steering qualifies, but with 30° it does not. Without a
      // steering channel only the higher yaw bound can be met.
      if (yaw >= kSnapYaw || (yaw >= kSnapYawWithSteer && steerDeg >= kSnapSteerDeg)) {
        const RivalGap rival =
            nearestRivalOnTrack(fr, cars, playerIdx, kSnapRivalBoundS, anyInPit, pits, scratch);
        momentCandidate c = baseCandidate(fr, i);
        c.kind = "save_of_race";
        // Without a steering channel there is no steering to tell of; the
        // clause goes rather than claiming 0°.
        const bool steering = fr.SteeringWheelAngleRad.has_value();
        if (rival.found) {
          c.telemetry.gap_s = round2(rival.gap);
          // The time gap becomes metres at the focal car's own speed: 0.5 s at 40 m/s is 20 m.
          c.telemetry.min_gap_m = round1(fr.SpeedMPS * rival.gap);
          c.titleTemplate = fmt::format("Threaded {{{{RIVAL}}}} slide on Lap {} (0x)", fr.Lap);
          c.breakdownTmpl =
              steering ? fmt::format("{{{{SELF}}}} committed cleanly past {{{{RIVAL}}}} with {} rad/s yaw correction and "
                                     "{}° steering input at {} km/h, escaping with 0x.",
                                     base::FormatFixed(yaw, 2), base::FormatFixed(steerDeg, 0), kph(fr.SpeedMPS))
                       : fmt::format("{{{{SELF}}}} committed cleanly past {{{{RIVAL}}}} with {} rad/s yaw correction "
                                     "at {} km/h, escaping with 0x.",
                                     base::FormatFixed(yaw, 2), kph(fr.SpeedMPS));
        } else {
          c.titleTemplate = fmt::format("Big snap save on Lap {} (0x) at {} km/h", fr.Lap, kph(fr.SpeedMPS));
          c.breakdownTmpl =
              steering ? fmt::format("{{{{SELF}}}} caught a {} rad/s yaw spike with {}° counter-steer at {} km/h on Lap "
                                     "{} and kept it completely clean (0x).",
                                     base::FormatFixed(yaw, 2), base::FormatFixed(steerDeg, 0), kph(fr.SpeedMPS), fr.Lap)
                       : fmt::format("{{{{SELF}}}} caught a {} rad/s yaw spike at {} km/h on Lap {} and kept it "
                                     "completely clean (0x).",
                                     base::FormatFixed(yaw, 2), kph(fr.SpeedMPS), fr.Lap);
        }
        // A yaw of 1.2 rad/s gives 0.94; the cap is reached at 2.2 rad/s.
        c.severity = clamp(0.88 + 0.05 * yaw, 0.88, 0.99);
        // Analyze treats a negative index as no rival and assigns no token for it.
        c.rivalCarIdx = rival.found ? rival.carIdx : -1;
        out.push_back(std::move(c));
        // Keeps the same frame from also yielding an avoidance save.
        continue;
      }
    }

    if (fr.SpeedMPS < kAvoidMinMPS) continue;
    for (const CarSample& car : cars) {
      if (car.CarIdx == playerIdx || !pits.OffTrack(car)) continue;
      const double d = lapFractionApart(car.LapDistPct, fr.LapDistPct);
      if (d > kAvoidMaxLapFraction) continue;
      momentCandidate c = baseCandidate(fr, i);
      c.kind = "save_of_race";
      // A distance of 0.004 laps gives 18 m; the floor of 1 m keeps cars at nearly the same lap
      // position from showing a gap of zero.
      c.telemetry.min_gap_m = round1(std::max(1.0, kAssumedLapM * d));
      c.titleTemplate = fmt::format("Avoided off-track {{{{RIVAL}}}} at {} km/h (0x)", kph(fr.SpeedMPS));
      c.breakdownTmpl = fmt::format(
          "{{{{SELF}}}} threaded past an off-track {{{{RIVAL}}}} at {} km/h on Lap {} without contact (0x).",
          kph(fr.SpeedMPS), fr.Lap);
      c.severity = 0.93;
      c.rivalCarIdx = car.CarIdx;
      out.push_back(std::move(c));
      // The first qualifying car in the frame's order becomes the rival, and one is enough.
      break;
    }
  }
  return out;
}

}  // namespace lapwright::detect::internal
