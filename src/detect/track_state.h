#pragma once
// Small judgements about where a car is that several detectors share: whether
// the focal car is off track or in the pit lane, whether another car sits in
// the pit lane, and whether a lap summary is only a fragment of a lap.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "detect/internal.h"

namespace lapwright::detect::internal {

// The pit lane, as the lap summary counts it: on pit road or on surface code 2.
inline bool inPitLane(const Frame& f) {
  return f.OnPitRoad || f.PlayerTrackSurface == telemetry::kSurfacePitLane;
}

// Off track is surface code 1 away from pit road. Recordings report the pit
// stall with code 1 while the pit-road flag is set; a stop is not a mistake.
inline bool isOffTrack(const Frame& f) {
  return f.PlayerTrackSurface == telemetry::kSurfaceOffTrack && !f.OnPitRoad;
}

// Car samples have no pit-road flag, so a car parked in its pit stall (code
// 1, like a car off track) is told apart by how it got there: a car that
// reached code 1 through the pit lane (code 2) is still in the pit lane.
// Car indices outside the tracked range are judged by their code alone.
class PitLaneTracker {
 public:
  static constexpr int kTrackedCars = 1024;

  // Call once per frame, in frame order, before asking about its samples.
  // Returns whether a car other than `exceptIdx` is now in the pit lane.
  bool Update(CarSpan cars, std::int64_t exceptIdx = -1) {
    bool any = false;
    for (const CarSample& c : cars) {
      const bool pitLane = c.TrackSurface == telemetry::kSurfacePitLane;
      bool inPit = pitLane;
      if (c.CarIdx >= 0 && c.CarIdx < kTrackedCars) {
        std::uint8_t& s = inPit_[static_cast<std::size_t>(c.CarIdx)];
        const bool keeps = c.TrackSurface == telemetry::kSurfaceOffTrack || c.TrackSurface == telemetry::kSurfaceNoData;
        s = pitLane ? 1 : (keeps ? s : 0);
        inPit = s != 0 && c.TrackSurface != telemetry::kSurfaceNoData;
      }
      any |= inPit && c.CarIdx != exceptIdx;
    }
    return any;
  }

  bool InPitLane(const CarSample& c) const {
    if (c.TrackSurface == telemetry::kSurfacePitLane) return true;
    if (c.TrackSurface != telemetry::kSurfaceOffTrack) return false;
    return c.CarIdx >= 0 && c.CarIdx < kTrackedCars && inPit_[static_cast<std::size_t>(c.CarIdx)] != 0;
  }

  // Off track and not in the pit stall.
  bool OffTrack(const CarSample& c) const { return c.TrackSurface == telemetry::kSurfaceOffTrack && !InPitLane(c); }

 private:
  std::array<std::uint8_t, kTrackedCars> inPit_{};
};

// The nearest rival among the cars racing on track. A car in the pit lane
// can run level with the focal car on the main straight without racing it,
// so such cars are left out. `anyInPit` is what the tracker's Update said for
// this frame; `scratch` is reused across frames.
inline RivalGap nearestRivalOnTrack(const Frame& fr, CarSpan cars, std::int64_t playerIdx, double maxGapS,
                                    bool anyInPit, const PitLaneTracker& pits, std::vector<CarSample>& scratch) {
  if (!anyInPit) return nearestRival(fr, cars, playerIdx, maxGapS);
  scratch.clear();
  for (const CarSample& c : cars) {
    if (c.CarIdx == playerIdx || !pits.InPitLane(c)) scratch.push_back(c);
  }
  return nearestRival(fr, scratch, playerIdx, maxGapS);
}

// A gain of places made while every car passed sat in the pit lane is the
// pit cycle's doing, not an overtake. After a gain from lastPos to pos the
// cars passed hold pos+1 to lastPos; only cars with a known position count.
inline bool gainedThroughPits(CarSpan cars, std::int64_t playerIdx, std::int64_t lastPos, std::int64_t pos,
                              const PitLaneTracker& pits) {
  int passed = 0;
  for (const CarSample& c : cars) {
    if (c.CarIdx == playerIdx || c.Position <= pos || c.Position > lastPos) continue;
    if (!pits.InPitLane(c)) return false;
    ++passed;
  }
  return passed > 0;
}

// A recording may begin or end in the middle of a lap; the run of frames of
// that lap is then a fragment whose time says nothing about lap pace. Only the
// first and the last summary can be cut this way (every other run lies between
// two line crossings). A lap counts as cut when it begins or ends well inside
// the lap; the 0.05 tolerance matches the spline's full-lap coverage and
// absorbs lap fractions that wrap a few frames off the lap counter.
inline bool isLapFragment(const std::vector<Frame>& frames, const std::vector<lapSummary>& laps, std::size_t j) {
  constexpr double kEdge = 0.05;
  auto inside = [](double pct) { return pct > kEdge && pct < 1 - kEdge; };
  const lapSummary& l = laps[j];
  if (j == 0 && inside(frames[static_cast<std::size_t>(l.startIdx)].LapDistPct)) return true;
  if (j + 1 == laps.size() && inside(frames[static_cast<std::size_t>(l.endIdx)].LapDistPct)) return true;
  return false;
}

}  // namespace lapwright::detect::internal
