/*
 * Provides a .ktb race recording for benchmarks and reports its path, size and record shape.
 * EnsureRaceFile first tries a file already in the temp folder and takes the shape from its
 * header. Otherwise it generates the race, has MakeWriter declare the channels and attach the
 * session text, and writes a prefix followed by one fixed-length record per frame. Layout carries
 * the channel indices from MakeWriter to the record loop, so channels must be declared before any
 * value is set. Channels the race does not drive keep one seed-derived value throughout.
 */
#include "bench/telemetry/ktb_race_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/ktb_writer.h"
#include "platform/platform.h"

namespace lapwright::bench {

namespace {

using testdata::KtbRecord;
using testdata::KtbWriter;

// Also the bound on CarIdx in EnsureRaceFile: a car with index 63 is written, one with index 64 is
// skipped. The file name does not carry this length, so changing it calls for a new layout tag
// there, or files from earlier runs would still be reused.
constexpr int kArrayLen = 64;  // the simulator's per-car arrays

// Never returns, so code after a Die or a Check may rely on the step before it having succeeded.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "ktb bench file: %s\n", what.c_str());
  std::exit(2);
}

// Channels the simulator records besides the ones the reader uses, with the
// simulator's names; their values stay fixed over the file.
constexpr std::string_view kScalarFillers[] = {
    "SessionNum", "SessionState", "SessionUniqueID", "SessionFlags", "SessionTimeRemain", "SessionLapsRemain",
    "SessionLapsRemainEx", "SessionTimeTotal", "SessionLapsTotal", "SessionJokerLapsRemain", "SessionOnJokerLap",
    "SessionTimeOfDay", "RadioTransmitCarIdx", "RadioTransmitRadioIdx", "RadioTransmitFrequencyIdx",
    "DisplayUnits", "DriverMarker", "PushToTalk", "PushToPass", "ManualBoost", "ManualNoBoost", "IsOnTrack",
    "IsReplayPlaying", "ReplayFrameNum", "ReplayFrameNumEnd", "IsDiskLoggingEnabled", "IsDiskLoggingActive",
    "FrameRate", "CpuUsageFG", "GpuUsage", "ChanAvgLatency", "ChanLatency", "ChanQuality", "ChanPartnerQuality",
    "PlayerCarIdx",
    "PlayerCarClassPosition", "PlayerCarClass", "PlayerTrackSurfaceMaterial", "PlayerCarTeamIncidentCount",
    "PlayerCarDriverIncidentCount", "PlayerCarWeightPenalty", "PlayerCarPowerAdjust", "PlayerCarDryTireSetLimit",
    "PlayerCarTowTime", "PlayerCarInPitStall", "PlayerCarPitSvStatus", "PlayerTireCompound", "PlayerFastRepairsUsed",
    "PaceMode", "OnPitRoadPrev", "SteeringWheelAngleMax", "ShiftPowerPct", "ShiftGrindRPM", "ThrottleRaw",
    "BrakeRaw", "ClutchRaw", "HandbrakeRaw", "BrakeABSactive", "EngineWarnings", "FuelLevelPct", "PitSvFlags",
    "PitSvLFP", "PitSvRFP", "PitSvLRP", "PitSvRRP", "PitSvFuel", "PitSvTireCompound", "PitRepairLeft", "PitOptRepairLeft", "PitstopActive", "FastRepairUsed", "FastRepairAvailable",
    "LFTiresUsed", "RFTiresUsed", "LRTiresUsed", "RRTiresUsed", "LeftTireSetsUsed", "RightTireSetsUsed",
    "FrontTireSetsUsed", "RearTireSetsUsed", "TireSetsUsed", "LFTiresAvailable", "RFTiresAvailable",
    "LRTiresAvailable", "RRTiresAvailable", "LeftTireSetsAvailable", "RightTireSetsAvailable",
    "FrontTireSetsAvailable", "RearTireSetsAvailable", "TireSetsAvailable", "CamCarIdx", "CamCameraNumber",
    "CamGroupNumber", "CamCameraState", "IsOnTrackCar", "IsInGarage", "SteeringWheelPctTorque",
    "SteeringWheelPctTorqueSign", "SteeringWheelPctTorqueSignStops", "SteeringWheelPctIntensity",
    "SteeringWheelPctSmoothing", "SteeringWheelPctDamper", "SteeringWheelLimiter", "SteeringWheelMaxForceNm",
    "SteeringWheelPeakForceNm", "SteeringWheelUseLinear", "ShiftIndicatorPct", "IsGarageVisible",
    "SteeringWheelTorque", "SteeringFFBEnabled", "VelocityX", "VelocityY", "VelocityZ", "Yaw", "YawNorth", "Pitch",
    "Roll", "EnterExitReset", "TrackTemp", "TrackTempCrew", "AirTemp", "TrackWetness", "Skies", "AirDensity",
    "AirPressure", "WindVel", "WindDir", "RelativeHumidity", "FogLevel", "Precipitation", "SolarAltitude",
    "SolarAzimuth", "WeatherDeclaredWet", "dcStarter", "dcPitSpeedLimiterToggle", "dcHeadlightFlash",
    "dcTractionControl", "dcABS", "dcBrakeBias", "dcThrottleShape", "dcFuelMixture", "dcDashPage",
    "dpRFTireChange", "dpLFTireChange", "dpRRTireChange", "dpLRTireChange", "dpFuelFill", "dpFuelAutoFillEnabled",
    "dpFuelAutoFillActive", "dpWindshieldTearoff", "dpFuelAddKg", "dpFastRepair", "dpLFTireColdPress",
    "dpRFTireColdPress", "dpLRTireColdPress", "dpRRTireColdPress", "RPM", "Gear", "Voltage", "WaterTemp",
    "WaterLevel", "FuelPress", "OilTemp", "OilPress", "OilLevel", "ManifoldPress", "FuelLevel", "Engine0_RPM",
    "FuelUsePerHour", "LapCompleted", "LapBestLap", "LapBestLapTime", "LapLastLapTime", "LapCurrentLapTime",
    "LapLastNLapTime", "LapBestNLapLap", "LapBestNLapTime", "LapDeltaToBestLap",
    "LapDeltaToBestLap_DD", "LapDeltaToBestLap_OK", "LapDeltaToOptimalLap", "LapDeltaToSessionBestLap",
    "LapDeltaToSessionOptimalLap", "LapDist", "RaceLaps", "VertAccel", "LatAccel", "LongAccel", "RollRate",
    "PitchRate", "VertAccel_ST", "LatAccel_ST", "LongAccel_ST", "Clutch", "HandBrake",
};
// MakeWriter joins each corner with each suffix of kCornerFillers: 4 times 8 gives 32 float
// channels, from LFcoldPressure to RRshockDefl.
constexpr std::string_view kCorners[] = {"LF", "RF", "LR", "RR"};
constexpr std::string_view kCornerFillers[] = {"coldPressure", "tempCL", "tempCM", "tempCR",
                                                "wearL",        "wearM",  "wearR",  "shockDefl"};

// One per-car channel. The element count is not stored here because MakeWriter gives each of them
// kArrayLen elements.
struct CarArray {
  std::string_view name;
  std::int32_t type;
};
// The order matters: EnsureRaceFile addresses entries by position (0 to 3, 5 to 7 and 10), so
// inserting or moving one among the first eleven would send values to the wrong channel without a
// compile error. Append new entries at the end. Entries the record loop does not address keep
// their filler value.
constexpr CarArray kCarArrays[] = {
    {"CarIdxLap", testdata::kKtbInt},
    {"CarIdxLapCompleted", testdata::kKtbInt},
    {"CarIdxLapDistPct", testdata::kKtbFloat},
    {"CarIdxTrackSurface", testdata::kKtbInt},
    {"CarIdxTrackSurfaceMaterial", testdata::kKtbInt},
    {"CarIdxOnPitRoad", testdata::kKtbBool},
    {"CarIdxPosition", testdata::kKtbInt},
    {"CarIdxClassPosition", testdata::kKtbInt},
    {"CarIdxClass", testdata::kKtbInt},
    {"CarIdxF2Time", testdata::kKtbFloat},
    {"CarIdxEstTime", testdata::kKtbFloat},
    {"CarIdxLastLapTime", testdata::kKtbFloat},
    {"CarIdxBestLapTime", testdata::kKtbFloat},
    {"CarIdxBestLapNum", testdata::kKtbInt},
    {"CarIdxTireCompound", testdata::kKtbInt},
    {"CarIdxQualTireCompound", testdata::kKtbInt},
    {"CarIdxQualTireCompoundLocked", testdata::kKtbBool},
    {"CarIdxFastRepairsUsed", testdata::kKtbInt},
    {"CarIdxSessionFlags", testdata::kKtbBitField},
    {"CarIdxPaceLine", testdata::kKtbInt},
    {"CarIdxPaceRow", testdata::kKtbInt},
    {"CarIdxPaceFlags", testdata::kKtbBitField},
    {"CarIdxSteer", testdata::kKtbFloat},
    {"CarIdxRPM", testdata::kKtbFloat},
    {"CarIdxGear", testdata::kKtbInt},
    {"CarIdxP2P_Status", testdata::kKtbBool},
    {"CarIdxP2P_Count", testdata::kKtbInt},
};

// The focal channels and where they live, resolved once.
struct Layout {
  // Each int is the index AddVar returned for that channel, which Set takes to find its place in a
  // record. The indices belong to the writer that MakeWriter returned along with them and mean
  // nothing for another one.
  int session_time, session_tick, lap, lap_dist, speed, lat, lon, alt, incidents, position, on_pit_road, surface,
      throttle, brake, steering, yaw_rate;
  // Runs parallel to kCarArrays: car[2] is the index of the channel in entry 2, CarIdxLapDistPct.
  // Sizing it from the table keeps the two in step when entries are added.
  int car[std::size(kCarArrays)];
};

// Declares the channels in a fixed order and fills *l on the way, so l must not be null. From t it
// takes only the summary values and the session text; the frames themselves are written by
// EnsureRaceFile. Adding, removing or retyping a channel changes the record, so the layout tag in
// the file name has to change with it.
KtbWriter MakeWriter(const telemetry::SessionTelemetry& t, std::uint64_t seed, Layout* l) {
  KtbWriter w;
  w.tick_rate = t.TickRate;
  // Derived from the seed instead of the clock, so equal parameters give an equal header. The
  // offset runs from 0 to 86399: seed 5 adds 5, and seed 86405 adds 5 again.
  w.session_start_date = 1719258336 + static_cast<std::int64_t>(seed % 86400);
  w.session_start_time = 0;
  // A race without frames has no last frame to ask, and back() on an empty vector is undefined, so
  // the end time and the lap count fall back to 0.
  w.session_end_time = t.Frames.empty() ? 0 : t.Frames.back().SessionTimeS;
  w.session_lap_count = t.Frames.empty() ? 0 : t.Frames.back().Lap;

  // These indices are kept because the record loop sets the channels anew for each frame. The
  // fillers further down drop theirs, as the loop that builds the base record reaches them by
  // counting through vars().
  l->session_time = w.AddVar("SessionTime", testdata::kKtbDouble, 1, "s");
  l->session_tick = w.AddVar("SessionTick", testdata::kKtbInt);
  l->lap = w.AddVar("Lap", testdata::kKtbInt);
  l->lap_dist = w.AddVar("LapDistPct", testdata::kKtbFloat, 1, "%");
  l->speed = w.AddVar("Speed", testdata::kKtbFloat, 1, "m/s");
  l->lat = w.AddVar("Lat", testdata::kKtbDouble, 1, "deg");
  l->lon = w.AddVar("Lon", testdata::kKtbDouble, 1, "deg");
  l->alt = w.AddVar("Alt", testdata::kKtbFloat, 1, "m");
  l->incidents = w.AddVar("PlayerCarMyIncidentCount", testdata::kKtbInt);
  l->position = w.AddVar("PlayerCarPosition", testdata::kKtbInt);
  l->on_pit_road = w.AddVar("OnPitRoad", testdata::kKtbBool);
  l->surface = w.AddVar("PlayerTrackSurface", testdata::kKtbInt, 1, "ktsdk_TrkLoc");
  l->throttle = w.AddVar("Throttle", testdata::kKtbFloat, 1, "%");
  l->brake = w.AddVar("Brake", testdata::kKtbFloat, 1, "%");
  l->steering = w.AddVar("SteeringWheelAngle", testdata::kKtbFloat, 1, "rad");
  l->yaw_rate = w.AddVar("YawRate", testdata::kKtbFloat, 1, "rad/s");
  for (std::string_view name : kScalarFillers) {
    // The type follows from the name alone: IsOnTrack, dpFuelFill and PitstopActive become bool,
    // RPM and Gear become float. A new filler name therefore picks its own type, and with it the
    // record length.
    const bool flag = name.starts_with("Is") || name.starts_with("dp") || name.ends_with("Active");
    w.AddVar(std::string(name), flag ? testdata::kKtbBool : testdata::kKtbFloat);
  }
  for (std::string_view corner : kCorners) {
    for (std::string_view what : kCornerFillers) w.AddVar(fmt::format("{}{}", corner, what), testdata::kKtbFloat);
  }
  for (std::size_t i = 0; i < std::size(kCarArrays); ++i) {
    // Recordings label both surface channels with the location unit, so the
    // per-car translation runs here as it does on a real file.
    const std::string_view unit = kCarArrays[i].name == "CarIdxTrackSurface" ? "ktsdk_TrkLoc" : "";
    l->car[i] = w.AddVar(std::string(kCarArrays[i].name), kCarArrays[i].type, kArrayLen, std::string(unit));
  }
  w.SetSessionInfo(SessionInfoYAML(t));
  return w;
}

// The format's location code for a model surface code (the inverse of the
// reader's mapping for the focal car).
int TrkLoc(int surface) {
  // Any code without a case is written as it stands, so a new model surface code needs a case here
  // unless the format uses the same number for it.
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

// Turns a failed step into the end of the process; what names the step in the message. A
// successful result passes through silently.
void Check(const base::Result<void>& r, const char* what) {
  if (!r) Die(fmt::format("{}: {}", what, r.error().message()));
}

}  // namespace

// Mixes fixed text with the parts that come from t: the track name, the focal car index, the
// drivers and the sectors. YAML takes its structure from indentation, so the leading spaces in
// these strings are part of the data, and the order of the appends decides which section a line
// falls into.
std::string SessionInfoYAML(const telemetry::SessionTelemetry& t) {
  std::string y;
  // Reserves 131072 bytes up front, so that the many short appends seldom make the string grow and
  // copy itself. It is no limit; longer text still fits.
  y.reserve(64 * 2048);
  auto line = [&y](std::string_view s) {
    y += s;
    y += '\n';
  };
  // Opens the YAML document; the "..." at the end of the last block closes it.
  line("---");
  line("WeekendInfo:");
  line(" TrackName: lakeshore gp");
  line(" TrackID: 501");
  line(" TrackLength: 4.90 km");
  line(" TrackLengthOfficial: 4.92 km");
  y += fmt::format(" TrackDisplayName: {}\n", t.TrackName);
  for (std::string_view s :
       {" TrackDisplayShortName: Lakeshore", " TrackConfigName: Grand Prix", " TrackCity: Watkins Glen",
        " TrackCountry: USA", " TrackAltitude: 480.00 m", " TrackLatitude: 42.336900 m",
        " TrackLongitude: -76.927500 m", " TrackNorthOffset: 1.1000 rad", " TrackNumTurns: 11",
        " TrackPitSpeedLimit: 80.00 kph", " TrackType: road course", " TrackDirection: neutral",
        " TrackWeatherType: Static", " TrackSkies: Partly Cloudy", " TrackSurfaceTemp: 31.20 C",
        " TrackAirTemp: 22.10 C", " TrackAirPressure: 29.10 Hg", " TrackWindVel: 2.10 m/s",
        " TrackWindDir: 1.20 rad", " TrackRelativeHumidity: 50 %", " TrackFogLevel: 0 %", " TrackPrecipitation: 0 %",
        " TrackCleanup: 1", " TrackDynamicTrack: 1", " TrackVersion: 2024.05.22.01", " SeriesID: 231",
        " SeasonID: 4500", " SessionID: 224466881", " SubSessionID: 71234567", " LeagueID: 0", " Official: 1",
        " RaceWeek: 5", " EventType: Race", " Category: Road", " SimMode: full", " TeamRacing: 0",
        " MinDrivers: 0", " MaxDrivers: 0", " DCRuleSet: None", " QualifierMustStartRace: 0",
        " NumCarClasses: 1", " NumCarTypes: 4", " HeatRacing: 0", " BuildType: Release",
        " BuildTarget: Members", " BuildVersion: 2024.06.10.01", " WeekendOptions:", "  NumStarters: 64",
        "  StartingGrid: 2x2 inline pole on left", "  QualifyScoring: best lap", "  CourseCautions: local",
        "  StandingStart: 0", "  ShortParadeLap: 0", "  Restarts: double file back", "  WeatherType: Static",
        "  Skies: Partly Cloudy", "  WindDirection: N", "  WindSpeed: 7.56 km/h", "  WeatherTemp: 22.10 C",
        "  RelativeHumidity: 50 %", "  FogLevel: 0 %", "  TimeOfDay: 1:30 pm", "  Date: 2024-06-24",
        "  EarthRotationSpeedupFactor: 1", "  Unofficial: 0", "  CommercialMode: consumer",
        "  NightMode: variable", "  IsFixedSetup: 0", "  StrictLapsChecking: default",
        "  HasOpenRegistration: 0", "  HardcoreLevel: 1", "  NumJokerLaps: 0", "  IncidentLimit: 17",
        "  FastRepairsLimit: 1", "  GreenWhiteCheckeredLimit: 0", " TelemetryOptions:",
        "  TelemetryDiskFile: \"\"", "", "SessionInfo:", " Sessions:", " - SessionNum: 0",
        "   SessionLaps: unlimited", "   SessionTime: 3600.0000 sec", "   SessionNumLapsToAvg: 0",
        "   SessionType: Race", "   SessionTrackRubberState: moderate usage", "   SessionName: RACE",
        "   SessionSubType: null", "   SessionSkipped: 0", "   SessionRunGroupsUsed: 0",
        "   SessionEnforceTireCompoundChange: 0", "   ResultsPositions: null", "   ResultsFastestLap:",
        "   - CarIdx: 255", "     FastestLap: 0", "     FastestTime: -1.0000", "   ResultsAverageLapTime: -1.0000",
        "   ResultsNumCautionFlags: 0", "   ResultsNumCautionLaps: 0", "   ResultsNumLeadChanges: 0",
        "   ResultsLapsComplete: -1", "   ResultsOfficial: 0", "", "CameraInfo:", " Groups:", " - GroupNum: 1",
        "   GroupName: Nose", "   Cameras:", "   - CameraNum: 1", "     CameraName: CamNose", " - GroupNum: 2",
        "   GroupName: Gearbox", "   Cameras:", "   - CameraNum: 1", "     CameraName: CamGearbox", "",
        "RadioInfo:", " SelectedRadioNum: 0", " Radios:", " - RadioNum: 0", "   HopCount: 2",
        "   NumFrequencies: 7", "   TunedToFrequencyNum: 0", "   ScanningIsOn: 1", "   Frequencies:",
        "   - FrequencyNum: 0", "     FrequencyName: \"@ALLTEAMS\"", "     Priority: 12", "     CarIdx: -1",
        "     EntryIdx: -1", "     ClubID: 0", "     CanScan: 1", "     CanSquawk: 1", "     Muted: 0",
        "     IsMutable: 1", "     IsDeletable: 0", ""}) {
    line(s);
  }
  line("DriverInfo:");
  // Refers to an entry by its CarIdx value, not by its position in the Drivers list below.
  y += fmt::format(" DriverCarIdx: {}\n", t.PlayerCarIdx);
  for (std::string_view s :
       {" DriverUserID: 100000", " PaceCarIdx: -1", " DriverHeadPosX: -0.120", " DriverHeadPosY: 0.340",
        " DriverHeadPosZ: 0.560", " DriverCarIsElectric: 0", " DriverCarIdleRPM: 1800.000",
        " DriverCarRedLine: 8500.000", " DriverCarEngCylinderCount: 8", " DriverCarFuelKgPerLtr: 0.750",
        " DriverCarFuelMaxLtr: 120.000", " DriverCarMaxFuelPct: 1.000", " DriverCarGearNumForward: 6",
        " DriverCarGearNeutral: 1", " DriverCarGearReverse: 1", " DriverCarSLFirstRPM: 7200.000",
        " DriverCarSLShiftRPM: 8200.000", " DriverCarSLLastRPM: 8100.000", " DriverCarSLBlinkRPM: 8400.000",
        " DriverCarVersion: 2024.05.28.02", " DriverPitTrkPct: 0.958812", " DriverCarEstLapTime: 100.0000",
        " DriverSetupName: baseline.sto", " DriverSetupIsModified: 0", " DriverSetupLoadTypeName: user",
        " DriverSetupPassedTech: 1", " DriverIncidentCount: 0", " Drivers:"}) {
    line(s);
  }
  // The block above ends with " Drivers:", so these entries must come directly after it to become
  // its list. Each one starts with a dash at one space, and its other keys stand at three spaces
  // to line up with CarIdx. With no drivers the key stays without a value.
  for (const telemetry::DriverInfo& d : t.Drivers) {
    y += fmt::format(" - CarIdx: {}\n", d.CarIdx);
    y += fmt::format("   UserName: {}\n", d.DriverName);
    // A name shorter than eight chars is taken whole, and an empty one gives an empty quoted
    // string: substr throws only when the start lies past the end, and 0 never does.
    y += fmt::format("   AbbrevName: \"{}\"\n", d.DriverName.substr(0, 8));
    y += "   Initials: \n";
    y += fmt::format("   UserID: {}\n", d.MemberID);
    y += "   TeamID: 0\n";
    y += fmt::format("   TeamName: {}\n", d.DriverName);
    // The quotes make a YAML reader keep a number such as 007 as text with its zeros. CarNumberRaw
    // carries the same value without quotes.
    y += fmt::format("   CarNumber: \"{}\"\n", d.CarNum);
    y += fmt::format("   CarNumberRaw: {}\n", d.CarNum);
    y += "   CarPath: gt3car\n   CarClassID: 2708\n   CarID: 169\n";
    y += fmt::format("   CarIsPaceCar: {}\n", d.IsPaceCar ? 1 : 0);
    y += "   CarIsAI: 0\n   CarIsElectric: 0\n";
    y += fmt::format("   CarScreenName: {}\n", d.CarName);
    y += "   CarScreenNameShort: GT3\n";
    y += fmt::format("   CarClassShortName: {}\n", d.CarClass);
    for (std::string_view s :
         {"   CarClassRelSpeed: 0", "   CarClassLicenseLevel: 0", "   CarClassMaxFuelPct: 1.000 %",
          "   CarClassWeightPenalty: 0.000 kg", "   CarClassPowerAdjust: 0.000 %",
          "   CarClassDryTireSetLimit: 0 %", "   CarClassColor: 0xffffff", "   CarClassEstLapTime: 100.0000",
          "   IRating: 2412", "   LicLevel: 18", "   LicSubLevel: 399", "   LicString: A 3.99",
          "   LicColor: 0x0153db", "   IsSpectator: 0", "   CarDesignStr: 0,ffffff,000000,ff0000",
          "   HelmetDesignStr: 1,ffffff,000000,ff0000", "   SuitDesignStr: 2,ffffff,000000,ff0000",
          "   BodyType: 0", "   FaceType: 0", "   HelmetType: 0", "   CarNumberDesignStr: 0,0,ffffff,777777,000000",
          "   CarSponsor_1: 0", "   CarSponsor_2: 0", "   ClubName: Benelux", "   ClubID: 12",
          "   DivisionName: Division 2", "   DivisionID: 1", "   CurDriverIncidentCount: 0",
          "   TeamIncidentCount: 0"}) {
      line(s);
    }
  }
  line("");
  line("SplitTimeInfo:");
  line(" Sectors:");
  for (const telemetry::SectorInfo& s : t.Sectors) {
    // Six decimals give each start the same width: 0.25 is written as 0.250000.
    y += fmt::format(" - SectorNum: {}\n   SectorStartPct: {:.6f}\n", s.Num, s.StartPct);
  }
  for (std::string_view s :
       {"", "CarSetup:", " UpdateCount: 1", " Tires:", "  LeftFront:", "   StartingPressure: 165.5 kPa",
        "   LastHotPressure: 165.5 kPa", "   LastTempsOMI: 38C, 38C, 38C", "   TreadRemaining: 100%, 100%, 100%",
        "  RightFront:", "   StartingPressure: 165.5 kPa", "   LastHotPressure: 165.5 kPa",
        " Chassis:", "  Front:", "   ArbBlades: 3", "   BrakePressureBias: 52.5%", "..."}) {
    line(s);
  }
  return y;
}

// Fills the result in one of two ways: from the header of a file that already exists, or from the
// writer while making a new one. The race is generated only in the second case, which makes
// repeated runs start quickly. A change to anything written below, filler values and session text
// included, needs a new layout tag in the name, since a file found under the old name is not
// compared with what would be written now.
RaceFile EnsureRaceFile(const testdata::RaceParams& params) {
  RaceFile out;
  // The name says everything the content depends on (the "v2" is the layout
  // of this writer), and a file only gets it by a rename once complete, so
  // one that exists is taken as it stands, without generating the race.
  out.path = platform::JoinPath(platform::TempDir(),
                                fmt::format("lapwright-bench-{}min-{}cars-{}hz-seed{}-v2.ktb", params.minutes,
                                            params.cars, params.tick_rate, params.seed));
  // 144 bytes is the least that covers every field read here, the last being the four bytes at
  // offset 140. A missing, irregular or shorter file falls through to generation.
  if (auto info = platform::Stat(out.path); info && info->is_regular && info->size >= 144) {
    if (auto f = platform::OpenRead(out.path)) {
      std::uint8_t h[144];
      std::size_t got = 0;
      // ReadAt may return fewer bytes than asked for, so the loop goes on from what has arrived:
      // after 100 bytes it asks for 44 more at offset 100. An error or the end of the file leaves
      // got below 144, and the race is generated instead.
      while (got < sizeof h) {
        auto n = f->ReadAt(h + got, sizeof h - got, got);
        if (!n || *n == 0) break;
        got += *n;
      }
      (void)f->Close();
      if (got == sizeof h) {
        // Copies the four bytes out with memcpy because h is a plain byte array: reading it
        // through an int32 pointer would break the aliasing rules and might be misaligned. The
        // value is taken in the byte order of the machine.
        auto i32 = [&h](std::size_t off) {
          std::int32_t v;
          std::memcpy(&v, h + off, 4);
          return v;
        };
        // The size comes from the file system, the other three from the header, so the caller gets
        // the same fields as after a fresh write without the race being built.
        out.bytes = info->size;
        out.channels = i32(24);
        out.record_len = i32(36);
        out.records = i32(140);
        return out;
      }
    }
  }

  const telemetry::SessionTelemetry t = testdata::GenerateRace(params);
  // Zeroed only as a start; MakeWriter assigns each index before the loops below use it.
  Layout l{};
  const KtbWriter w = MakeWriter(t, params.seed, &l);
  out.channels = static_cast<int>(w.vars().size());
  out.record_len = w.BufLen();
  out.records = static_cast<std::int64_t>(t.Frames.size());
  // The prefix is given the record count in advance, so the file can be written front to back with
  // no need to return and patch the header.
  const std::string prefix = w.Prefix(out.records);
  // The product needs 64 bits: 216000 records, an hour at 60 Hz, of 10000 bytes each would come to
  // 2160000000, more than a signed 32-bit integer holds.
  out.bytes = prefix.size() + static_cast<std::uint64_t>(out.records) * static_cast<std::uint64_t>(out.record_len);

  // Created in the folder of the final path, so the rename at the end stays within one directory
  // and does not have to move data between file systems.
  auto file = platform::CreateTemp(platform::TempDir(), "lapwright-bench-*.ktb.tmp", 0644);
  if (!file) Die(file.error().message());
  const std::string tmp_path = file->path();
  Check(file->WriteAll(prefix), "write");

  // Fixed values for the channels the race does not drive.
  KtbRecord base = w.NewRecord();
  // A small multiplicative hash stepped once per channel, so the fillers differ between channels
  // yet repeat exactly for the same seed. The added 1 keeps seed 0 from starting at zero, where
  // the steps below would stay forever.
  std::uint64_t h = params.seed * 0x9e3779b97f4a7c15ULL + 1;
  for (int v = 0; v < static_cast<int>(w.vars().size()); ++v) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    const auto& var = w.vars()[static_cast<std::size_t>(v)];
    // The top 24 bits of h, reduced to 0 to 999 and divided by 10, give a value from 0.0 to 99.9.
    // For seed 0 the first channel has top bits 0xff51af, or 16732591, hence 591 and 59.1. All
    // elements of an array channel get the same value, since h moves on only with the channel.
    for (int i = 0; i < var.count; ++i) w.Set(base, v, i, static_cast<double>((h >> 40) % 1000) / 10.0);
  }

