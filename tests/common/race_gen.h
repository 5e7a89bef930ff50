#pragma once
// A deterministic, realistic race for tests and benchmarks: a closed track
// (local coordinates and latitude/longitude), a field of cars each with its
// own pace and noise, pit stops, off-track moments and incidents, and a focal
// car with pedal, steering and yaw channels.
//
// The same params give the same telemetry on every machine: the generator
// uses its own PRNG (splitmix64) and maps its output to numbers itself.
//
// What every generated race holds (tests may rely on it):
//   - Frames: minutes * 60 * tick_rate frames, SessionTimeS = i / tick_rate
//     rounded to 0.1 ms, from 0. Rolling start at racing speed, the grid
//     staggered 8 m per place: the leader starts on lap 1, the cars behind it
//     on lap 0 just before the line, so lap 0 is a partial lap of a few s.
//   - Session: SourceKind "rpy_json", TickRate = tick_rate, StartTime
//     2026-12-20T19:30:00Z, and SubsessionID, SessionID and OwnerEmail set
//     (private data for the privacy tests to find scrubbed).
//   - Drivers: exactly `cars` entries, CarIdx 0..cars-1, unique CarNum,
//     DriverName and MemberID (> 0), CarClass "GT3". Driver 0 is the focal
//     driver (IsSelf, PlayerCarIdx 0). No pace car.
//   - Sectors: 3 (Num 0, 1, 2; StartPct 0, 0.31, 0.67; names empty).
//   - Every frame carries one CarSample per car, the focal car included
//     (CarIdx order 0..cars-1), so Cars(frame).size() == cars.
//     Position is the rank by race distance (1 = leader), the same value the
//     focal frame's PlayerCarPosition holds for car 0. EstTimeS = LapDistPct
//     times the reference lap time, so close cars have close estimates.
//   - Track-surface codes: kSurfaceOnTrack (3) while racing, 2 in the pit
//     lane, 1 off track; never 0.
//   - Racing laps take 92 to 100 s (reference lap about 96 s; the lap with
//     the pit stop about 30 s more); the track is about 5.8 km long.
//   - HasPedalChannels, HasGeoCoords and HasLocalCoords are all true: every
//     focal frame has Throttle, Brake, SteeringWheelAngleRad and YawRateRadS
//     and non-zero local and geographic coordinates.
//
// Scripted events of the focal car, at fractions of the race time T (only
// those whose time falls inside the race and whose lap exists; all of them
// are present for minutes >= 12):
//   - 0.20 T: off-track excursion, ~1.2 s on surface 1 (no incident).
//   - 0.30 T: heavy contact: incident count +4 and a one-frame speed drop of
//     28 m/s (>= 95 km/h), then the car recovers over ~4 s.
//   - pit stop on the lap that contains 0.5 T: OnPitRoad and surface 2 from
//     lap fraction 0.96 of that lap to 0.04 of the next, 22 m/s pit limit and
//     a 24 s stationary stop at fraction 0. Needs minutes >= 4.
//   - 0.40-0.65 T: an avoided off-track car: the first frame (outside the pit
//     stop, focal speed >= 35 m/s) where another car runs within 0.008 lap of
//     the focal car, that car is set to surface 1 for 1 s (only its code).
//     Present with 64 cars and minutes >= 12 for every seed tried; a thin
//     field may have no car close enough.
//   - 0.70 T: snap save: 0.3 s of yaw rate 1.3 rad/s with 55 degrees of
//     counter-steer at racing speed, incident count unchanged.
//   - 0.80 T: off-track excursion with a 1x incident.
// Other cars: every car pits once (lap chosen in 35-65 % of the race, for
// minutes >= 4) and has about two random off-track moments per hour.
// The focal car starts from grid position min(12, cars) and is slightly
// faster than the field median, so it gains and loses places during the race.

#include <cstdint>

#include "telemetry/model.h"

namespace lapwright::testdata {

inline constexpr int kSurfaceOnTrack = 3;

struct RaceParams {
  double minutes = 60;
  int cars = 64;  // 1..1000
  int tick_rate = 60;
  std::uint64_t seed = 1;
};

// Deterministic for equal params. Out-of-range params are clamped
// (minutes to [0.05, 600], cars to [1, 1000], tick_rate to [1, 1000]).
telemetry::SessionTelemetry GenerateRace(const RaceParams& params);

}  // namespace lapwright::testdata
