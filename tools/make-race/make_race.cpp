// make-race: writes a generated race as a telemetry file, so that anyone can
// try `lapwright analyze` without a recording of their own. The race is the
// deterministic one the tests use (tests/common/race_gen.h): a field of cars
// on a closed track with overtakes, battles, a pit stop, off-track moments,
// an incident and a save, recorded as the simulator lays out a .ktb (header,
// channel descriptors, session-info YAML, 64-slot per-car arrays) or, for a
// name ending in .json, as a replay-playback JSON capture.
//
//   make-race --out race.ktb [--minutes 15] [--cars 20] [--seed 1] [--tick-rate 60]

#include <cstdint>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/flags.h"
#include "base/path_text.h"
#include "common/capture_json.h"
#include "common/ktb_writer.h"
#include "common/race_gen.h"
#include "platform/platform.h"
#include "telemetry/model.h"

namespace lapwright::tools {
namespace {

using testdata::KtbRecord;
using testdata::KtbWriter;

// Sets the width of the CarIdx channels, and so the highest index KtbBytes may write (63) and the
// --cars limit for a .ktb.
constexpr int kCarSlots = 64;  // the simulator always records 64 car slots

// The format's location code (ktsdk_TrkLoc) for a model surface code.
int TrkLoc(int surface) {
  // Only these three codes are mapped; others pass through, so a new surface code reaches the file
  // with its model number unless it gets a case here.
  switch (surface) {
    case telemetry::kSurfaceOffTrack:
      return 0;
    case telemetry::kSurfacePitLane:
      return 2;
    case telemetry::kSurfaceNoData:
      return -1;
    default:
      return surface;
  }
}

// The session-info block: the parts the reader uses, in the simulator's shape.
std::string SessionInfo(const telemetry::SessionTelemetry& t) {
  // The text is YAML built by hand, so leading spaces carry the nesting: one space for a section's
  // keys and list items, three for an item's further fields.
  std::string y = "---\nWeekendInfo:\n TrackName: lakeshore gp\n";
  y += fmt::format(" TrackDisplayName: {}\n SessionID: {}\n SubSessionID: {}\n EventType: Race\n", t.TrackName,
                   t.SessionID, t.SubsessionID);
  y += fmt::format("\nDriverInfo:\n DriverCarIdx: {}\n PaceCarIdx: -1\n Drivers:\n", t.PlayerCarIdx);
  for (const telemetry::DriverInfo& d : t.Drivers) {
    // Quotes keep CarNumber a string, so 007 does not lose its zeros when read.
    y += fmt::format(" - CarIdx: {}\n   UserName: {}\n   UserID: {}\n   CarNumber: \"{}\"\n   CarIsPaceCar: {}\n"
                     "   CarScreenName: {}\n   CarClassShortName: {}\n",
                     d.CarIdx, d.DriverName, d.MemberID, d.CarNum, d.IsPaceCar ? 1 : 0, d.CarName, d.CarClass);
  }
  y += "\nSplitTimeInfo:\n Sectors:\n";
  for (const telemetry::SectorInfo& s : t.Sectors) {
    y += fmt::format(" - SectorNum: {}\n   SectorStartPct: {:.6f}\n", s.Num, s.StartPct);
  }
  return y + "...\n";
}

base::Result<std::string> KtbBytes(const telemetry::SessionTelemetry& t) {
  KtbWriter w;
  w.tick_rate = t.TickRate;
  w.session_start_date = t.StartTime.unix_seconds;
  // A race without frames has no last frame to read, so end time and lap count fall back to 0.
  w.session_end_time = t.Frames.empty() ? 0 : t.Frames.back().SessionTimeS;
  w.session_lap_count = t.Frames.empty() ? 0 : t.Frames.back().Lap;
  // AddVar returns the handle that Set needs later. Channels are all added before Prefix and
  // NewRecord are called, because both depend on the layout; a new channel needs an AddVar here
  // and a Set in the frame loop.
  const int sessionTime = w.AddVar("SessionTime", testdata::kKtbDouble, 1, "s");
  const int sessionTick = w.AddVar("SessionTick", testdata::kKtbInt);
  const int lap = w.AddVar("Lap", testdata::kKtbInt);
  const int lapDist = w.AddVar("LapDistPct", testdata::kKtbFloat, 1, "%");
  const int speed = w.AddVar("Speed", testdata::kKtbFloat, 1, "m/s");
  const int lat = w.AddVar("Lat", testdata::kKtbDouble, 1, "deg");
  const int lon = w.AddVar("Lon", testdata::kKtbDouble, 1, "deg");
  const int alt = w.AddVar("Alt", testdata::kKtbFloat, 1, "m");
  const int incidents = w.AddVar("PlayerCarMyIncidentCount", testdata::kKtbInt);
  const int position = w.AddVar("PlayerCarPosition", testdata::kKtbInt);
  const int onPitRoad = w.AddVar("OnPitRoad", testdata::kKtbBool);
  const int surface = w.AddVar("PlayerTrackSurface", testdata::kKtbInt, 1, "ktsdk_TrkLoc");
  const int throttle = w.AddVar("Throttle", testdata::kKtbFloat, 1, "%");
  const int brake = w.AddVar("Brake", testdata::kKtbFloat, 1, "%");
  const int steering = w.AddVar("SteeringWheelAngle", testdata::kKtbFloat, 1, "rad");
  const int yawRate = w.AddVar("YawRate", testdata::kKtbFloat, 1, "rad/s");
  const int carLap = w.AddVar("CarIdxLap", testdata::kKtbInt, kCarSlots);
  const int carDist = w.AddVar("CarIdxLapDistPct", testdata::kKtbFloat, kCarSlots, "%");
  const int carSurface = w.AddVar("CarIdxTrackSurface", testdata::kKtbInt, kCarSlots, "ktsdk_TrkLoc");
  const int carPit = w.AddVar("CarIdxOnPitRoad", testdata::kKtbBool, kCarSlots);
  const int carPos = w.AddVar("CarIdxPosition", testdata::kKtbInt, kCarSlots);
  const int carEst = w.AddVar("CarIdxEstTime", testdata::kKtbFloat, kCarSlots, "s");
  w.SetSessionInfo(SessionInfo(t));

  std::string out = w.Prefix(static_cast<std::int64_t>(t.Frames.size()));
  out.reserve(out.size() + t.Frames.size() * static_cast<std::size_t>(w.BufLen()));
  for (std::size_t k = 0; k < t.Frames.size(); ++k) {
    const telemetry::Frame& f = t.Frames[k];
    KtbRecord r = w.NewRecord();
    w.Set(r, sessionTime, 0, f.SessionTimeS);
    w.Set(r, sessionTick, 0, static_cast<double>(k));
    w.Set(r, lap, 0, f.Lap);
    w.Set(r, lapDist, 0, f.LapDistPct);
    w.Set(r, speed, 0, f.SpeedMPS);
    w.Set(r, lat, 0, f.Lat);
    w.Set(r, lon, 0, f.Lon);
    w.Set(r, alt, 0, f.Alt);
    w.Set(r, incidents, 0, f.PlayerCarMyIncidentCount);
    w.Set(r, position, 0, f.PlayerCarPosition);
    w.Set(r, onPitRoad, 0, f.OnPitRoad ? 1 : 0);
    w.Set(r, surface, 0, TrkLoc(f.PlayerTrackSurface));
    // A missing input is stored as 0, which a reader of the file cannot tell from a measured 0.
    w.Set(r, throttle, 0, f.Throttle.value_or(0));
    w.Set(r, brake, 0, f.Brake.value_or(0));
    w.Set(r, steering, 0, f.SteeringWheelAngleRad.value_or(0));
    w.Set(r, yawRate, 0, f.YawRateRadS.value_or(0));
    // Empty slots hold the simulator's "not in world" values.
    for (int c = 0; c < kCarSlots; ++c) {
      // Defaults go in before the samples, which overwrite the slots of cars present in this
      // frame; the other order would mark those cars as absent.
      w.Set(r, carDist, c, -1);
      w.Set(r, carSurface, c, -1);
    }
    for (const telemetry::CarSample& s : t.Cars(f)) {
      // An index outside 0 to 63 has no slot, so that car is left out while the rest of the frame
      // is still written.
      if (s.CarIdx < 0 || s.CarIdx >= kCarSlots) continue;
      w.Set(r, carLap, s.CarIdx, s.Lap);
      w.Set(r, carDist, s.CarIdx, s.LapDistPct);
      w.Set(r, carSurface, s.CarIdx, TrkLoc(s.TrackSurface));
      // The flag is derived from the model's surface code, not the one TrkLoc returns, and so
      // agrees with carSurface in the same slot.
      w.Set(r, carPit, s.CarIdx, s.TrackSurface == telemetry::kSurfacePitLane ? 1 : 0);
      w.Set(r, carPos, s.CarIdx, s.Position);
      w.Set(r, carEst, s.CarIdx, s.EstTimeS);
    }
    out += w.EncodeRecord(r);
  }
  return out;
}

// Flags are checked before the race is generated, and the whole output is built in memory before a
// file is created, so a refused flag or failed encoding leaves the target untouched.
base::Result<void> Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string path;
  double minutes = 15;
  int cars = 20;
  std::int64_t seed = 1;
  int tickRate = 60;
  base::FlagSet flags("make-race", err);
  flags.String(&path, "out", "File to write: .ktb, or .json for a JSON capture");
  flags.Double(&minutes, "minutes", "Race length in minutes (all scripted moments need 12 or more)");
  flags.Int(&cars, "cars", "Cars in the field (at most 64 in a .ktb)");
  flags.Int64(&seed, "seed", "Generator seed; the same flags give the same file");
  flags.Int(&tickRate, "tick-rate", "Samples per second");
  flags.RefuseArguments();
  LW_CHECK(flags.Parse(args));
  LW_CHECK(base::CheckPathText(path));
  if (path.empty()) return base::Failf("--out <file> is required");
  const bool json = path.ends_with(".json");
  if (!json && !path.ends_with(".ktb")) return base::Failf("--out must end in .ktb or .json");
  // The range test is negated so that NaN is refused: its comparisons are false, and negating that
  // returns the error. Testing for below 0.05 or above 600 would let it through.
  if (!(minutes >= 0.05 && minutes <= 600)) return base::Failf("--minutes must be between 0.05 and 600");
  if (tickRate < 1 || tickRate > 1000) return base::Failf("--tick-rate must be between 1 and 1000");
  // The limit follows the format: 100 cars pass for .json but fail for .ktb, where each car needs
  // a slot.
  if (cars < 1 || cars > (json ? 1000 : kCarSlots)) {
    return base::Failf("--cars must be between 1 and {}", json ? 1000 : kCarSlots);
  }

