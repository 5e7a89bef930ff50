#pragma once
// A small race scenario for detector tests: the focal car laps a circular
// track at a chosen pace, a few other cars run at chosen time gaps, and events
// are placed by editing the frames at chosen times.
//
// Time is sampled at `hz` frames per second from 0. A lap is cut into 20 zones
// of 5 % each; each zone takes a chosen time and the car moves through it at
// an even rate, so the lap time is the sum of its zones. A lap's summary time
// (last frame minus first) is therefore its lap time less about one frame.

#include <array>
#include <functional>
#include <limits>
#include <vector>

#include "telemetry/model.h"

namespace lapwright::testdata {

class Scenario {
 public:
  static constexpr int kZones = 20;
  static constexpr double kForever = std::numeric_limits<double>::infinity();

  explicit Scenario(int hz = 10) : hz_(hz) {}

  // Appends laps of the given times, each zone taking a twentieth.
  Scenario& Laps(std::vector<double> lapTimesS);
  // Sets the time of one zone of one lap (index into the laps added, from 0).
  Scenario& ZoneTime(int lapIndex, int zone, double seconds);
  Scenario& FirstLap(int lap);
  // The recording begins this far into the first lap (the first lap is cut).
  Scenario& StartPct(double pct);
  // The recording ends after this many seconds, possibly mid-lap.
  Scenario& EndAt(double seconds);
  Scenario& Player(int carIdx);
  Scenario& Speed(double mps);
  // Frames carry throttle, brake, steering and yaw (throttle 0.9, the rest
  // small), and the telemetry says so.
  Scenario& Pedals();
  // The focal car's race position from `fromS` on.
  Scenario& Position(double fromS, int pos);
  // Car `carIdx` runs `gapS` ahead of the focal car (negative: behind) from
  // `fromS` to `toS` inclusive, on surface code 3; absent outside.
  Scenario& Rival(int carIdx, double gapS, double fromS = 0, double toS = kForever);
  // Edits the focal frames whose time lies in [fromS, toS].
  Scenario& Edit(double fromS, double toS, std::function<void(telemetry::Frame&)> fn);
  Scenario& At(double s, std::function<void(telemetry::Frame&)> fn) { return Edit(s, s, std::move(fn)); }
  // Edits the samples of car `carIdx` (the focal car's own sample included)
  // whose frame time lies in [fromS, toS].
  Scenario& EditCar(int carIdx, double fromS, double toS, std::function<void(telemetry::CarSample&)> fn);

  telemetry::SessionTelemetry Build() const;

 private:
  struct RivalRun {
    int carIdx;
    double gapS;
    double fromS;
    double toS;
  };
  struct FrameEdit {
    double fromS;
    double toS;
    std::function<void(telemetry::Frame&)> fn;
  };
  struct CarEdit {
    int carIdx;
    double fromS;
    double toS;
    std::function<void(telemetry::CarSample&)> fn;
  };

  int hz_;
  int firstLap_ = 1;
  int player_ = 0;
  double startPct_ = 0;
  double endAt_ = kForever;
  double speed_ = 50;
  bool pedals_ = false;
  std::vector<std::array<double, kZones>> laps_;
  std::vector<std::pair<double, int>> positions_;
  std::vector<RivalRun> rivals_;
  std::vector<FrameEdit> edits_;
  std::vector<CarEdit> carEdits_;
};

}  // namespace lapwright::testdata
