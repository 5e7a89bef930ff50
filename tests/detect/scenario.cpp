/*
 * Turns a small script of laps, rival cars and edits into a synthetic telemetry session. The
 * chained setters only record what is asked for; Build then steps through the session clock one
 * frame at a time, finds the lap and zone for that moment, and derives the player's place, the
 * rivals' places and finally the edits from it. Zone times can only be changed on laps that have
 * already been added.
 */
#include "detect/scenario.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <string>

namespace lapwright::testdata {

namespace {

// Frame times are i / hz; an event placed at a time must find its frame even
// when the division is a hair off.
constexpr double kEps = 1e-9;
// A circle of 4000 m, so that lap fractions and metres convert simply.
constexpr double kTrackM = 4000;

double wrap01(double v) { return v - std::floor(v); }

}  // namespace

// Appends, so a second call adds further laps. Each lap time is spread evenly over the zones,
// which means constant progress round the lap until ZoneTime changes one.
Scenario& Scenario::Laps(std::vector<double> lapTimesS) {
  for (double t : lapTimesS) {
    std::array<double, kZones> z;
    z.fill(t / kZones);
    laps_.push_back(z);
  }
  return *this;
}

// Replaces one zone's time, so the lap total shifts by the difference. lapIndex counts from 0 in
// the order added, whatever FirstLap says; at() throws for a lap or zone that does not exist.
Scenario& Scenario::ZoneTime(int lapIndex, int zone, double seconds) {
  laps_.at(static_cast<std::size_t>(lapIndex)).at(static_cast<std::size_t>(zone)) = seconds;
  return *this;
}

Scenario& Scenario::FirstLap(int lap) {
  firstLap_ = lap;
  return *this;
}

Scenario& Scenario::StartPct(double pct) {
  startPct_ = pct;
  return *this;
}

Scenario& Scenario::EndAt(double seconds) {
  endAt_ = seconds;
  return *this;
}

Scenario& Scenario::Player(int carIdx) {
  player_ = carIdx;
  return *this;
}

Scenario& Scenario::Speed(double mps) {
  speed_ = mps;
  return *this;
}

Scenario& Scenario::Pedals() {
  pedals_ = true;
  return *this;
}

// Add entries in rising time order: Build lets the last added entry whose time has come win.
Scenario& Scenario::Position(double fromS, int pos) {
  positions_.emplace_back(fromS, pos);
  return *this;
}

Scenario& Scenario::Rival(int carIdx, double gapS, double fromS, double toS) {
  rivals_.push_back(RivalRun{carIdx, gapS, fromS, toS});
  return *this;
}

Scenario& Scenario::Edit(double fromS, double toS, std::function<void(telemetry::Frame&)> fn) {
  edits_.push_back(FrameEdit{fromS, toS, std::move(fn)});
  return *this;
}

Scenario& Scenario::EditCar(int carIdx, double fromS, double toS, std::function<void(telemetry::CarSample&)> fn) {
  carEdits_.push_back(CarEdit{carIdx, fromS, toS, std::move(fn)});
  return *this;
}

telemetry::SessionTelemetry Scenario::Build() const {
  telemetry::SessionTelemetry t;
  t.SourceKind = "rpy_json";
  t.TrackName = "Scenario Ring";
  t.CarName = "Test Car";
  t.TickRate = hz_;
  t.PlayerCarIdx = player_;
  t.HasPedalChannels = pedals_;
  t.HasLocalCoords = true;

  std::set<int> cars;
  for (const RivalRun& r : rivals_) cars.insert(r.carIdx);
  telemetry::DriverInfo self;
  self.CarIdx = player_;
  self.CarNum = "7";
  self.CarClass = "GT";
  self.DriverName = "Focal Driver";
  self.MemberID = 1007;
  self.IsSelf = true;
  t.Drivers.push_back(self);
  for (int c : cars) {
    if (c == player_) continue;
    telemetry::DriverInfo d;
    d.CarIdx = c;
    d.CarNum = std::to_string(10 + c);
    d.CarClass = "GT";
    d.DriverName = "Rival Driver " + std::to_string(c);
    d.MemberID = 2000 + c;
    t.Drivers.push_back(d);
  }
  // Without laps the session has drivers but no frames; the code below indexes lap 0.
  if (laps_.empty()) return t;

  // Lap starts on the session clock; the first lap began before the
  // recording when it starts part-way round.
  std::vector<double> lapTime;
  std::vector<std::array<double, kZones + 1>> cum;
  for (const auto& z : laps_) {
    // c[i] is the time from the line to the start of zone i, so c[kZones] is the whole lap.
    std::array<double, kZones + 1> c{};
    for (int i = 0; i < kZones; ++i) c[static_cast<std::size_t>(i) + 1] = c[static_cast<std::size_t>(i)] + z[static_cast<std::size_t>(i)];
    cum.push_back(c);
    lapTime.push_back(c[kZones]);
  }
  // The min keeps a pct of exactly 1 in the last zone instead of indexing past it.
  auto timeAtPct = [&](std::size_t lap, double pct) {
    const int z = std::min(kZones - 1, static_cast<int>(pct * kZones));
    const double into = pct - z * (1.0 / kZones);
    return cum[lap][static_cast<std::size_t>(z)] + into * kZones * laps_[lap][static_cast<std::size_t>(z)];
  };
  std::vector<double> lapStart(laps_.size() + 1);
  // Starting at 0.5 of an even 40 s lap gives -20, so that lap ends 20 s into the recording.
  lapStart[0] = -timeAtPct(0, startPct_);
  for (std::size_t k = 0; k < laps_.size(); ++k) lapStart[k + 1] = lapStart[k] + lapTime[k];

  std::vector<telemetry::CarSample> samples;
  std::size_t k = 0;
  for (int i = 0;; ++i) {
    const double s = static_cast<double>(i) / hz_;
    if (s > endAt_ + kEps) break;
    while (k < laps_.size() && s + kEps >= lapStart[k + 1]) ++k;
    if (k >= laps_.size()) break;
    const double into = std::max(0.0, s - lapStart[k]);
    int z = 0;
    while (z + 1 < kZones && into + kEps >= cum[k][static_cast<std::size_t>(z) + 1]) ++z;
    const double zoneT = laps_[k][static_cast<std::size_t>(z)];
    const double zoneInto = std::max(0.0, into - cum[k][static_cast<std::size_t>(z)]);
    double pct = z * (1.0 / kZones) + (zoneT > 0 ? zoneInto / zoneT : 0) / kZones;
    // Rounding must not give 1.0, which would belong to the next lap.
    pct = std::min(pct, std::nextafter(1.0, 0.0));

    telemetry::Frame f;
    f.SessionTimeS = s;
    f.Lap = firstLap_ + static_cast<int>(k);
    f.LapDistPct = pct;
    f.SpeedMPS = speed_;
    if (pedals_) {
      f.Throttle = 0.9;
      f.Brake = 0.0;
      f.SteeringWheelAngleRad = 0.05;
      f.YawRateRadS = 0.1;
    }
    const double theta = 2 * std::numbers::pi * pct;
    const double radius = kTrackM / (2 * std::numbers::pi);
    f.LocalX = radius * std::cos(theta);
    f.LocalY = 1;
    f.LocalZ = radius * std::sin(theta);
    f.PlayerTrackSurface = 3;
    for (const auto& [from, pos] : positions_) {
      if (s + kEps >= from) f.PlayerCarPosition = pos;
    }

    samples.clear();
    telemetry::CarSample me;
    me.CarIdx = player_;
    me.Lap = f.Lap;
    me.LapDistPct = pct;
    me.Position = f.PlayerCarPosition;
    me.TrackSurface = 3;
    me.EstTimeS = into;
    samples.push_back(me);
    for (const RivalRun& r : rivals_) {
      if (s + kEps < r.fromS || s - kEps > r.toS) continue;
      telemetry::CarSample c;
      c.CarIdx = r.carIdx;
      // The gap becomes a lap fraction at the current lap's average pace; positive is ahead. With
      // a 40 s lap, pct 0.95 and a 4 s gap give 1.05: next lap, fraction 0.05. A gap of -4 at 0.05
      // gives -0.05: previous lap, 0.95.
      const double raw = pct + r.gapS / lapTime[k];
      c.Lap = f.Lap + static_cast<int>(std::floor(raw));
      c.LapDistPct = wrap01(raw);
      c.TrackSurface = 3;
      c.EstTimeS = into + r.gapS;
      samples.push_back(c);
    }

    // Edits run last, in the order added, so they override everything derived above. The player's
    // car sample is already filled, so a frame edit does not reach it; that takes EditCar.
    for (const FrameEdit& e : edits_) {
      if (s + kEps >= e.fromS && s - kEps <= e.toS) e.fn(f);
    }
    for (const CarEdit& e : carEdits_) {
      if (s + kEps < e.fromS || s - kEps > e.toS) continue;
      for (telemetry::CarSample& c : samples) {
        if (c.CarIdx == e.carIdx) e.fn(c);
      }
    }
    t.AddFrame(f, samples);
  }
  return t;
}

}  // namespace lapwright::testdata