  // A negative seed wraps on the cast, so -1 becomes 18446744073709551615, and distinct seeds stay
  // distinct.
  const telemetry::SessionTelemetry t = testdata::GenerateRace(testdata::RaceParams{
      .minutes = minutes, .cars = cars, .tick_rate = tickRate, .seed = static_cast<std::uint64_t>(seed)});
  std::string bytes;
  if (json) {
    LW_CHECK(testdata::WriteCaptureJSON(t, &bytes));
  } else {
    bytes = LW_TRY(KtbBytes(t));
  }
  // Written beside the target and renamed over it: never half a file.
  const std::string dir = platform::DirName(path);
  // The temporary file sits in the target's folder because a rename can replace a file in one step
  // only within one file system.
  platform::File f = LW_TRY(platform::CreateTemp(dir, ".make-race-*", 0644));
  const std::string tmp = f.path();
  auto written = f.WriteAll(bytes);
  // Close runs even after a failed write, and before the rename, so an error reported on closing
  // keeps the old target in place.
  auto closed = f.Close();
  if (written && closed) written = platform::Rename(tmp, path);
  if (!written || !closed) {
    (void)platform::Remove(tmp);
    // By now written holds the failure of the write or of the rename, if there was one; the close
    // error is returned only when the write succeeded.
    return written ? closed : written;
  }
  out << fmt::format("Wrote {} ({} min, {} cars, {} Hz, {} frames, {} bytes)\n", path, minutes, cars, tickRate,
                     t.Frames.size(), bytes.size());
  return {};
}

}  // namespace
}  // namespace lapwright::tools

int main(int argc, char** argv) {
  auto r = lapwright::tools::Run(lapwright::platform::CommandArgs(argc, argv), std::cout, std::cerr);
  // Errors returned by Run are printed here and give exit status 1, so a new check in Run only has
  // to return its error.
  if (!r) {
    std::cerr << "make-race: " << r.error().message() << "\n";
    return 1;
  }
  return 0;
}
