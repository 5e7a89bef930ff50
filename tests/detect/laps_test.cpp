// The lap document: line crossings and the resampled traces on small drives
// whose exact times are known, then a generated race through the writer.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/race_gen.h"
#include "detect/detect.h"
#include "detect/laps.h"
#include "story/privacy.h"
#include "telemetry/model.h"

namespace lapwright::detect {
namespace {

using telemetry::Frame;
using telemetry::SessionTelemetry;

constexpr double kTrackM = 2000;
constexpr double kSpeed = 50;  // a lap takes 40 s
constexpr double kLapS = kTrackM / kSpeed;

// A car at constant speed, sampled every dt from distance `fromM` (metres of
// race distance, lap 1 starting at 0) for `seconds`. Lap fractions and the
// lap counter follow the distance exactly unless `edit` changes a frame.
struct Drive {
  double fromM = 0;
  double seconds = 3 * kLapS;
  double dt = 0.1;
  bool pedals = true;
  std::function<void(Frame&, double distM)> edit;

  SessionTelemetry Build() const {
    SessionTelemetry t;
    t.TickRate = 10;
    t.Sectors = {{0, "", 0}, {1, "", 0.25}, {2, "Back", 0.6}};
    const int n = static_cast<int>(std::round(seconds / dt)) + 1;
    for (int i = 0; i < n; ++i) {
      const double dist = fromM + kSpeed * i * dt;
      Frame f;
      f.SessionTimeS = i * dt;
      f.Lap = static_cast<int>(std::floor(dist / kTrackM)) + 1;
      f.LapDistPct = dist / kTrackM - std::floor(dist / kTrackM);
      f.SpeedMPS = kSpeed;
      if (pedals) {
        f.Throttle = 0.8;
        f.Brake = 0.1;
        f.SteeringWheelAngleRad = 0.1;
      }
      f.PlayerCarPosition = 5;
      f.PlayerTrackSurface = 3;
      if (edit) edit(f, dist);
      t.AddFrame(f, {});
    }
    t.HasPedalChannels = pedals;
    return t;
  }
};

const LapRecord* lapNo(const LapDocument& doc, int lap) {
  for (const LapRecord& r : doc.laps) {
    if (r.lap == lap) return &r;
  }
  return nullptr;
}

TEST(LapDocument, LineCrossingsAreInterpolatedWhereverTheCounterTicks) {
  struct Row {
    const char* name;
    std::function<void(Frame&, double)> edit;
  };
  // The counter ticking 0.3 s after the fraction wraps leaves small fractions
  // at the end of a lap; ticking 0.3 s before leaves fractions near 1 at the
  // start of the next. Neither may change the times.
  const double lag = 0.3 * kSpeed;
  const std::vector<Row> rows = {
      {"counter on time", nullptr},
      {"counter late",
       [lag](Frame& f, double dist) { f.Lap = static_cast<int>(std::floor((dist - lag) / kTrackM)) + 1; }},
      {"counter early",
       [lag](Frame& f, double dist) { f.Lap = static_cast<int>(std::floor((dist + lag) / kTrackM)) + 1; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Drive d;
    d.fromM = 0;
    d.seconds = 3 * kLapS + 5;
    d.edit = row.edit;
    const LapDocument doc = BuildLapDocument(d.Build());
    EXPECT_NEAR(doc.track_length_m, kTrackM, 1);
    EXPECT_EQ(doc.samples, 501);  // 2000 m at 4 m
    ASSERT_GE(doc.laps.size(), 3u);
    for (int lap : {1, 2, 3}) {
      SCOPED_TRACE(lap);
      const LapRecord* r = lapNo(doc, lap);
      ASSERT_NE(r, nullptr);
      EXPECT_FALSE(r->partial);
      ASSERT_TRUE(r->lap_time_s);
      EXPECT_NEAR(*r->lap_time_s, kLapS, 0.002);
      // Sectors at 0, 25 % and 60 % of the lap.
      ASSERT_EQ(r->sector_times_s.size(), 3u);
      EXPECT_NEAR(r->sector_times_s[0].value_or(-1), 0.25 * kLapS, 0.002);
      EXPECT_NEAR(r->sector_times_s[1].value_or(-1), 0.35 * kLapS, 0.002);
      EXPECT_NEAR(r->sector_times_s[2].value_or(-1), 0.40 * kLapS, 0.002);
      const auto& el = r->trace.elapsed_s;
      ASSERT_EQ(el.size(), 501u);
      EXPECT_EQ(el.front(), 0.0);
      EXPECT_NEAR(el.back().value_or(-1), kLapS, 0.002);
      for (std::size_t i = 1; i < el.size(); ++i) {
        ASSERT_TRUE(el[i]);
        EXPECT_NEAR(*el[i] - *el[i - 1], 4.0 / kSpeed, 0.002) << i;
      }
    }
    // The fourth lap is cut by the end of the recording.
    const LapRecord* last = lapNo(doc, 4);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->partial);
    EXPECT_EQ(doc.sectors[0].name, "S1");
    EXPECT_EQ(doc.sectors[2].name, "Back");
  }
}

TEST(LapDocument, StandingStillOrRollingBackCostsTimeAtThatPoint) {
  // On lap 2 the car stops at 50 % for 20 s, then rolls back 10 m and
  // drives on: the lap takes 20 s (plus the roll) longer, all of it at 50 %.
  const double stopAt = kTrackM * 1.5;
  Drive d;
  d.seconds = 3 * kLapS + 30;
  d.edit = [stopAt](Frame& f, double dist) {
    const double t = f.SessionTimeS;
    const double tStop = stopAt / kSpeed;
    double at = dist;
    if (t > tStop && t <= tStop + 20) at = stopAt - (t - tStop <= 1 ? 0 : std::min(10.0, t - tStop - 1));
    if (t > tStop + 20) at = stopAt - 10 + kSpeed * (t - tStop - 20);
    f.Lap = static_cast<int>(std::floor(at / kTrackM)) + 1;
    f.LapDistPct = at / kTrackM - std::floor(at / kTrackM);
    if (t > tStop && t <= tStop + 20) f.SpeedMPS = 0;
  };
  const LapDocument doc = BuildLapDocument(d.Build());
  const LapRecord* r = lapNo(doc, 2);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->lap_time_s);
  EXPECT_NEAR(*r->lap_time_s, kLapS + 20 + 10 / kSpeed, 0.01);
  const auto& el = r->trace.elapsed_s;
  const std::size_t mid = (el.size() - 1) / 2;
  // Up to the stop the lap runs as usual; the stop shows as one jump there.
  EXPECT_NEAR(el[mid - 1].value_or(-1), (mid - 1) * 4.0 / kSpeed, 0.01);
  EXPECT_NEAR(el[mid + 1].value_or(-1) - el[mid - 1].value_or(-1), 8.0 / kSpeed + 20 + 10 / kSpeed, 0.05);
  for (std::size_t i = 1; i < el.size(); ++i) EXPECT_GE(*el[i], *el[i - 1]) << i;
  // The track length is a lap's driven distance, not fooled by the stop.
  EXPECT_NEAR(doc.track_length_m, kTrackM, 15);
}

TEST(LapDocument, MissingChannelsAreNullNotZero) {
  {
    SCOPED_TRACE("no pedal channels at all");
    Drive d;
    d.pedals = false;
    const LapDocument doc = BuildLapDocument(d.Build());
    const LapRecord* r = lapNo(doc, 2);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->trace.throttle_pct.empty());
    EXPECT_TRUE(r->trace.brake_pct.empty());
    EXPECT_TRUE(r->trace.steering_deg.empty());
    ASSERT_EQ(r->trace.speed_kph.size(), static_cast<std::size_t>(doc.samples));
    EXPECT_EQ(r->trace.speed_kph[10], 180.0);
    const std::string json = MarshalLapDocument(doc).value();
    const boost::json::object lap = boost::json::parse(json).at("laps").as_array()[1].as_object();
    EXPECT_TRUE(lap.at("trace").at("brake_pct").is_null());
    EXPECT_EQ(lap.at("trace").at("speed_kph").as_array().size(), static_cast<std::size_t>(doc.samples));
  }
  {
    SCOPED_TRACE("brake lost on the second half of lap 2");
    Drive d;
    d.edit = [](Frame& f, double dist) {
      if (dist > 1.5 * kTrackM && dist < 2 * kTrackM) f.Brake.reset();
    };
    const LapDocument doc = BuildLapDocument(d.Build());
    const LapRecord* r = lapNo(doc, 2);
    ASSERT_NE(r, nullptr);
    const auto& brake = r->trace.brake_pct;
    ASSERT_EQ(brake.size(), static_cast<std::size_t>(doc.samples));
    EXPECT_EQ(brake[100], 10.0);
    EXPECT_FALSE(brake[400].has_value());
    EXPECT_EQ(r->trace.throttle_pct[400], 80.0);
  }
}

TEST(LapDocument, LapsCutByTheRecordingArePartialAndNeverBest) {
  // The recording starts at 50 % of lap 1 and ends at 30 % of lap 4. The cut
  // laps are far "faster" than the two full ones but cannot be best.
  Drive d;
  d.fromM = 0.5 * kTrackM;
  d.seconds = 2.8 * kLapS;
  SessionTelemetry t = d.Build();
  const LapDocument doc = BuildLapDocument(t);
  ASSERT_EQ(doc.laps.size(), 4u);
  EXPECT_TRUE(doc.laps[0].partial);
  EXPECT_FALSE(doc.laps[0].lap_time_s);
  EXPECT_FALSE(doc.laps[1].partial);
  EXPECT_FALSE(doc.laps[2].partial);
  EXPECT_TRUE(doc.laps[3].partial);
  EXPECT_FALSE(doc.laps[3].lap_time_s);
  ASSERT_TRUE(doc.best_lap);
  EXPECT_EQ(*doc.best_lap, 2);

  // The cut start: nothing before 50 %, elapsed counted from the first point
  // covered, and only the sector the piece covers whole is timed.
  const LapTrace& first = doc.laps[0].trace;
  const std::size_t half = static_cast<std::size_t>(0.5 * (doc.samples - 1));
  EXPECT_FALSE(first.elapsed_s[half - 1].has_value());
  EXPECT_FALSE(first.speed_kph[half - 1].has_value());
  EXPECT_EQ(first.elapsed_s[half], 0.0);
  EXPECT_NEAR(first.elapsed_s.back().value_or(-1), 0.5 * kLapS, 0.01);
  EXPECT_FALSE(doc.laps[0].sector_times_s[0].has_value());
  EXPECT_FALSE(doc.laps[0].sector_times_s[1].has_value());
  EXPECT_NEAR(doc.laps[0].sector_times_s[2].value_or(-1), 0.4 * kLapS, 0.01);
  // The cut end: from the line up to 30 %.
  const LapTrace& last = doc.laps[3].trace;
  EXPECT_EQ(last.elapsed_s.front(), 0.0);
  EXPECT_FALSE(last.elapsed_s[static_cast<std::size_t>(0.31 * (doc.samples - 1))].has_value());

  // Every lap unclean: no best lap at all, not a cut one.
  for (Frame& f : t.Frames) f.PlayerTrackSurface = telemetry::kSurfaceOffTrack;
  EXPECT_FALSE(BuildLapDocument(t).best_lap);
}

// A damaged file's counters may lie at opposite ends of the range.
TEST(LapDocument, IncidentCountersFarApartAreCappedNotOverflowed) {
  Drive d;
  d.seconds = 2 * kLapS + 2;
  d.edit = [](Frame& f, double dist) {
    f.PlayerCarMyIncidentCount =
        dist >= kTrackM + 100 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  };
  const LapDocument doc = BuildLapDocument(d.Build());
  ASSERT_GE(doc.laps.size(), 2u);
  EXPECT_EQ(doc.laps[0].incidents, 0);
  EXPECT_EQ(doc.laps[1].incidents, std::numeric_limits<std::int64_t>::max());
}

TEST(LapDocument, PlaceIncidentsAndPitAtTheLine) {
  Drive d;
  d.seconds = 3 * kLapS + 2;
  d.edit = [](Frame& f, double dist) {
    if (dist >= kTrackM) f.PlayerCarPosition = 4;  // passed on lap 1, so P4 at its line
    if (dist >= 2 * kTrackM + 100) f.PlayerCarMyIncidentCount = 2;
    if (dist >= 2 * kTrackM + 300 && dist < 2 * kTrackM + 400) f.OnPitRoad = true;
  };
  const LapDocument doc = BuildLapDocument(d.Build());
  ASSERT_TRUE(doc.start_position);
  EXPECT_EQ(*doc.start_position, 5);
  EXPECT_EQ(doc.laps[0].position, 4);
  EXPECT_EQ(doc.laps[0].incidents, 0);
  EXPECT_EQ(doc.laps[2].incidents, 2);
  EXPECT_TRUE(doc.laps[2].pit);
  EXPECT_FALSE(doc.laps[2].clean);
  EXPECT_TRUE(doc.laps[1].clean);
}

TEST(LapDocument, BadFramesAreSkippedAndNothingIsNonFinite) {
  Drive d;
  d.edit = [](Frame& f, double dist) {
    if (std::fmod(dist, 700) < 5) f.LapDistPct = std::nan("");
    if (std::fmod(dist, 900) < 5) f.SpeedMPS = std::numeric_limits<double>::infinity();
    if (std::fmod(dist, 1100) < 5) f.Throttle = std::nan("");
  };
  const LapDocument doc = BuildLapDocument(d.Build());
  ASSERT_TRUE(MarshalLapDocument(doc).has_value());
  EXPECT_EQ(lapNo(doc, 2)->partial, false);

  SessionTelemetry none;
  const LapDocument empty = BuildLapDocument(none);
  EXPECT_TRUE(empty.laps.empty());
  EXPECT_NE(MarshalLapDocument(empty).value().find("\"best_lap\":null,\"start_position\":null,\"laps\":[]"),
            std::string::npos);
}

// A recording whose lap counter changes at every frame, its lap fraction
// jumping about: thousands of scraps of laps. Every one keeps its row; the
// traces stay within the document's bound.
TEST(LapDocument, ThousandsOfLapScrapsStayBounded) {
  SessionTelemetry t;
  for (int i = 0; i < 6000; ++i) {
    Frame f;
    f.SessionTimeS = i * 0.1;
    f.Lap = i / 2;
    f.LapDistPct = (i * 7919 % 1000) / 1000.0;
    f.SpeedMPS = 60;
    t.AddFrame(f, {});
  }
  const LapDocument doc = BuildLapDocument(t);
  EXPECT_EQ(doc.laps.size(), 3000u);
  std::size_t samples = 0;
  for (const LapRecord& r : doc.laps) samples += r.trace.elapsed_s.size();
  EXPECT_LE(samples, kMaxDocumentSamples);
  EXPECT_FALSE(doc.best_lap);
  const auto json = MarshalLapDocument(doc);
  ASSERT_TRUE(json.has_value());
  EXPECT_LT(json->size(), 30u << 20);
}

TEST(LapDocument, GeneratedRaceMatchesTheStoryAndPassesTheLeakScan) {
  testdata::RaceParams params;
  params.minutes = 20;
  params.cars = 8;
  const SessionTelemetry t = testdata::GenerateRace(params);
  const LapDocument doc = BuildLapDocument(t);
  EXPECT_NEAR(doc.track_length_m, 5800, 300);
  EXPECT_NEAR(doc.step_m, kLapStepMeters, 0.01);
  const auto analysis = Analyze(t, Options{});
  ASSERT_TRUE(analysis.has_value());
  ASSERT_TRUE(doc.best_lap);
  for (const story::Moment& m : *analysis->Story.moments) {
    if (m.kind == "best_lap" || m.kind == "purple_sector") {
      EXPECT_EQ(m.lap, *doc.best_lap);
    }
  }
  EXPECT_EQ(doc.laps.size(), static_cast<std::size_t>(analysis->Story.session.laps));

  const std::string json = MarshalLapDocument(doc).value();
  const boost::json::value v = boost::json::parse(json);
  EXPECT_EQ(v.at("laps").as_array().size(), doc.laps.size());
  EXPECT_TRUE(ScanLapDocumentForLeaks(doc, analysis->Story).has_value());

  // A sector named after a driver in the race would reach the public page.
  LapDocument named = doc;
  named.sectors[1].name = t.Drivers[3].DriverName + " Curve";
  const auto leak = ScanLapDocumentForLeaks(named, analysis->Story);
  ASSERT_FALSE(leak.has_value());
  EXPECT_TRUE(leak.error().Is(story::ErrPublicPIILeak));
  EXPECT_TRUE(leak.error().message().starts_with(
      "pii leak detected in sanitized payload in laps.sectors[1].name (forbidden_value): it holds the name of"))
      << leak.error().message();
  EXPECT_EQ(leak.error().message().find(t.Drivers[3].DriverName), std::string::npos);
}

}  // namespace
}  // namespace lapwright::detect
