// The built-in demo: a scripted 22-lap GT3 race at Watkins Glen in which the
// analysis finds every kind of moment. Pure arithmetic: no clock, no random
// source, no file, so every call yields the same record.
//
// The car is driven rather than drawn: it is sampled ten times a second, its
// speed follows a profile of straights and three corners (braking at a set
// deceleration to an apex speed, then accelerating out once the throttle is
// picked up), and each lap drives the corners a little differently. The fast
// lap 18 brakes later and harder, carries more apex speed and picks up the
// throttle sooner, so the corner autopsies have real brake points, throttle
// pick-ups and ghost paths to compare, and every zone holds dozens of frames.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "detect/detect.h"

namespace lapwright::detect {

namespace {

using telemetry::CarSample;
using telemetry::DriverInfo;
using telemetry::Frame;
using telemetry::SectorInfo;
using telemetry::SessionTelemetry;

constexpr int kLaps = 22;
constexpr int kTickRate = 10;
constexpr int kOnTrack = telemetry::kSurfaceOnTrackDemo;
constexpr double kTwoPi = 2 * std::numbers::pi;

// 2026-12-20T14:00:00Z.
constexpr std::int64_t kStartUnix = 1797775200;

// Pace of each lap: the straights run at 105.6 / this of the reference
// speed, so a lap with a higher value is slower everywhere.
double baseLapTime(int lap) {
  switch (lap) {
    case 1: return 109.2;
    case 6:
    case 19: return 104.8;
    case 15: return 106.8;
    case 18: return 103.9;
    default: return lap % 3 == 0 ? 105.9 : 105.6;
  }
}

double frac(double x) { return x - std::floor(x); }

// The outline, as a function of the lap fraction.
// The outline, as a function of the lap fraction: a loop of about 5.3 km.
void outline(double pct, double& x, double& y, double& z) {
  constexpr double kScale = 1.6;
  const double th = kTwoPi * pct;
  x = kScale * (620 * std::cos(th) + 145 * std::sin(2 * th) - 55 * std::cos(3 * th));
  y = 9 * std::sin(3 * th) + 18 * std::sin(th + 0.4);
  z = kScale * (380 * std::sin(th) + 110 * std::cos(2 * th) + 60 * std::sin(4 * th));
}

double outlineLength() {
  constexpr int kSteps = 20000;
  double len = 0;
  double px = 0, py = 0, pz = 0;
  outline(0, px, py, pz);
  for (int i = 1; i <= kSteps; ++i) {
    double x = 0, y = 0, z = 0;
    outline(static_cast<double>(i) / kSteps, x, y, z);
    len += std::sqrt((x - px) * (x - px) + (y - py) * (y - py) + (z - pz) * (z - pz));
    px = x;
    py = y;
    pz = z;
  }
  return len;
}

// The three corners: apex lap fraction and apex speed of the best lap. Each
// apex lies in the second half of one of the lap's twenty zones (10-15 %,
// 40-45 %, 65-70 %), so that braking, apex and throttle pick-up fall in the
// same zone.
struct corner {
  double apexPct;
  double apexMPS;
};
constexpr std::array<corner, 3> kCorners = {{{0.130, 30.5}, {0.430, 24.5}, {0.690, 27.5}}};

// How a lap drives one corner.
struct cornerDrive {
  double decel;        // braking, m/s^2
  double apexLossMPS;  // apex speed below the best lap's
  double accel;        // exit acceleration, m/s^2
  double pickupM;      // metres after the apex before the throttle goes down
};

// A fixed integer hash (splitmix64's finaliser) mapped to [0, 1): the laps'
// small differences, the same on every machine.
double unit(std::uint64_t a, std::uint64_t b) {
  std::uint64_t z = a * 0x9e3779b97f4a7c15ULL + b * 0xbf58476d1ce4e5b9ULL + 0x94d049bb133111ebULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

cornerDrive driveOf(int lap, int k) {
  if (lap == 18) return cornerDrive{14.0, 0, 6.6, 4};
  const auto l = static_cast<std::uint64_t>(lap);
  const auto c = static_cast<std::uint64_t>(k);
  return cornerDrive{10.8 + 1.4 * unit(l, c * 4), 0.2 + 0.5 * unit(l, c * 4 + 1), 6.2 + 0.4 * unit(l, c * 4 + 2),
                     12 + 10 * unit(l, c * 4 + 3)};
}

enum class pedalPhase { kStraight, kBraking, kApex, kExit };

struct profilePoint {
  double speed;
  pedalPhase phase;
  double cornerWeight;  // 1 at an apex, falling off to 0 along the straights
  double brake = 0;     // pedal while braking: harder braking, more pedal
};

// The speed the lap's driving asks for at a lap fraction, and which part of
// the lap that is.
profilePoint profile(double pct, int lap, double trackM) {
  const double pace = 105.6 / baseLapTime(lap);
  profilePoint p{pace * (62 + 11 * std::cos(3 * kTwoPi * pct)), pedalPhase::kStraight, 0};
  for (std::size_t k = 0; k < kCorners.size(); ++k) {
    const cornerDrive d = driveOf(lap, static_cast<int>(k));
    const double apex = pace * (kCorners[k].apexMPS - d.apexLossMPS);
    double before = (kCorners[k].apexPct - pct) * trackM;
    if (before < -trackM / 2) before += trackM;
    if (before > trackM / 2) before -= trackM;
    p.cornerWeight = std::max(p.cornerWeight, std::exp(-(before / 70) * (before / 70)));
    double v = p.speed;
    pedalPhase phase = p.phase;
    if (before >= 0) {
      v = std::sqrt(apex * apex + 2 * d.decel * before);
      phase = pedalPhase::kBraking;
    } else if (-before <= d.pickupM) {
      v = apex;
      phase = pedalPhase::kApex;
    } else {
      v = std::sqrt(apex * apex + 2 * d.accel * (-before - d.pickupM));
      phase = pedalPhase::kExit;
    }
    if (v < p.speed) {
      p.speed = v;
      p.phase = phase;
      p.brake = std::min(0.95, d.decel / 16);
    }
  }
  return p;
}

// A rival scripted to run beside the focal car around a change of places: on
// one side of the focal car before `swapPct`, on the other after it, with a
// race position to match.
struct rivalMove {
  int lap;
  double fromPct, swapPct, toPct;
  int carIdx;
  double pctBefore, estBefore;  // offsets from the focal car before the swap
  double pctAfter, estAfter;    // and after it
  int posBefore, posAfter;      // relative to the focal car's position
  int surface;
};
constexpr std::array<rivalMove, 5> rivalMoves = {{
    {1, 0.185, 0.205, 0.215, 3, 0.002, 0.18, -0.001, -0.12, -1, 1, kOnTrack},
    {4, 0.493, 0.513, 0.523, 2, 0.003, 0.24, -0.001, -0.12, -1, 1, kOnTrack},
    {8, 0.840, 0.860, 0.870, 3, -0.001, -0.10, 0.001, 0.10, 1, -1, kOnTrack},
    {14, 0.380, 0.392, 0.400, 1, 0.002, 0.12, -0.001, -0.08, -1, 1, telemetry::kSurfaceOffTrack},
    {20, 0.288, 0.308, 0.318, 4, 0.002, 0.21, -0.001, -0.12, -1, 1, kOnTrack},
}};

// Where the focal car's race position changes: from this lap fraction of
// this lap on it is `position`.
struct placeChange {
  int lap;
  double pct;
  int position;
};
constexpr std::array<placeChange, 5> placeChanges = {{
    {1, 0.205, 9},
    {4, 0.513, 7},
    {8, 0.860, 8},
    {14, 0.392, 6},
    {20, 0.308, 5},
}};

bool inRange(int lap, double pct, int wantLap, double from, double to) {
  return lap == wantLap && pct >= from && pct < to;
}

std::vector<DriverInfo> demoDrivers() {
  auto d = [](int idx, const char* num, const char* car, const char* name, std::int64_t member, bool self) {
    DriverInfo di;
    di.CarIdx = idx;
    di.CarNum = num;
    di.CarClass = "GT3";
    di.CarName = car;
    di.DriverName = name;
    di.MemberID = member;
    di.IsSelf = self;
    return di;
  };
  return {
      d(0, "14", "Porsche 911 GT3 R (992)", "Alex Demo", 900014, true),
      d(1, "12", "Ferrari 296 GT3", "Bruno Sample", 900012, false),
      d(2, "07", "BMW M4 GT3", "Carla Example", 900007, false),
      d(3, "88", "Mercedes-AMG GT3", "Dario Placeholder", 900088, false),
      d(4, "23", "Corvette Z06 GT3.R", "Elin Fictive", 900023, false),
      d(5, "41", "Audi R8 LMS GT3", "Farid Madeup", 900041, false),
  };
}

}  // namespace

SessionTelemetry BuildWatkinsGlenDemo() {
  SessionTelemetry t;
  t.SourceKind = "ktb";
  t.TrackName = "Watkins Glen International - Boot";
  t.CarName = "Porsche 911 GT3 R (992)";
  t.SubsessionID = 74192011;
  t.SessionID = "sess_wg_gt3_20261220";
  t.SessionType = "Race";
  t.OwnerEmail = "demo.owner@example.com";
  t.TickRate = kTickRate;
  t.StartTime.set = true;
  t.StartTime.unix_seconds = kStartUnix;
  t.PlayerCarIdx = 0;
  t.HasPedalChannels = true;
  t.HasGeoCoords = false;
  t.HasLocalCoords = true;
  t.Drivers = demoDrivers();
  t.Sectors = {
      SectorInfo{0, "S1 \u00b7 Esses & Back Straight", 0},
      SectorInfo{1, "S2 \u00b7 Inner Loop & Boot", 0.34},
      SectorInfo{2, "S3 \u00b7 Toe to Final Corners", 0.67},
  };

  const double trackM = outlineLength();
  constexpr double dt = 1.0 / kTickRate;
  constexpr double kMaxBrake = 15;  // m/s^2, what the car can shed at most
  constexpr double kMaxAccel = 8;
  constexpr double kPitLimitMPS = 22;
  t.Frames.reserve(kLaps * 115 * kTickRate);
  t.CarPool.reserve(kLaps * 115 * kTickRate * 5);

  int lap = 1;
  double pct = 0;
  double speed = profile(0, 1, trackM).speed;
  int incidents = 0;
  int position = 11;
  bool lap8Incident = false;
  bool lap15Incident = false;
  std::array<CarSample, 5> cars{};

  for (long tick = 0; lap <= kLaps; ++tick) {
    const double now = static_cast<double>(tick) * dt;
    const profilePoint want = profile(pct, lap, trackM);
    const bool onPit = inRange(lap, pct, 12, 0.82, 0.95);
    const bool offTrack = inRange(lap, pct, 8, 0.718, 0.735);
    const bool snap = inRange(lap, pct, 14, 0.389, 0.394);

    // The car follows the profile within what it can brake and accelerate;
    // on pit road the limiter holds it, and off track it bogs down.
    double target = want.speed;
    if (onPit || inRange(lap, pct, 12, 0.80, 0.82)) target = std::min(target, kPitLimitMPS);
    if (offTrack) target = std::min(target, 28.0);
    speed = std::clamp(target, speed - kMaxBrake * dt, speed + kMaxAccel * dt);

    double brake = 0;
    double throttle = 0.98;
    switch (want.phase) {
      case pedalPhase::kBraking:
        brake = want.brake;
        throttle = 0;
        break;
      case pedalPhase::kApex:
        throttle = 0.25;
        break;
      case pedalPhase::kExit:
        throttle = 1;
        break;
      case pedalPhase::kStraight:
        break;
    }
    if (speed < target - 0.5) throttle = 1;  // catching up after a slow moment
    if (onPit) {
      throttle = 0.25;
      brake = 0;
    }
    if (offTrack) {
      brake = 0.95;
      throttle = 0;
    }
    double yaw = 0.05 * std::sin(3 * kTwoPi * pct) + want.cornerWeight * 14 / std::max(speed, 10.0);
    double steer = 0.03 * std::sin(3 * kTwoPi * pct) + 0.42 * want.cornerWeight;
    if (snap) {
      yaw = 1.48;
      steer = 0.84;
      brake = 0.68;
      throttle = 0.42;
    }
    if (!lap8Incident && lap == 8 && pct >= 0.722) {
      lap8Incident = true;
      incidents += 1;
    }
    if (!lap15Incident && lap == 15 && pct >= 0.667) {
      lap15Incident = true;
      incidents += 2;
      speed *= 0.75;  // the contact scrubs a quarter of the speed
      yaw = 0.95;
      brake = 0.92;
      throttle = 0;
    }
    for (const placeChange& c : placeChanges) {
      if (lap == c.lap && pct >= c.pct) position = c.position;
    }

    Frame f;
    f.SessionTimeS = std::round(now * 1e4) / 1e4;
    f.Lap = lap;
    f.LapDistPct = pct;
    f.SpeedMPS = speed;
    f.Throttle = throttle;
    f.Brake = brake;
    f.SteeringWheelAngleRad = steer;
    f.YawRateRadS = yaw;
    outline(pct, f.LocalX, f.LocalY, f.LocalZ);
    f.PlayerCarMyIncidentCount = incidents;
    f.PlayerCarPosition = position;
    f.OnPitRoad = onPit;
    const int surface = offTrack ? telemetry::kSurfaceOffTrack : kOnTrack;
    f.PlayerTrackSurface = surface;

    // The field runs at fixed distances from the focal car; the estimates
    // are the time into the lap at this pace.
    const double lapT = baseLapTime(lap);
    const double e = lapT * pct;
    cars[0] = CarSample{0, lap, pct, position, surface, e};
    cars[1] = CarSample{1, lap, frac(pct + 0.008), std::max(position - 1, 1), kOnTrack, e + 0.8};
    cars[2] = CarSample{2, lap, frac(pct + 0.015), position + 1, kOnTrack, e + 1.4};
    cars[3] = CarSample{3, lap, frac(pct - 0.012), position + 2, kOnTrack, e - 1.2};
    cars[4] = CarSample{4, lap, frac(pct + 0.025), position + 3, kOnTrack, e + 2.3};
    for (const rivalMove& m : rivalMoves) {
      if (!inRange(lap, pct, m.lap, m.fromPct, m.toPct)) continue;
      CarSample& c = cars[static_cast<std::size_t>(m.carIdx)];
      const bool after = pct >= m.swapPct;
      c.LapDistPct = frac(pct + (after ? m.pctAfter : m.pctBefore));
      c.EstTimeS = e + (after ? m.estAfter : m.estBefore);
      c.Position = std::max(1, position + (after ? m.posAfter : m.posBefore));
      c.TrackSurface = m.surface;
    }
    t.AddFrame(f, cars);

    // Advance along the lap.
    pct += speed * dt / trackM;
    if (pct >= 1) {
      pct -= 1;
      ++lap;
    }
  }
  return t;
}

}  // namespace lapwright::detect
