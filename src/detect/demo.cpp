// The built-in demo: a scripted 22-lap GT3 race at Watkins Glen in which the
// analysis finds every kind of moment. Pure arithmetic: no clock, no random
// source, no file, so every call yields the same record.

#include <algorithm>
#include <array>
#include <cmath>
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
constexpr int kSamplesPerLap = 40;
constexpr int kOnTrack = telemetry::kSurfaceOnTrackDemo;

// 2026-12-20T14:00:00Z.
constexpr std::int64_t kStartUnix = 1797775200;

struct bleedZone {
  double lo, hi, loss;
};
constexpr std::array<bleedZone, 3> bleedCenters = {{{0.10, 0.15, 0.24}, {0.40, 0.45, 0.32}, {0.65, 0.70, 0.44}}};

double baseLapTime(int lap) {
  switch (lap) {
    case 1: return 109.2;
    case 6:
    case 19: return 104.8;
    case 12: return 118.4;
    case 15: return 106.8;
    case 18: return 103.9;
    default: return lap % 3 == 0 ? 105.9 : 105.6;
  }
}

double frac(double x) { return x - std::floor(x); }

// A rival scripted to run right beside the focal car for a few samples.
struct rivalMove {
  int lap, firstSample, lastSample, carIdx;
  double pctOffset, estOffset;
  int surface;
};
constexpr std::array<rivalMove, 4> rivalMoves = {{
    {1, 7, 9, 3, 0.002, 0.18, kOnTrack},
    {4, 19, 21, 2, 0.003, 0.24, kOnTrack},
    {14, 16, 18, 1, 0.002, 0.12, telemetry::kSurfaceOffTrack},
    {20, 11, 13, 4, 0.002, 0.21, kOnTrack},
}};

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
  t.OwnerEmail = "demo.owner@example.com";
  t.TickRate = 60;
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
  t.Frames.reserve(kLaps * kSamplesPerLap);
  t.CarPool.reserve(kLaps * kSamplesPerLap * 5);

  double sessionT = 0;
  int incidents = 0;
  int position = 11;
  std::array<CarSample, 5> cars{};

  for (int lap = 1; lap <= kLaps; ++lap) {
    const double base = baseLapTime(lap);
    for (int s = 0; s < kSamplesPerLap; ++s) {
      const double pct = static_cast<double>(s) / (kSamplesPerLap - 1);
      const double th = 2 * std::numbers::pi * pct;

      double dt = base / kSamplesPerLap;
      double speed = 62 + 11 * std::cos(3 * th);
      double steer = 0.08 * std::sin(3 * th);
      double yaw = 0.22 * std::sin(3 * th);
      double brake = 0;
      double throttle = 0.96;
      int surface = kOnTrack;
      bool onPit = false;

      for (const bleedZone& z : bleedCenters) {
        if (pct < z.lo || pct > z.hi) continue;
        speed = std::max(24.0, 32 - 4 * (1 - std::abs(pct - (z.lo + z.hi) / 2) / 0.03));
        yaw = 0.58;
        steer = 0.42;
        if (lap == 18) {
          dt *= 0.8;
          speed += 5.5;
          brake = 0.55;
          throttle = 0.72;
        } else {
          dt *= 1 + z.loss;
          brake = 0.82;
          throttle = 0.24;
        }
      }

      if (lap == 1 && s == 8) {
        position = 9;
        speed = 54;
      } else if (lap == 4 && s == 20) {
        position = 7;
        speed = 61.5;
      } else if (lap == 8 && s == 28) {
        surface = telemetry::kSurfaceOffTrack;
        incidents += 1;
        position = 8;
        speed = 28;
        brake = 0.95;
        throttle = 0;
      } else if (lap == 12 && s >= 32 && s <= 37) {
        onPit = true;
        speed = 22;
        throttle = 0.25;
      } else if (lap == 12 && s == 38) {
        onPit = false;
        speed = 46;
      } else if (lap == 14 && s == 17) {
        position = 6;
        yaw = 1.48;
        speed = 61.8;
        steer = 0.84;
        brake = 0.68;
        throttle = 0.42;
      } else if (lap == 15 && s == 26) {
        incidents += 2;
        yaw = 0.95;
        speed = 31;
        brake = 0.92;
        throttle = 0;
      } else if (lap == 20 && s == 12) {
        position = 5;
        speed = 64.5;
      }

      Frame f;
      f.SessionTimeS = sessionT;
      f.Lap = lap;
      f.LapDistPct = pct;
      f.SpeedMPS = speed;
      f.Throttle = throttle;
      f.Brake = brake;
      f.SteeringWheelAngleRad = steer;
      f.YawRateRadS = yaw;
      f.LocalX = 620 * std::cos(th) + 145 * std::sin(2 * th) - 55 * std::cos(3 * th);
      f.LocalY = 9 * std::sin(3 * th) + 18 * std::sin(th + 0.4);
      f.LocalZ = 380 * std::sin(th) + 110 * std::cos(2 * th) + 60 * std::sin(4 * th);
      f.PlayerCarMyIncidentCount = incidents;
      f.PlayerCarPosition = position;
      f.OnPitRoad = onPit;
      f.PlayerTrackSurface = surface;

      const double e = base * pct;
      cars[0] = CarSample{0, lap, pct, position, surface, e};
      cars[1] = CarSample{1, lap, frac(pct + 0.008), std::max(position - 1, 1), kOnTrack, e + 0.8};
      cars[2] = CarSample{2, lap, frac(pct + 0.015), position + 1, kOnTrack, e + 1.4};
      cars[3] = CarSample{3, lap, frac(pct - 0.012), position + 2, kOnTrack, e - 1.2};
      cars[4] = CarSample{4, lap, frac(pct + 0.025), position + 3, kOnTrack, e + 2.3};
      for (const rivalMove& m : rivalMoves) {
        if (lap != m.lap || s < m.firstSample || s > m.lastSample) continue;
        CarSample& c = cars[static_cast<std::size_t>(m.carIdx)];
        c.LapDistPct = frac(pct + m.pctOffset);
        c.EstTimeS = e + m.estOffset;
        c.TrackSurface = m.surface;
      }
      t.AddFrame(f, cars);
      sessionT += dt;
    }
  }
  return t;
}

}  // namespace lapwright::detect
