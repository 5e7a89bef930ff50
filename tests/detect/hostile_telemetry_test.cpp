// Telemetry that a reader accepts but no simulator would write: counts,
// laps, positions and times at the limits of their types. The analysis must
// give a valid story or a clear error, never undefined behaviour (the test
// build traps on it). Each row is one input a fuzzer found.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/race_gen.h"
#include "detect/detect.h"
#include "detect/internal.h"
#include "story/validate.h"

namespace lapwright::detect {
namespace {

using telemetry::Frame;
using telemetry::SessionTelemetry;

constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr int kIntMax = std::numeric_limits<int>::max();

SessionTelemetry ShortRace() {
  testdata::RaceParams p;
  p.minutes = 3.5;
  p.cars = 3;
  p.tick_rate = 5;
  p.seed = 11;
  return testdata::GenerateRace(p);
}

TEST(DetectHostileTelemetry, IncidentCountsAtTheIntLimits) {
  SessionTelemetry t;
  t.TickRate = 1;
  for (int i = 0; i < 4; ++i) {
    Frame f;
    f.SessionTimeS = i;
    f.Lap = 1;
    f.LapDistPct = 0.1 * i;
    f.SpeedMPS = 40;
    f.PlayerTrackSurface = 3;
    f.PlayerCarMyIncidentCount = i % 2 == 0 ? kIntMin : kIntMax;
    t.AddFrame(f, {});
  }
  // Up by 2^32 - 1 twice; the drop in between is no incident.
  const auto got = internal::detectIncidentsAndMistakes(t);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& c : got) {
    EXPECT_EQ(c.kind, "incident");
    EXPECT_EQ(c.telemetry.incident_delta, std::int64_t{kIntMax} - kIntMin);
    EXPECT_DOUBLE_EQ(c.severity, 0.99);
  }
  EXPECT_TRUE(internal::detectSavesOfRace(t, 0, false).empty());
}

TEST(DetectHostileTelemetry, WholeAnalysisOfExtremeValues) {
  struct Row {
    std::string name;
    std::function<void(SessionTelemetry&)> damage;
  };
  const std::vector<Row> rows = {
      {"incident counts swinging between the int limits",
       [](SessionTelemetry& t) {
         for (std::size_t i = 0; i < t.Frames.size(); ++i) {
           t.Frames[i].PlayerCarMyIncidentCount = i % 7 == 0 ? kIntMax : kIntMin;
         }
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionTelemetry t = ShortRace();
    row.damage(t);
    Options opts;
    opts.StoryID = "hostile";
    auto res = Analyze(t, opts);
    if (res) {
      EXPECT_TRUE(story::Validate(res->Story).has_value());
    } else {
      EXPECT_FALSE(res.error().message().empty());
    }
  }
}

}  // namespace
}  // namespace lapwright::detect
