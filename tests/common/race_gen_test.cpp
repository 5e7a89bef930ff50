// The generator's documented guarantees, which other packages' tests rely on.
#include "common/race_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

namespace lapwright::testdata {
namespace {

using telemetry::SessionTelemetry;

// Equality is exact here, not near: the same seed has to give the same bits. Three frame channels
// and two car channels stand in for the rest, so a channel that drifts on its own would need its
// own line in these loops.
TEST(RaceGenTest, DeterministicFromSeed) {
  const RaceParams p{.minutes = 2, .cars = 8, .tick_rate = 30, .seed = 42};
  const SessionTelemetry a = GenerateRace(p), b = GenerateRace(p);
  // Both sizes are asserted before the loops because the loops run to the size of a and index b
  // with the same i.
  ASSERT_EQ(a.Frames.size(), b.Frames.size());
  ASSERT_EQ(a.CarPool.size(), b.CarPool.size());
  for (std::size_t i = 0; i < a.Frames.size(); ++i) {
    ASSERT_EQ(a.Frames[i].SpeedMPS, b.Frames[i].SpeedMPS);
    ASSERT_EQ(a.Frames[i].LocalX, b.Frames[i].LocalX);
    ASSERT_EQ(a.Frames[i].Throttle, b.Frames[i].Throttle);
  }
  for (std::size_t i = 0; i < a.CarPool.size(); ++i) {
    ASSERT_EQ(a.CarPool[i].LapDistPct, b.CarPool[i].LapDistPct);
    ASSERT_EQ(a.CarPool[i].Position, b.CarPool[i].Position);
  }
  // Seed 43 is the sole change from p. The frame and car counts don't depend on the seed (2 * 60 *
  // 30 frames of 8 cars, 28,800 samples), so c can be indexed with a's range.
  const SessionTelemetry c = GenerateRace({.minutes = 2, .cars = 8, .tick_rate = 30, .seed = 43});
  bool differs = false;
  for (std::size_t i = 0; i < a.CarPool.size() && !differs; ++i) {
    differs = a.CarPool[i].LapDistPct != c.CarPool[i].LapDistPct;
  }
  EXPECT_TRUE(differs);
}

TEST(RaceGenTest, OneHourRaceHoldsEveryDocumentedEvent) {
  const SessionTelemetry t = GenerateRace({.minutes = 60, .cars = 64, .tick_rate = 60, .seed = 1});
  ASSERT_EQ(t.Frames.size(), 60u * 60 * 60);
  ASSERT_EQ(t.Drivers.size(), 64u);
  EXPECT_EQ(t.PlayerCarIdx, 0);
  EXPECT_TRUE(t.Drivers[0].IsSelf);
  EXPECT_TRUE(t.HasPedalChannels && t.HasGeoCoords && t.HasLocalCoords);
  EXPECT_EQ(t.Sectors.size(), 3u);
  std::set<std::string> names, nums;
  for (const auto& d : t.Drivers) {
    names.insert(d.DriverName);
    nums.insert(d.CarNum);
    EXPECT_GT(d.MemberID, 0);
    EXPECT_EQ(d.IsSelf, d.CarIdx == 0);
  }
  EXPECT_EQ(names.size(), 64u);
  EXPECT_EQ(nums.size(), 64u);

  int pit_entries = 0, off_track_starts = 0, avoided = 0, snap_frames = 0;
  std::vector<int> incident_steps;
  std::vector<double> lap_times;
  std::set<int> others_pitting;
  int position_changes = 0;
  double lap_start = -1;
  std::vector<bool> seen(64);
  for (std::size_t i = 0; i < t.Frames.size(); ++i) {
    const auto& f = t.Frames[i];
    const auto cars = t.Cars(f);
    ASSERT_EQ(cars.size(), 64u);
    // The flags are cleared per frame. With 64 samples, positions within 1 to 64 and no repeat,
    // the positions of a frame must be a full ranking.
    std::fill(seen.begin(), seen.end(), false);
    for (const auto& c : cars) {
      ASSERT_GE(c.Position, 1);
      ASSERT_LE(c.Position, 64);
      ASSERT_FALSE(seen[c.Position - 1]) << "positions are a ranking";
      seen[c.Position - 1] = true;
      ASSERT_NE(c.TrackSurface, 0);
      if (c.CarIdx != 0 && c.TrackSurface == telemetry::kSurfacePitLane) others_pitting.insert(c.CarIdx);
    }
    ASSERT_EQ(cars[0].CarIdx, 0);
    ASSERT_EQ(cars[0].Position, f.PlayerCarPosition);
    ASSERT_TRUE(f.Throttle && f.Brake && f.SteeringWheelAngleRad && f.YawRateRadS);
    ASSERT_NE(f.LocalX, 0);
    // The first frame has no predecessor, and the checks below compare a frame with the one before
    // it to count edges.
    if (i == 0) continue;
    const auto& prev = t.Frames[i - 1];
    if (f.OnPitRoad && !prev.OnPitRoad) ++pit_entries;
    EXPECT_EQ(f.OnPitRoad, f.PlayerTrackSurface == telemetry::kSurfacePitLane);
    if (f.PlayerTrackSurface == telemetry::kSurfaceOffTrack && prev.PlayerTrackSurface != telemetry::kSurfaceOffTrack) {
      ++off_track_starts;
    }
    if (f.PlayerCarMyIncidentCount != prev.PlayerCarMyIncidentCount) {
      incident_steps.push_back(f.PlayerCarMyIncidentCount - prev.PlayerCarMyIncidentCount);
      // The first change of the count is the scripted contact. Its 28 m/s drop is 100.8 km/h and
      // must fall on the very frame where the count rises, so the bound of 95 holds with a little
      // room.
      if (incident_steps.size() == 1) {
        EXPECT_GE((prev.SpeedMPS - f.SpeedMPS) * 3.6, 95) << "the contact scrubs speed in one frame";
      }
    }
    if (f.PlayerCarPosition != prev.PlayerCarPosition) ++position_changes;
    // The scripted slide has 1.3 rad/s and 55 degrees for 0.3 s, about 18 frames at 60 Hz. The
    // lower limits here and the 10 frames asked for below leave room for noise.
    if (!f.OnPitRoad && f.SpeedMPS >= 30 && std::abs(*f.YawRateRadS) >= 1.15 &&
        std::abs(*f.SteeringWheelAngleRad) * 180 / 3.141592653589793 >= 42) {
      ++snap_frames;
    }
    if (f.SpeedMPS >= 35 && f.PlayerTrackSurface != telemetry::kSurfaceOffTrack) {
      for (const auto& c : cars) {
        if (c.CarIdx == 0 || c.TrackSurface != telemetry::kSurfaceOffTrack) continue;
        double d = std::abs(c.LapDistPct - f.LapDistPct);
        // Lap fractions wrap at the line: 0.998 and 0.003 differ by 0.995, which is really 0.005
        // of a lap.
        if (d > 0.5) d = 1 - d;
        if (d <= 0.012) ++avoided;
      }
    }
    if (f.Lap != prev.Lap) {
      // The first lap change just sets lap_start, so the partial lap 0 is not timed, and neither
      // is the lap still running when the race ends.
      if (lap_start >= 0) lap_times.push_back(f.SessionTimeS - lap_start);
      lap_start = f.SessionTimeS;
    }
  }
  EXPECT_EQ(pit_entries, 1);
  EXPECT_EQ(off_track_starts, 2);
  EXPECT_EQ(incident_steps, (std::vector<int>{4, 1}));
  EXPECT_GE(snap_frames, 10);
  EXPECT_GE(avoided, 1);
  EXPECT_EQ(others_pitting.size(), 63u);
  EXPECT_GE(position_changes, 10);
  ASSERT_GE(lap_times.size(), 35u);
  int pit_laps = 0;
  for (double lt : lap_times) {
    // The pit visit straddles the line, yet a single lap may exceed 100 s, which the count after
    // the loop checks.
    if (lt > 100) {
      ++pit_laps;
      EXPECT_LT(lt, 135);
    } else {
      EXPECT_GT(lt, 90);
    }
  }
  EXPECT_EQ(pit_laps, 1);
}

TEST(RaceGenTest, SmallAndOddParams) {
  // 0.1 minutes at 10 Hz is 0.1 * 60 * 10 = 60 frames.
  const SessionTelemetry one = GenerateRace({.minutes = 0.1, .cars = 1, .tick_rate = 10});
  EXPECT_EQ(one.Frames.size(), 60u);
  EXPECT_EQ(one.Drivers.size(), 1u);
  EXPECT_EQ(one.Cars(0).size(), 1u);
  EXPECT_EQ(one.Frames[0].PlayerCarPosition, 1);
  // The values are clamped to 0.05 minutes, 1 car and 1 Hz, hence 0.05 * 60 * 1 = 3 frames.
  const SessionTelemetry clamped = GenerateRace({.minutes = -3, .cars = 0, .tick_rate = 0});
  EXPECT_EQ(clamped.TickRate, 1);
  EXPECT_EQ(clamped.Drivers.size(), 1u);
  EXPECT_EQ(clamped.Frames.size(), 3u);
}

}  // namespace
}  // namespace lapwright::testdata