  std::string chunk;
  chunk.reserve(8 << 20);
  for (std::size_t k = 0; k < t.Frames.size(); ++k) {
    const telemetry::Frame& f = t.Frames[k];
    // Starts from a fresh copy of the base record, so a car missing from this frame does not keep
    // its values from the frame before.
    KtbRecord r = base;
    w.Set(r, l.session_time, 0, f.SessionTimeS);
    // The tick is the frame's position in the race, counting from 0.
    w.Set(r, l.session_tick, 0, static_cast<double>(k));
    w.Set(r, l.lap, 0, f.Lap);
    w.Set(r, l.lap_dist, 0, f.LapDistPct);
    w.Set(r, l.speed, 0, f.SpeedMPS);
    w.Set(r, l.lat, 0, f.Lat);
    w.Set(r, l.lon, 0, f.Lon);
    w.Set(r, l.alt, 0, f.Alt);
    w.Set(r, l.incidents, 0, f.PlayerCarMyIncidentCount);
    w.Set(r, l.position, 0, f.PlayerCarPosition);
    w.Set(r, l.on_pit_road, 0, f.OnPitRoad ? 1 : 0);
    w.Set(r, l.surface, 0, TrkLoc(f.PlayerTrackSurface));
    // This and the next three values are optional in the model; a frame without one records 0 and
    // not the filler from the base record.
    w.Set(r, l.throttle, 0, f.Throttle.value_or(0));
    w.Set(r, l.brake, 0, f.Brake.value_or(0));
    w.Set(r, l.steering, 0, f.SteeringWheelAngleRad.value_or(0));
    w.Set(r, l.yaw_rate, 0, f.YawRateRadS.value_or(0));
    // Slots of cars not in the session hold the simulator's "not in world"
    // values; every car of the race overwrites its own.
    for (int c = 0; c < kArrayLen; ++c) {
      // Has to run before the loop over the cars, which would otherwise have its values wiped. The
      // literal indices are positions in kCarArrays.
      w.Set(r, l.car[2], c, -1);  // CarIdxLapDistPct
      w.Set(r, l.car[3], c, -1);  // CarIdxTrackSurface
      w.Set(r, l.car[6], c, 0);   // CarIdxPosition
    }
    for (const telemetry::CarSample& s : t.Cars(f)) {
      // An index outside 0 to 63 has no element in the arrays, so that car is left out of the
      // record.
      if (s.CarIdx < 0 || s.CarIdx >= kArrayLen) continue;
      const int c = s.CarIdx;
      w.Set(r, l.car[0], c, s.Lap);
      // Completed laps are derived from the current one: a car on lap 5 has completed 4.
      w.Set(r, l.car[1], c, s.Lap - 1);
      w.Set(r, l.car[2], c, s.LapDistPct);
      w.Set(r, l.car[3], c, TrkLoc(s.TrackSurface));
      // The model has no separate pit flag per car, so this one follows from the surface code,
      // compared before TrkLoc translates it.
      w.Set(r, l.car[5], c, s.TrackSurface == telemetry::kSurfacePitLane ? 1 : 0);
      w.Set(r, l.car[6], c, s.Position);
      // The class position repeats the overall one, in line with the single car class that the
      // session text declares.
      w.Set(r, l.car[7], c, s.Position);
      w.Set(r, l.car[10], c, s.EstTimeS);
    }
    chunk.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
    // Flushes as soon as another record might not fit in the reserved 8 MiB, so the buffer never
    // has to grow. With records of 10000 bytes the threshold is 8378608, which the 838th record
    // crosses at 8380000. clear() keeps the capacity for the next round.
    if (chunk.size() >= (8u << 20) - static_cast<std::size_t>(out.record_len)) {
      Check(file->WriteAll(chunk), "write");
      chunk.clear();
    }
  }
  // Writes the records gathered since the last flush, which the loop leaves behind when the frames
  // run out below the threshold.
  Check(file->WriteAll(chunk), "write");
  // The order matters: the final name is what later runs accept as a complete file, so it is given
  // only after the last write and the close have succeeded. If either fails, Check ends the
  // process before the rename.
  Check(file->Close(), "close");
  Check(platform::Rename(tmp_path, out.path), "rename");
  return out;
}

}  // namespace lapwright::bench
