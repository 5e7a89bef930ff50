// The moment detectors and the corner autopsies, each threshold driven from
// both sides on small scenarios, then a whole generated race through Analyze.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/race_gen.h"
#include "detect/detect.h"
#include "detect/internal.h"
#include "detect/scenario.h"
#include "telemetry/model.h"

namespace lapwright::detect::internal {
namespace {

using telemetry::CarSample;
using telemetry::Frame;
using telemetry::SessionTelemetry;
using testdata::Scenario;

// End time for edits that last to the end of the scenario, whatever its length.
constexpr double kInf = Scenario::kForever;

// What a test expects of one candidate. Unset optionals are not checked,
// except that `noGap` demands that both gap fields are absent.
struct Want {
  std::string kind{};
  // Compared as a template, with {{SELF}} and {{RIVAL}} still in place, since the detectors return
  // candidates before names are filled in.
  std::string title{};
  std::string breakdown{};  // empty: not checked
  double severity = 0;
  double timeS = -1;  // negative: not checked
  // This is compared even when a row leaves it out, so the default of -1 demands that the
  // candidate names no rival.
  int rival = -1;
  std::optional<double> gapS{};
  std::optional<double> minGapM{};
  bool noGap = false;
  // Like the rival, both positions and the incident delta are compared in each row. A row that
  // omits them demands 0.
  int posBefore = 0;
  int posAfter = 0;
  int incidentDelta = 0;
  std::optional<double> deltaS{};
};

// Candidates are matched by index, so the order in which a detector emits them is part of what the
// rows fix. The size check must be fatal: the loop reads got[i] for each wanted entry and would
// run past the end of a shorter result. Being fatal, it leaves this helper but not the calling
// test, which goes on with its next row.
void expectCandidates(const std::vector<momentCandidate>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("candidate " + std::to_string(i));
    const momentCandidate& c = got[i];
    const Want& w = want[i];
    EXPECT_EQ(c.kind, w.kind);
    EXPECT_EQ(c.titleTemplate, w.title);
    if (!w.breakdown.empty()) {
      EXPECT_EQ(c.breakdownTmpl, w.breakdown);
    }
    // Severities come out of sums and products of decimals, so they are compared within 1e-9 and
    // not bit for bit.
    EXPECT_NEAR(c.severity, w.severity, 1e-9);
    if (w.timeS >= 0) {
      EXPECT_NEAR(c.sessionTimeS, w.timeS, 1e-6);
    }
    EXPECT_EQ(c.rivalCarIdx, w.rival);
    if (w.gapS) {
      // The fatal check guards the dereference on the next line.
      ASSERT_TRUE(c.telemetry.gap_s.has_value());
      EXPECT_DOUBLE_EQ(*c.telemetry.gap_s, *w.gapS);
    }
    if (w.minGapM) {
      ASSERT_TRUE(c.telemetry.min_gap_m.has_value());
      EXPECT_DOUBLE_EQ(*c.telemetry.min_gap_m, *w.minGapM);
    }
    // Leaving out gapS and minGapM means "don't care"; absence has to be asked for through this
    // flag.
    if (w.noGap) {
      EXPECT_FALSE(c.telemetry.gap_s.has_value());
      EXPECT_FALSE(c.telemetry.min_gap_m.has_value());
    }
    EXPECT_EQ(c.telemetry.position_before, w.posBefore);
    EXPECT_EQ(c.telemetry.position_after, w.posAfter);
    EXPECT_EQ(c.telemetry.incident_delta, w.incidentDelta);
    if (w.deltaS) {
      ASSERT_TRUE(c.telemetry.delta_s.has_value());
      EXPECT_DOUBLE_EQ(*c.telemetry.delta_s, *w.deltaS);
    }
    // The candidate points at the frame it describes.
    EXPECT_GE(c.frameIdx, 0);
  }
}

// Sets the flag alone and leaves the surface code as it was, so rows can tell the pit-road flag
// and the pit-lane surface apart.
void setPit(Frame& f) { f.OnPitRoad = true; }
void setSurface(Frame& f, int code) { f.PlayerTrackSurface = code; }

// ---------------------------------------------------------------------------
// Positions and battles

struct PositionRow {
  std::string name;
  // Runs after the lap has been added and before Build, so a row may still change speed,
  // positions, rivals and single frames.
  std::function<void(Scenario&)> setup;
  std::vector<Want> want;
};

// In this table the severity of a place change fits 0.75 plus 0.08 per place plus 0.05 for a named
// rival. P5 to P3 alone gives 0.91, with a rival 0.96. P7 to P3 with a rival would give 1.12 and
// is held at 0.98. Keep this in mind when adding rows, because the severities are checked to 1e-9.
TEST(OvertakesAndBattles, PositionChangesAndCloseFights) {
  // Exact gaps: the focal estimate 0 and the rival's estimate the gap.
  auto exactGap = [](Scenario& s, int car, double at, double gap) {
    // Rival puts the car there first; the two edits then overwrite both estimates. Their
    // difference is the literal gap, with no rounding from adding it to a running estimate, which
    // matters for a row that sits right on the 0.35 s limit.
    s.Rival(car, gap, at, at);
    s.EditCar(0, at, at, [](CarSample& c) { c.EstTimeS = 0; });
    s.EditCar(car, at, at, [gap](CarSample& c) { c.EstTimeS = gap; });
  };
  const std::vector<PositionRow> rows = {
      {"gain without a rival",
       [](Scenario& s) { s.Position(0, 5).Position(20, 3); },
       {{.kind = "overtake",
         .title = "Gained P3 on Lap 1",
         .breakdown = "{{SELF}} climbed from P5 to P3 on Lap 1 through strong exit speed.",
         .severity = 0.91,
         .timeS = 20,
         .noGap = true,
         .posBefore = 5,
         .posAfter = 3}}},
      {"gain past a rival that ran 0.4 s away on the approach",
       [](Scenario& s) { s.Position(0, 5).Position(20, 3).Rival(3, -0.4, 17, 20); },
       {{.kind = "overtake",
         .title = "Passed {{RIVAL}} for P3 on Lap 1",
         .breakdown = "{{SELF}} closed inside 0.40s and moved from P5 to P3 past {{RIVAL}} on Lap 1.",
         .severity = 0.96,
         .timeS = 20,
         .rival = 3,
         .gapS = 0.4,
         .minGapM = 20.0,
         .posBefore = 5,
         .posAfter = 3}}},
      {"the approach's closest gap is told, not the gap on the frame of the swap",
       [](Scenario& s) { s.Position(0, 5).Position(20, 3).Rival(3, -0.4, 17, 19.9).Rival(3, -0.01, 20, 20); },
       {{.kind = "overtake",
         .title = "Passed {{RIVAL}} for P3 on Lap 1",
         .breakdown = "{{SELF}} closed inside 0.40s and moved from P5 to P3 past {{RIVAL}} on Lap 1.",
         .severity = 0.96,
         .rival = 3,
         .gapS = 0.01,
         .posBefore = 5,
         .posAfter = 3}}},
      {"an approach more than three seconds before the swap is not this one",
       [](Scenario& s) { s.Position(0, 5).Position(20, 3).Rival(3, -0.4, 15, 16.9).Rival(3, -0.01, 20, 20); },
       {{.kind = "overtake",
         .title = "Passed {{RIVAL}} for P3 on Lap 1",
         .breakdown = "{{SELF}} moved from P5 to P3 past {{RIVAL}} on Lap 1.",
         .severity = 0.96,
         .rival = 3,
         .posBefore = 5,
         .posAfter = 3}}},
      {"an approach that closes to 0.00s has nothing to tell: the clause goes",
       [](Scenario& s) { s.Position(0, 5).Position(20, 3).Rival(3, -0.004, 19.9, 20); },
       {{.kind = "battle", .title = "Close fight with {{RIVAL}} (0.00s gap, Lap 1)", .severity = 0.85, .rival = 3,
         .posBefore = 5, .posAfter = 5},
        {.kind = "overtake",
         .title = "Passed {{RIVAL}} for P3 on Lap 1",
         .breakdown = "{{SELF}} moved from P5 to P3 past {{RIVAL}} on Lap 1.",
         .severity = 0.96,
         .rival = 3,
         .posBefore = 5,
         .posAfter = 3}}},
      {"a place gained on a car in the pit lane is no overtake",
       [](Scenario& s) {
         // The rival is only 0.05 s away and the two cars trade P4 and P5 at 20 s, so by gap and
         // by position this is a pass. The surface code set on the next line is what rules it out.
         s.Position(0, 5).Position(20, 4).Rival(3, 0.05, 15, 25);
         s.EditCar(3, 15, 25, [](CarSample& c) { c.TrackSurface = telemetry::kSurfacePitLane; });
         // 19.9 is the last frame before 20 at 10 Hz, so the rival's old and new places meet
         // without a frame in between.
         s.EditCar(3, 15, 19.9, [](CarSample& c) { c.Position = 4; });
         s.EditCar(3, 20, 25, [](CarSample& c) { c.Position = 5; });
       },
       {}},
      {"nor one on a car standing in its pit stall (code 1 after the pit lane)",
       [](Scenario& s) {
         s.Position(0, 5).Position(20, 4).Rival(3, 0.05, 15, 25);
         // One second of pit lane before code 1 is what marks the car as parked. Code 1 alone
         // would mean an off-track car, so the detector has to remember where the car came from.
         s.EditCar(3, 15, 16, [](CarSample& c) { c.TrackSurface = telemetry::kSurfacePitLane; });
         s.EditCar(3, 16.1, 25, [](CarSample& c) { c.TrackSurface = telemetry::kSurfaceOffTrack; });
         s.EditCar(3, 15, 19.9, [](CarSample& c) { c.Position = 4; });
         s.EditCar(3, 20, 25, [](CarSample& c) { c.Position = 5; });
       },
       {}},
      {"the same place gained on a car on track is an overtake",
       [](Scenario& s) {
         // The control for the two rows above: the same exchange of P4 and P5 with the surface
         // left alone must yield an overtake.
         s.Position(0, 5).Position(20, 4).Rival(3, -0.45, 15, 25);
         s.EditCar(3, 15, 19.9, [](CarSample& c) { c.Position = 4; });
         s.EditCar(3, 20, 25, [](CarSample& c) { c.Position = 5; });
       },
       {{.kind = "overtake", .title = "Passed {{RIVAL}} for P4 on Lap 1", .severity = 0.88, .rival = 3,
         .posBefore = 5, .posAfter = 4}}},
      {"two places, one of them on track: an overtake",
       [](Scenario& s) {
         // The cars are 3 and 4 s away, too far to be named, so the title has no rival. Car 3 is
         // in the pit lane and car 4 is not: one place won from a racing car is enough for the
         // whole gain to count.
         s.Position(0, 5).Position(20, 3).Rival(3, 3, 15, 25).Rival(4, 4, 15, 25);
         s.EditCar(3, 15, 25, [](CarSample& c) { c.TrackSurface = telemetry::kSurfacePitLane; });
         s.EditCar(3, 20, 25, [](CarSample& c) { c.Position = 4; });
         s.EditCar(4, 20, 25, [](CarSample& c) { c.Position = 5; });
       },
       {{.kind = "overtake", .title = "Gained P3 on Lap 1", .severity = 0.91, .noGap = true, .posBefore = 5,
         .posAfter = 3}}},
      {"places lost within five seconds of going off track are its cost, not a battle",
       [](Scenario& s) {
         // The last off-track frame is at 21 s, so the loss at 26 s comes exactly five seconds
         // after it and is still covered. Measured from the start of the excursion it would be six
         // seconds and would show up as a battle.
         s.Position(0, 5).Position(25, 6).Position(26, 7);
         s.Edit(20, 21, [](Frame& f) { setSurface(f, 1); });
       },
       {}},
      {"a place lost later than that is a battle again",
       [](Scenario& s) {
         // 26.1 s is one frame past the five seconds that follow the last off-track frame, so the
         // loss is reported again.
         s.Position(0, 5).Position(26.1, 6);
         s.Edit(20, 21, [](Frame& f) { setSurface(f, 1); });
       },
       {{.kind = "battle", .title = "Lost position into P6 on Lap 1", .severity = 0.83, .timeS = 26.1,
         .posBefore = 5, .posAfter = 6}}},
      {"so are places lost just after contact",
       [](Scenario& s) {
         // The count rises at 20 s and then stays at 4. The rise opens the window, and the place
         // lost three seconds later falls inside it.
         s.Position(0, 5).Position(23, 6);
         s.Edit(20, kInf, [](Frame& f) { f.PlayerCarMyIncidentCount = 4; });
       },
       {}},
      {"a place gained after an excursion is still an overtake",
       [](Scenario& s) {
         // The window after an excursion swallows losses but not gains: this has the same timing
         // as the contact row, with the place change the other way round.
         s.Position(0, 5).Position(23, 4);
         s.Edit(20, 21, [](Frame& f) { setSurface(f, 1); });
       },
       {{.kind = "overtake", .title = "Gained P4 on Lap 1", .severity = 0.83, .timeS = 23, .posBefore = 5,
         .posAfter = 4}}},
      {"gain of four places with a rival hits the upper bound",
       [](Scenario& s) { s.Position(0, 7).Position(20, 3).Rival(3, -0.2, 20, 20); },
       {{.kind = "overtake", .title = "Passed {{RIVAL}} for P3 on Lap 1", .severity = 0.98, .rival = 3,
         .posBefore = 7, .posAfter = 3}}},
      {"a car ahead running close was not the one passed",
       [](Scenario& s) {
         // Car 3 is nearer at 0.1 s but holds P2, outside the places crossed between P5 and P3.
         // Car 4 is further off at 0.3 s and sits in P5, so it is the one passed. Choosing by gap
         // alone would name the wrong car.
         s.Position(0, 5).Position(20, 3).Rival(3, 0.1, 20, 20).Rival(4, -0.3, 20, 20);
         s.EditCar(3, 20, 20, [](CarSample& c) { c.Position = 2; });
         s.EditCar(4, 20, 20, [](CarSample& c) { c.Position = 5; });
       },
       {{.kind = "overtake", .title = "Passed {{RIVAL}} for P3 on Lap 1", .severity = 0.96, .rival = 4, .gapS = 0.3,
         .posBefore = 5, .posAfter = 3}}},
      {"no car that changed places is near",
       [](Scenario& s) {
         // With the car in P2 as the sole neighbour, there is no one to name. The gain is still
         // told, without a rival and without gap fields.
         s.Position(0, 5).Position(20, 3).Rival(3, 0.1, 20, 20);
         s.EditCar(3, 20, 20, [](CarSample& c) { c.Position = 2; });
       },
       {{.kind = "overtake", .title = "Gained P3 on Lap 1", .severity = 0.91, .noGap = true, .posBefore = 5,
         .posAfter = 3}}},
      {"the car that took the place is the rival of a loss",
       [](Scenario& s) {
         // The mirror of the pass above: the focal car drops from P5 to P6, the nearer car 3 in P7
         // took nothing, and car 4 now in P5 did.
         s.Position(0, 5).Position(20, 6).Rival(3, -0.1, 20, 20).Rival(4, 0.3, 20, 20);
         s.EditCar(3, 20, 20, [](CarSample& c) { c.Position = 7; });
         s.EditCar(4, 20, 20, [](CarSample& c) { c.Position = 5; });
       },
       {{.kind = "battle", .title = "Wheel-to-wheel battle with {{RIVAL}} (P6, Lap 1)", .severity = 0.88, .rival = 4,
         .posBefore = 5, .posAfter = 6}}},
      {"loss without a rival",
       [](Scenario& s) { s.Position(0, 5).Position(20, 6); },
       {{.kind = "battle",
         .title = "Lost position into P6 on Lap 1",
         .breakdown = "{{SELF}} slipped from P5 to P6 on Lap 1 after running defensively.",
         .severity = 0.83,
         .noGap = true,
         .posBefore = 5,
         .posAfter = 6}}},
      {"loss to a rival",
       [](Scenario& s) { s.Position(0, 5).Position(20, 6).Rival(4, 0.3, 20, 20); },
       {{.kind = "battle",
         .title = "Wheel-to-wheel battle with {{RIVAL}} (P6, Lap 1)",
         .breakdown = "{{SELF}} battled {{RIVAL}} side-by-side on Lap 1, ceding P5 into P6.",
         .severity = 0.88,
         .rival = 4,
         .gapS = 0.3,
         .posBefore = 5,
         .posAfter = 6}}},
      {"close fight at 0.35 s and 30 m/s",
       [&](Scenario& s) {
         // A close fight scores higher the smaller the gap: 0.35 s gives 0.68 and 0.30 s gives
         // 0.71, or 0.6 per second. At 0.05 s that would be 0.86, and the wanted value is the
         // ceiling of 0.85. The distance is gap times speed, 0.35 * 30 = 10.5 m.
         s.Speed(30).Position(0, 4);
         exactGap(s, 2, 30, 0.35);
       },
       {{.kind = "battle",
         .title = "Close fight with {{RIVAL}} (0.35s gap, Lap 1)",
         .breakdown = "{{SELF}} ran nose-to-tail within 0.35s of {{RIVAL}} on Lap 1 while holding P4.",
         .severity = 0.68,
         .timeS = 30,
         .rival = 2,
         .gapS = 0.35,
         .minGapM = 10.5,
         .posBefore = 4,
         .posAfter = 4}}},
      {"close fight at 0.36 s is not one",
       [&](Scenario& s) {
         // A hundredth of a second past the limit. Together with the row before, it shows that
         // 0.35 s itself is included.
         s.Speed(30).Position(0, 4);
         exactGap(s, 2, 30, 0.36);
       },
       {}},
      {"close fight at 25 m/s exactly is not one",
       [&](Scenario& s) {
         // The speed limit, unlike the gap limit, excludes its own value: 25 m/s is still too
         // slow, though a 0.1 s gap would otherwise qualify.
         s.Speed(25).Position(0, 4);
         exactGap(s, 2, 30, 0.1);
       },
       {}},
      {"close fight with an unknown position still counts, without a place held",
       [&](Scenario& s) { exactGap(s, 2, 30, 0.05); },
       {{.kind = "battle",
         .title = "Close fight with {{RIVAL}} (0.05s gap, Lap 1)",
         .breakdown = "{{SELF}} ran nose-to-tail within 0.05s of {{RIVAL}} on Lap 1.",
         .severity = 0.85,
         .rival = 2}}},
      {"places lost in the pit stop are not a battle, and the stint goes on from there",
       [](Scenario& s) {
         // P5 to P9 happens on pit road and is dropped, but P9 becomes the new reference. If P5
         // were kept, the move to P8 at 80 s would look like a loss of three places instead of a
         // gain of one.
         s.Position(0, 5).Position(45, 9).Position(80, 8);
         s.Edit(40, 60, setPit);
         // A car passes the focal car in the pit lane, then one runs level
         // on the first frame back on track.
         s.Rival(3, 0.1, 50, 50).Rival(4, 0.1, 60.1, 60.1);
       },
       {{.kind = "overtake", .title = "Gained P8 on Lap 1", .severity = 0.83, .timeS = 80, .posBefore = 9,
         .posAfter = 8}}},
      {"places lost on the pit approach, before the pit-road flag, are not a battle either",
       [](Scenario& s) {
         // One place goes at 38 s, before the flag, and three at 45 s, under it. Both the surface
         // code and the flag must therefore silence a loss.
         s.Position(0, 5).Position(38, 6).Position(45, 9);
         // The surface edit ends at 39.9 s, the frame before the flag comes on, so the approach
         // and the stop join without a gap.
         s.Edit(37, 39.9, [](Frame& f) { setSurface(f, telemetry::kSurfacePitLane); });
         s.Edit(40, 60, setPit);
       },
       {}},
      {"an unknown position picked up in the pits is seeded again",
       [](Scenario& s) {
         // The position turns unknown as the stop begins and is known again at 62 s, two seconds
         // after it ends. That first known value must seed the reference without being read as a
         // change, which leaves the gain at 80 s.
         s.Position(0, 5).Position(40, -1).Position(62, 5).Position(80, 4);
         s.Edit(40, 60, setPit);
       },
       {{.kind = "overtake", .title = "Gained P4 on Lap 1", .severity = 0.83, .timeS = 80, .posBefore = 5,
         .posAfter = 4}}},
      {"frames without a position change nothing",
       [](Scenario& s) { s.Position(0, 5).Position(30, 0).Position(31, 5); },
       {}},
      {"a position that flips back and forth yields one moment per flip",
       [](Scenario& s) { s.Position(0, 5).Position(30, 4).Position(31, 5); },
       {{.kind = "overtake", .title = "Gained P4 on Lap 1", .severity = 0.83, .timeS = 30, .posBefore = 5,
         .posAfter = 4},
        {.kind = "battle", .title = "Lost position into P5 on Lap 1", .severity = 0.83, .timeS = 31,
         .posBefore = 4, .posAfter = 5}}},
      {"a car standing in the pit lane beside the straight is no fight",
       [](Scenario& s) {
         // The focal car stays at racing speed with the other car 0.1 s away for three seconds, so
         // gap and speed both meet the close-fight rule. The other car's pit status has to stop
         // it.
         s.Position(0, 4).Rival(5, 0.1, 30, 33);
         s.EditCar(5, 30, 31, [](CarSample& c) { c.TrackSurface = telemetry::kSurfacePitLane; });
         // In its pit stall the car reports code 1, as off-track cars do.
         s.EditCar(5, 31.1, 33, [](CarSample& c) { c.TrackSurface = telemetry::kSurfaceOffTrack; });
       },
       {}},
      {"a pit-lane car does not hide a racing car further away",
       [&](Scenario& s) {
         // The pit-lane car is at 0.01 s and the racing car at 0.3 s. Pit cars must be left out
         // before the nearest is chosen; filtering the nearest afterwards would lose the real
         // fight.
         s.Position(0, 4);
         exactGap(s, 2, 30, 0.3);
         s.Rival(5, 0, 30, 30);
         s.EditCar(5, 30, 30, [](CarSample& c) {
           c.TrackSurface = telemetry::kSurfacePitLane;
           c.EstTimeS = 0.01;
         });
       },
       {{.kind = "battle", .title = "Close fight with {{RIVAL}} (0.30s gap, Lap 1)", .severity = 0.71, .rival = 2,
         .posBefore = 4, .posAfter = 4}}},
  };
  for (const PositionRow& row : rows) {
    SCOPED_TRACE(row.name);
    // One lap of 100 s at 10 Hz, so the times in the rows fall on frames 0.1 s apart and lap
    // fractions read as hundredths of the seconds.
    Scenario s(10);
    s.Laps({100});
    row.setup(s);
    const SessionTelemetry t = s.Build();
    // The build happens after the row's edits, and the candidates come back in time order in the
    // rows that want two.
    expectCandidates(detectOvertakesAndBattles(t, 0), row.want);
  }
}

// Changes are found by comparing neighbouring frames, and a recording of one frame has no pair to
// compare.
TEST(OvertakesAndBattles, SingleFrameYieldsNothing) {
  const SessionTelemetry t = Scenario(10).Laps({100}).Position(0, 3).EndAt(0).Build();
  // Makes sure that EndAt(0) leaves the frame at time 0, so that the empty result below is not
  // just that of an empty recording.
  ASSERT_EQ(t.Frames.size(), 1u);
  EXPECT_TRUE(detectOvertakesAndBattles(t, 0).empty());
}

// ---------------------------------------------------------------------------
// Incidents and mistakes

struct TroubleRow {
  std::string name;
  std::function<void(Scenario&)> setup;
  // An empty list means that the detector must stay silent, which is how the rows just short of a
  // limit are written.
  std::vector<Want> want;
};

// The rows cover three sources of trouble (a rising incident count, leaving the track, a sudden
// loss of speed) and which of them wins when two fall on one frame. In the wanted values an
// incident gains 0.05 severity per point: 0.84 for 1x and 0.99 for 4x.
TEST(IncidentsAndMistakes, Thresholds) {
  const std::vector<TroubleRow> rows = {
      {"incident count from 2 to 6",
       [](Scenario& s) {
         // 19.95 lies between the frames at 19.9 and 20, so this edit and the next cover every
         // frame once without touching each other. The delta is 6 - 2 = 4, not the count itself.
         s.Edit(0, 19.95, [](Frame& f) { f.PlayerCarMyIncidentCount = 2; });
         s.Edit(20, kInf, [](Frame& f) { f.PlayerCarMyIncidentCount = 6; });
       },
       {{.kind = "incident",
         .title = "Lap 1 incident (4x) at 180 km/h",
         .breakdown = "{{SELF}} picked up a 4x incident on Lap 1 while carrying 180 km/h; telemetry shows an "
                      "immediate speed scrub.",
         .severity = 0.99,
         .timeS = 20,
         .incidentDelta = 4}}},
      // 112.45 km/h is stored as 112.5 and shown beside the title as 113; the
      // title says the same, not the 112 of the unrounded speed.
      {"the title speed is the one the speed card shows",
       [](Scenario& s) {
         // Rounding happens twice: 112.45 becomes 112.5 and that becomes 113. Rounding the raw
         // speed once would give 112.
         s.Speed(112.45 / 3.6);
         s.Edit(20, kInf, [](Frame& f) { f.PlayerCarMyIncidentCount = 1; });
       },
       {{.kind = "incident", .title = "Lap 1 incident (1x) at 113 km/h", .severity = 0.84, .incidentDelta = 1}}},
      {"and 112.44 km/h reads 112 in both",
       [](Scenario& s) {
         // 112.44 goes to 112.4 and then to 112, so the two rows hold the boundary from both
         // sides.
         s.Speed(112.44 / 3.6);
         s.Edit(20, kInf, [](Frame& f) { f.PlayerCarMyIncidentCount = 1; });
       },
       {{.kind = "incident", .title = "Lap 1 incident (1x) at 112 km/h", .severity = 0.84, .incidentDelta = 1}}},
      {"dropping off track",
       [](Scenario& s) { s.Edit(20, 22, [](Frame& f) { setSurface(f, 1); }); },
       {{.kind = "mistake",
         .title = "Off-track excursion on Lap 1",
         .breakdown = "{{SELF}} briefly dropped wheels off-track on Lap 1 at 180 km/h.",
         .severity = 0.7,
         .timeS = 20}}},
      {"dropping off track with an incident is an incident",
       [](Scenario& s) {
         // Both edits start on the frame at 20 s. One moment is wanted, the incident; reporting
         // the excursion as well would tell the same event twice.
         s.Edit(20, 22, [](Frame& f) { setSurface(f, 1); });
         s.Edit(20, kInf, [](Frame& f) { f.PlayerCarMyIncidentCount = 1; });
       },
       {{.kind = "incident", .title = "Lap 1 incident (1x) at 180 km/h", .severity = 0.84, .timeS = 20,
         .incidentDelta = 1}}},
      {"dropping off track while the count resets",
       [](Scenario& s) {
         // The count goes down at 20 s, a negative step. It must not be taken for an incident, and
         // it must not hide the excursion that starts on the same frame either.
         s.Edit(0, 19.95, [](Frame& f) { f.PlayerCarMyIncidentCount = 5; });
         s.Edit(20, 22, [](Frame& f) { setSurface(f, 1); });
       },
       {{.kind = "mistake", .title = "Off-track excursion on Lap 1", .severity = 0.7, .timeS = 20}}},
      {"a one-frame drop from 40 to 13 m/s",
       [](Scenario& s) {
         // The drop is 27 m/s or 97.2 km/h, just over the limit of 95, and it starts well above 30
         // m/s. The speed stays low afterwards, so the loss has to be counted on its first frame
         // alone.
         s.Speed(40);
         s.Edit(20, kInf, [](Frame& f) { f.SpeedMPS = 13; });
       },
       {{.kind = "mistake",
         .title = "Pace loss / wide moment on Lap 1",
         .breakdown = "{{SELF}} shed 97 km/h abruptly on Lap 1 before gathering the car back up.",
         .severity = 0.72,
         .timeS = 20}}},
      {"the same drop from 30 m/s exactly",
       [](Scenario& s) {
         // The same 27 m/s is shed, but the car was doing 30 m/s and the rule asks for more than
         // that.
         s.Speed(30);
         s.Edit(20, kInf, [](Frame& f) { f.SpeedMPS = 3; });
       },
       {}},
      {"a drop of 94 km/h",
       [](Scenario& s) {
         // 94 km/h is divided by 3.6 because frames hold metres per second. It is one below the
         // limit, with the starting speed kept at 40 m/s.
         s.Speed(40);
         s.Edit(20, kInf, [](Frame& f) { f.SpeedMPS = 40 - 94 / 3.6; });
       },
       {}},
      {"a pit stop is no mistake",
       [](Scenario& s) {
         // Entering at 40 s takes the speed from 50 to 20 m/s in one frame, 108 km/h, and the
         // stall then adds code 1. Without the pit flag this would read as a pace loss and an
         // excursion.
         s.Edit(40, 60, setPit);
         s.Edit(40, 60, [](Frame& f) { f.SpeedMPS = 20; });
         // Stationary in the pit stall, which recordings report as code 1.
         s.Edit(45, 55, [](Frame& f) {
           f.SpeedMPS = 0;
           setSurface(f, 1);
         });
       },
       {}},
  };
  for (const TroubleRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh scenario per row keeps the edits of one row from leaking into the next.
    Scenario s(10);
    s.Laps({100});
    row.setup(s);
    expectCandidates(detectIncidentsAndMistakes(s.Build()), row.want);
  }
}

// ---------------------------------------------------------------------------
// Saves

struct SaveRow {
  std::string name;
  std::function<void(Scenario&)> setup;
  // This is handed to the detector as an argument, apart from the channels in the frames. The
  // value can therefore switch off snap saves even though the frames carry yaw and steering.
  bool pedalFlag = true;
  std::vector<Want> want;
};

// Two kinds of save share this detector: a slide that was caught, and an off-track car that was
// avoided. The severities of the slides fit 0.88 plus 0.05 per rad/s: 0.9 gives 0.925, 1.2 gives
// 0.94 and 1.5 gives 0.955.
TEST(SavesOfRace, SnapSavesAndAvoidedCars) {
  // Rows give the steering in degrees, as the titles and limits do, while the frame holds radians.
  // The conversion is inexact, which is why the row for the 42 degree limit uses 42.01.
  auto yaw = [](double y, double steerDeg) {
    return [y, steerDeg](Frame& f) {
      f.YawRateRadS = y;
      f.SteeringWheelAngleRad = steerDeg * std::numbers::pi / 180;
    };
  };
  // Places the car for a single frame and marks it off track there. A fraction of 0.001 becomes a
  // gap of 0.1 s; a negative fraction puts the car on the other side of the focal car.
  auto offTrackCar = [](Scenario& s, int car, double at, double lapFraction) {
    // Laps of 100 s: a gap of g seconds is g / 100 of a lap.
    s.Rival(car, lapFraction * 100, at, at);
    s.EditCar(car, at, at, [](CarSample& c) { c.TrackSurface = telemetry::kSurfaceOffTrack; });
  };
  const std::vector<SaveRow> rows = {
      {"yaw 1.2 rad/s at 30 m/s",
       [&](Scenario& s) { s.Speed(30).At(20, yaw(1.2, 3)); },
       true,
       {{.kind = "save_of_race",
         .title = "Big snap save on Lap 1 (0x) at 108 km/h",
         .breakdown = "{{SELF}} caught a 1.20 rad/s yaw spike with 3° counter-steer at 108 km/h on Lap 1 and kept "
                      "it completely clean (0x).",
         .severity = 0.94,
         .timeS = 20,
         .noGap = true}}},
      {"without a steering channel the counter-steer is not told",
       [&](Scenario& s) {
         // 1.2 rad/s at 30 m/s is enough for a save without looking at the steering. Resetting the
         // optional must therefore keep the moment and drop just the clause about counter-steer,
         // not print it as 0 degrees.
         s.Speed(30).At(20, [](Frame& f) {
           f.YawRateRadS = 1.2;
           f.SteeringWheelAngleRad.reset();
         });
       },
       true,
       {{.kind = "save_of_race",
         .title = "Big snap save on Lap 1 (0x) at 108 km/h",
         .breakdown = "{{SELF}} caught a 1.20 rad/s yaw spike at 108 km/h on Lap 1 and kept it completely clean (0x).",
         .severity = 0.94}}},
      {"nor the steering input past a rival",
       [&](Scenario& s) {
         // The rival 0.3 s away switches the text to the threaded form, which has its own steering
         // clause to leave out.
         s.Speed(30).Rival(4, 0.3, 20, 20).At(20, [](Frame& f) {
           f.YawRateRadS = 1.2;
           f.SteeringWheelAngleRad.reset();
         });
       },
       true,
       {{.kind = "save_of_race",
         .title = "Threaded {{RIVAL}} slide on Lap 1 (0x)",
         .breakdown = "{{SELF}} committed cleanly past {{RIVAL}} with 1.20 rad/s yaw correction at 108 km/h, escaping "
                      "with 0x.",
         .severity = 0.94,
         .rival = 4,
         .gapS = 0.3}}},
      {"yaw 1.2 rad/s below 30 m/s",
       [&](Scenario& s) { s.Speed(29.9).At(20, yaw(1.2, 3)); },
       true,
       {}},
      {"yaw 0.9 rad/s with 41 degrees of steering",
       [&](Scenario& s) { s.Speed(40).At(20, yaw(0.9, -41)); },
       true,
       {}},
      {"yaw 0.9 rad/s with 42 degrees of counter-steer",
       [&](Scenario& s) { s.Speed(40).At(20, yaw(-0.9, -42.01)); },
       true,
       {{.kind = "save_of_race", .title = "Big snap save on Lap 1 (0x) at 144 km/h", .severity = 0.925}}},
      {"a spin caught over several frames",
       [&](Scenario& s) { s.Speed(40).Edit(20, 20.3, yaw(1.5, -50)); },
       true,
       {{.kind = "save_of_race", .title = "Big snap save on Lap 1 (0x) at 144 km/h", .severity = 0.955, .timeS = 20},
        {.kind = "save_of_race", .title = "Big snap save on Lap 1 (0x) at 144 km/h", .severity = 0.955,
         .timeS = 20.1},
        {.kind = "save_of_race", .title = "Big snap save on Lap 1 (0x) at 144 km/h", .severity = 0.955,
         .timeS = 20.2},
        {.kind = "save_of_race", .title = "Big snap save on Lap 1 (0x) at 144 km/h", .severity = 0.955,
         .timeS = 20.3}}},
      {"a slide past a rival",
       [&](Scenario& s) { s.Speed(30).At(20, yaw(1.2, 3)).Rival(3, 0.4, 20, 20); },
       true,
       {{.kind = "save_of_race",
         .title = "Threaded {{RIVAL}} slide on Lap 1 (0x)",
         .breakdown = "{{SELF}} committed cleanly past {{RIVAL}} with 1.20 rad/s yaw correction and 3° steering "
                      "input at 108 km/h, escaping with 0x.",
         .severity = 0.94,
         .rival = 3,
         .gapS = 0.4,
         .minGapM = 12.0}}},
      {"a car in the pit lane alongside is not threaded",
       [&](Scenario& s) {
         // Same slide and same 0.4 s gap as the threaded row, but the neighbour is in the pit
         // lane. The moment falls back to the plain snap save with no rival and no gap fields.
         s.Speed(30).At(20, yaw(1.2, 3)).Rival(3, 0.4, 20, 20);
         s.EditCar(3, 20, 20, [](CarSample& c) { c.TrackSurface = telemetry::kSurfacePitLane; });
       },
       true,
       {{.kind = "save_of_race", .title = "Big snap save on Lap 1 (0x) at 108 km/h", .severity = 0.94, .noGap = true}}},
      {"no pedal channels, no snap save",
       [&](Scenario& s) { s.Speed(40).At(20, yaw(1.5, 50)); },
       false,
       {}},
      {"an incident on the next frame spoils the save",
       [&](Scenario& s) {
         // The contact arrives one frame after the yaw spike, so a check of the slide's own frame
         // would still see 0x. The frame after it has to be compared as well.
         s.Speed(40).At(20, yaw(1.5, 50));
         s.Edit(20.1, kInf, [](Frame& f) { f.PlayerCarMyIncidentCount = 1; });
       },
       true,
       {}},
      {"a slide while off track is no save",
       [&](Scenario& s) { s.Speed(40).At(20, yaw(1.5, 50)).At(20, [](Frame& f) { setSurface(f, 1); }); },
       true,
       {}},
      {"an off-track car a thousandth of a lap away at 40 m/s",
       [&](Scenario& s) {
         // The rows for avoided cars pass false as the pedal flag, which shows that this kind of
         // save needs neither yaw nor steering.
         s.Speed(40);
         offTrackCar(s, 6, 20, 0.001);
       },
       false,
       {{.kind = "save_of_race",
         .title = "Avoided off-track {{RIVAL}} at 144 km/h (0x)",
         .breakdown = "{{SELF}} threaded past an off-track {{RIVAL}} at 144 km/h on Lap 1 without contact (0x).",
         .severity = 0.93,
         .timeS = 20,
         .rival = 6,
         .minGapM = 4.5}}},
      {"an off-track car a ten-thousandth of a lap away",
       [&](Scenario& s) {
         // A gap this small is reported as 1.0 m: the row before gives 4.5 m for 0.001 of a lap,
         // so a tenth of that would be 0.45 m. The negative sign also shows that the side doesn't
         // matter.
         s.Speed(40);
         offTrackCar(s, 6, 20, -0.0001);
       },
       false,
       {{.kind = "save_of_race", .title = "Avoided off-track {{RIVAL}} at 144 km/h (0x)", .severity = 0.93,
         .rival = 6, .minGapM = 1.0}}},
      {"an off-track car 0.013 of a lap away",
       [&](Scenario& s) {
         // Just out of reach. The speed is the same as in the rows that report, so the distance
         // alone decides.
         s.Speed(40);
         offTrackCar(s, 6, 20, 0.013);
       },
       false,
       {}},
      {"an off-track car below 35 m/s",
       [&](Scenario& s) {
         // Same car and distance as the first avoided-car row, with the speed a tenth under the
         // limit of 35 m/s.
         s.Speed(34.9);
         offTrackCar(s, 6, 20, 0.001);
       },
       false,
       {}},
      {"a car parked in its pit stall is not off track",
       [](Scenario& s) {
         // A gap of 0.1 s is 0.001 of a lap, the distance that counts as avoided elsewhere in this
         // table. The second in the pit lane before code 1 is all that tells a parked car from one
         // that went off.
         s.Speed(40).Rival(6, 0.1, 18, 22);
         s.EditCar(6, 18, 19, [](CarSample& c) { c.TrackSurface = telemetry::kSurfacePitLane; });
         s.EditCar(6, 19.1, 22, [](CarSample& c) { c.TrackSurface = telemetry::kSurfaceOffTrack; });
       },
       false,
       {}},
  };
  for (const SaveRow& row : rows) {
    SCOPED_TRACE(row.name);
    Scenario s(10);
    // Pedals are present in each scenario, so in the rows that pass false the flag is what
    // switches the snap saves off, not missing data.
    s.Laps({100}).Pedals();
    row.setup(s);
    expectCandidates(detectSavesOfRace(s.Build(), 0, row.pedalFlag), row.want);
  }
}

TEST(SavesOfRace, FirstAndLastFramesAreNeverExamined) {
  Scenario s(10);
  s.Laps({100}).Pedals().Speed(40).EndAt(0.2);
  s.At(0, [](Frame& f) { f.YawRateRadS = 2.0; });
  s.At(0.2, [](Frame& f) { f.YawRateRadS = 2.0; });
  const SessionTelemetry t = s.Build();
  ASSERT_EQ(t.Frames.size(), 3u);
  EXPECT_TRUE(detectSavesOfRace(t, 0, true).empty());
}

// ---------------------------------------------------------------------------
// Best laps and strategy pivots

// Summaries of the scenario with their times replaced, so that equal lap
// times are equal to the last bit.
std::vector<lapSummary> lapsWithTimes(const SessionTelemetry& t, const std::vector<double>& times) {
  std::vector<lapSummary> laps = summarizeLaps(t);
  // A fatal check can't be used in a function that returns a value, so a mismatch is recorded here
  // and the loop below is bounded by both sizes.
  EXPECT_EQ(laps.size(), times.size());
  for (std::size_t i = 0; i < laps.size() && i < times.size(); ++i) laps[i].timeS = times[i];
  return laps;
}

// The fastest lap yields one candidate, whose kind depends on its lead over the median: 0.3 s
// stays a best lap, 0.5 s is purple. The wanted severities fit 0.65 plus 0.15 per second under the
// median, so 0.2 s gives 0.68 and 1.0 s gives 0.8. Without a median it is a fixed 0.72, and the
// delta carries the lap time itself.
TEST(BestLap, CleanestAndPurpleLaps) {
  // The three laps are needed for their frames and indices alone; the times and the median that
  // decide the result come from the rows.
  const SessionTelemetry t = Scenario(10).Laps({92, 92, 92}).Build();
  struct Row {
    std::string name;
    std::vector<double> times;
    // 0 stands for "no median known".
    double median;
    std::vector<Want> want;
    int lap = 0;
  };
  const std::vector<Row> rows = {
      {"equal best times go to the earlier lap",
       {92.4, 91.8, 91.8},
       92.0,
       {{.kind = "best_lap",
         .title = "Cleanest lap of race (Lap 2, 91.80s)",
         .breakdown = "{{SELF}} linked clean exits on Lap 2 to post 91.80s (-0.20s relative to median race pace) with "
                      "zero incidents.",
         .severity = 0.68,
         .deltaS = -0.2}},
       2},
      {"a second under the median is purple",
       {93, 92, 93},
       93,
       {{.kind = "purple_sector", .title = "Purple pace lap 2 (-1.00s vs median)", .severity = 0.8, .deltaS = -1.0}},
       2},
      {"half a second under the median is purple",
       {93, 92.5, 93},
       93,
       {{.kind = "purple_sector", .title = "Purple pace lap 2 (-0.50s vs median)", .severity = 0.725}},
       2},
      {"0.3 s under the median is not",
       {93, 92.7, 93},
       93,
       {{.kind = "best_lap", .title = "Cleanest lap of race (Lap 2, 92.70s)", .severity = 0.695}},
       2},
      {"without a median",
       {92, 91, 93},
       0,
       {{.kind = "best_lap", .title = "Cleanest lap of race (Lap 2, 91.00s)", .severity = 0.72, .deltaS = 91.0}},
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<lapSummary> laps = lapsWithTimes(t, row.times);
    const std::vector<momentCandidate> got = detectBestLapAndPurpleSectors(t, laps, row.median);
    expectCandidates(got, row.want);
    // The size was already checked in the helper, but its fatal failure doesn't end this test, so
    // the element is guarded again before it is read.
    if (got.size() == 1) {
      const lapSummary& l = laps[static_cast<std::size_t>(row.lap - 1)];
      EXPECT_EQ(got[0].lap, row.lap);
      // The moment sits at the middle frame of the lap, rounded down, and its time is read from
      // that frame and not computed from the lap time.
      EXPECT_EQ(got[0].frameIdx, (l.startIdx + l.endIdx) / 2);
      EXPECT_DOUBLE_EQ(got[0].sessionTimeS, t.Frames[static_cast<std::size_t>(got[0].frameIdx)].SessionTimeS);
    }
  }
}

// A lap can be out of the running because it is unclean or because it was not recorded whole. The
// second matters most for speed: a fragment has a short time and would win if it were let in.
TEST(BestLap, OnlyWholeCleanLapsCount) {
  struct Row {
    std::string name;
    std::function<void(Scenario&)> setup;
    // Lap numbers start at 1, which leaves 0 free to mean that no lap qualifies.
    int wantLap;  // 0: no candidate
  };
  const std::vector<Row> rows = {
      {"every lap unclean",
       [](Scenario& s) {
         // Each lap is spoiled in another way: lap 1 goes off track at 50 s, lap 2 has one frame
         // on pit road at 150 s, and lap 3 gains incidents at 250 s. A single frame is enough to
         // disqualify a lap.
         s.Edit(50, 50, [](Frame& f) { setSurface(f, 1); });
         s.Edit(150, 150, setPit);
         s.Edit(250, kInf, [](Frame& f) { f.PlayerCarMyIncidentCount = 2; });
       },
       0},
      {"a recording cut half-way round the last lap",
       [](Scenario& s) { s.EndAt(240); },
       2},
      {"a recording that begins half-way round the first lap",
       [](Scenario& s) { s.StartPct(0.5); },
       2},
      // The pace-loss rule: 95 km/h shed between two frames from above 30 m/s.
      {"a pace loss on the fastest lap leaves it unclean",
       [](Scenario& s) { s.At(120, [](Frame& f) { f.SpeedMPS = 50 - 95.1 / 3.6; }); },
       1},
      {"a slowdown just short of a pace loss does not",
       [](Scenario& s) { s.At(120, [](Frame& f) { f.SpeedMPS = 50 - 94.9 / 3.6; }); },
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scenario s(10);
    // Lap 2 is the quickest and runs from 92 to 183.5 s, so the edits at 120 s fall on it. If it
    // is ruled out, lap 1 with 92 s takes over, which is how a wanted lap of 1 differs from 2.
    // Ending at 240 s leaves 56.5 s of lap 3.
    s.Laps({92, 91.5, 92.4});
    row.setup(s);
    const SessionTelemetry t = s.Build();
    const std::vector<lapSummary> laps = summarizeLaps(t);
    // The median is taken from the same summaries, so changes in which laps count affect both
    // arguments together.
    const std::vector<momentCandidate> got = detectBestLapAndPurpleSectors(t, laps, computeMedianLapTime(laps));
    if (row.wantLap == 0) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].lap, row.wantLap);
    }
  }
}

// The wording depends on the session type. An empty type is treated as a race, and so is "Heat
// Race", so the type is not matched as a whole word against "Race".
TEST(BestLap, OnlyARaceHasACleanestLapOfRace) {
  struct Row {
    const char* sessionType;
    const char* title;
  };
  for (const Row& row : {Row{"", "Cleanest lap of race (Lap 2, 91.70s)"},
                         Row{"Race", "Cleanest lap of race (Lap 2, 91.70s)"},
                         Row{"Heat Race", "Cleanest lap of race (Lap 2, 91.70s)"},
                         Row{"Practice", "Cleanest lap of session (Lap 2, 91.70s)"},
                         Row{"Offline Testing", "Cleanest lap of session (Lap 2, 91.70s)"}}) {
    SCOPED_TRACE(row.sessionType);
    // Lap 2 leads by 0.2 s, too little for a purple lap, which has another title. The expected
    // 91.70s is one frame interval of 0.1 s below the 91.8 s given here.
    SessionTelemetry t = Scenario(10).Laps({92, 91.8, 92}).Build();
    t.SessionType = row.sessionType;
    const std::vector<lapSummary> laps = summarizeLaps(t);
    const std::vector<momentCandidate> got = detectBestLapAndPurpleSectors(t, laps, computeMedianLapTime(laps));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].titleTemplate, row.title);
  }
}

TEST(BestLap, NoNegativeZeroDelta) {
  // A best lap a thousandth under the median prints as 0.00s, not -0.00s.
  const SessionTelemetry t = Scenario(10).Laps({92, 92, 92}).Build();
  // The difference of -0.001 rounds to zero at two decimals, where ordinary formatting would keep
  // the minus sign. The kind stays best_lap because the lead is tiny.
  const std::vector<lapSummary> laps = lapsWithTimes(t, {92.0, 91.999, 92.0});
  const std::vector<momentCandidate> got = detectBestLapAndPurpleSectors(t, laps, 92.0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].breakdownTmpl,
            "{{SELF}} linked clean exits on Lap 2 to post 92.00s (0.00s relative to median race pace) with zero "
            "incidents.");
  // The sign may go just when all printed digits are zero. -0.004 and -0.4 lose it, while
  // -0.005001 still rounds to -0.01 and has to keep it.
  EXPECT_EQ(fixedText(-0.004, 2), "0.00");
  EXPECT_EQ(fixedText(-0.005001, 2), "-0.01");
  EXPECT_EQ(fixedText(-0.4, 0), "0");
  EXPECT_EQ(fixedText(-1.5, 0), "-2");
}

// Two kinds of pivot come out of one detector: leaving pit road, which reads the frames, and a lap
// clearly quicker than the one before, which reads the lap summaries. Rows feed the second through
// their own times, so the frames can stay plain.
TEST(StrategyPivots, PitExitsAndPaceJumps) {
  struct Row {
    std::string name;
    std::function<void(Scenario&)> setup;
    std::vector<double> times;  // empty: the scenario's own summaries
    double median;
    std::vector<Want> want;
  };
  // The pace-jump rows hold the limit between 0.5 and 0.7 s. The lap compared against may itself
  // be unclean: 97.0 s with an incident followed by 94.2 s still counts. Laps that touch pit road
  // may not be used on either side, so 120, 100 and 94 s around a stop give no jump although the
  // times fall by 20 and 6 s.
  const std::vector<Row> rows = {
      {"a session that starts on pit road, with a rival far away",
       [](Scenario& s) { s.Position(0, 3).Edit(0, 5, setPit).Rival(4, 20); },
       {95, 95, 95},
       95,
       {{.kind = "strategy_pivot",
         .title = "Pit-exit undercut rejoin on Lap 1",
         .breakdown = "{{SELF}} exited pit road into clean air on Lap 1 (P3) to launch the closing stint.",
         .severity = 0.81,
         .timeS = 5.1}}},
      {"a rival a second away still leaves clean air",
       [](Scenario& s) { s.Position(0, 3).Edit(0, 5, setPit).Rival(4, 1.01); },
       {95, 95, 95},
       95,
       {{.kind = "strategy_pivot",
         .title = "Pit-exit undercut rejoin on Lap 1",
         .breakdown = "{{SELF}} exited pit road into clean air on Lap 1 (P3) to launch the closing stint.",
         .severity = 0.81}}},
      {"a rival 0.3 s away is no clean air",
       [](Scenario& s) { s.Position(0, 3).Edit(0, 5, setPit).Rival(4, -0.3); },
       {95, 95, 95},
       95,
       {{.kind = "strategy_pivot",
         .title = "Pit-exit undercut rejoin on Lap 1",
         .breakdown = "{{SELF}} exited pit road on Lap 1 (P3) to launch the closing stint.",
         .severity = 0.81}}},
      {"a car close by in the pit lane leaves the air clean",
       [](Scenario& s) {
         // The car is 0.3 s away, which the row before treats as traffic. Marking it as in the pit
         // lane for the whole session has to bring the clean-air wording back.
         s.Position(0, 3).Edit(0, 5, setPit).Rival(4, -0.3);
         s.EditCar(4, 0, kInf, [](CarSample& c) { c.TrackSurface = telemetry::kSurfacePitLane; });
       },
       {95, 95, 95},
       95,
       {{.kind = "strategy_pivot",
         .title = "Pit-exit undercut rejoin on Lap 1",
         .breakdown = "{{SELF}} exited pit road into clean air on Lap 1 (P3) to launch the closing stint.",
         .severity = 0.81}}},
      {"a session without rivals has no undercut and no clean air; an unknown place is not told",
       [](Scenario& s) { s.Edit(0, 5, setPit); },
       {95, 95, 95},
       95,
       {{.kind = "strategy_pivot",
         .title = "Pit-exit rejoin on Lap 1",
         .breakdown = "{{SELF}} exited pit road on Lap 1 to launch the closing stint.",
         .severity = 0.81}}},
      {"a session that ends on pit road",
       [](Scenario& s) { s.Edit(280, kInf, setPit); },
       {95, 95, 95},
       95,
       {}},
      {"a lap 0.8 s quicker than the one before",
       [](Scenario&) {},
       {95.0, 94.2, 95},
       95,
       {{.kind = "strategy_pivot",
         .title = "Clean-air pace jump on Lap 2 (-0.80s)",
         .breakdown = "{{SELF}} broke free of dirty air on Lap 2 and immediately dropped 0.80s compared to Lap 1.",
         .severity = 0.7,
         .deltaS = -0.8}}},
      {"a lap 0.7 s quicker counts", [](Scenario&) {}, {95.0, 94.3, 95}, 95,
       {{.kind = "strategy_pivot", .title = "Clean-air pace jump on Lap 2 (-0.70s)", .severity = 0.7}}},
      {"a lap 0.5 s quicker does not", [](Scenario&) {}, {95.0, 94.5, 95}, 95, {}},
      {"no pace jumps without a median", [](Scenario&) {}, {95.0, 94.2, 95}, 0, {}},
      {"after a slow lap with an incident",
       [](Scenario& s) { s.Edit(50, kInf, [](Frame& f) { f.PlayerCarMyIncidentCount = 1; }); },
       {97.0, 94.2, 95},
       95,
       {{.kind = "strategy_pivot", .title = "Clean-air pace jump on Lap 2 (-2.80s)", .severity = 0.7}}},
      {"a pit stop: the in-lap and the out-lap are no pace",
       [](Scenario& s) { s.Position(0, 4).Edit(90, 98, setPit).Rival(4, 30); },
       {120, 100, 94},
       95,
       {{.kind = "strategy_pivot",
         .title = "Pit-exit undercut rejoin on Lap 2",
         .breakdown = "{{SELF}} exited pit road into clean air on Lap 2 (P4) to launch the closing stint.",
         .severity = 0.81,
         .timeS = 98.1}}},
      {"a recording cut short in the last lap",
       [](Scenario& s) { s.EndAt(95 + 95 + 40); },
       {},
       95,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scenario s(10);
    // Laps of 95 s put the line at 95 and 190 s. A stop from 90 to 98 s therefore touches laps 1
    // and 2, and the exit at 98.1 s belongs to lap 2.
    s.Laps({95, 95, 95});
    row.setup(s);
    const SessionTelemetry t = s.Build();
    // The row for the cut recording has no times of its own: replacing them would hide the short
    // last lap that it is there to test.
    const std::vector<lapSummary> laps = row.times.empty() ? summarizeLaps(t) : lapsWithTimes(t, row.times);
    expectCandidates(detectStrategyPivots(t, laps, row.median, 0), row.want);
  }
}

// ---------------------------------------------------------------------------
// Corner autopsies

// A straight outline of `lengthM` metres in 8 m steps, on the 0.5 m grid.
story::TrackSpline straightSpline(double lengthM) {
  story::TrackSpline sp;
  sp.step_meters = 8;
  sp.quantized_step_m = 0.5;
  // The points are optional, so the vector must be created before anything can be pushed to it.
  sp.points.emplace();
  // The small margin keeps a last step that lands on the length from being lost to rounding.
  for (double x = 0; x <= lengthM + 1e-9; x += 8) sp.points->push_back({x, 0, 0});
  // Adds the end point when the length is no multiple of 8, so the outline measures lengthM in
  // either case. 4000, 2000 and 400 m divide evenly and need no extra point.
  if (sp.points->back()[0] != lengthM) sp.points->push_back({lengthM, 0, 0});
  return sp;
}

// Doubling turns multiples of 0.5 into whole numbers: 12.5 becomes 25 and passes, 12.3 becomes
// 24.6 and fails.
bool onGrid(double v) { return std::abs(v * 2 - std::round(v * 2)) < 1e-9; }

// Three laps of 100 s at 20 frames per second: every zone takes 5 s unless a
// row slows it. A zone pass is timed between the interpolated crossings of
// its bounds, so a 5 s zone measures 5 s at any frame rate.
struct CornerRow {
  std::string name;
  std::function<void(Scenario&)> setup;
  std::vector<std::string> wantCorners;
  // May be nullptr, which gives an empty function; the loop tests it before the call.
  std::function<void(const std::vector<story::CornerAutopsy>&)> check;
  // Rows with other needs override these from here on by position, so a row that sets hz must also
  // spell out laps and splineM.
  int laps = 3;
  double splineM = 4000;
  int hz = 20;
};

TEST(CornerAutopsies, ZonesLossesAndCoaching) {
  // Lap i (from 0) of 100 s laps: zone z spans [100 i + 5 z, 100 i + 5 z + 5)
  // until a row changes a zone time.
  auto brakeAt = [](double pct) {
    // Sets the lap fraction together with the brake. The distances wanted below follow from these
    // fractions, so they can differ by less than one frame of travel. The fraction is captured by
    // value because the lambda outlives this call.
    return [pct](Frame& f) {
      f.Brake = 0.8;
      f.LapDistPct = pct;
    };
  };
  auto pickUpAt = [](double pct) {
    return [pct](Frame& f) {
      f.Throttle = 0.8;
      f.LapDistPct = pct;
    };
  };
  const std::vector<CornerRow> rows = {
      {"three laps at 5.00, 5.10 and 5.40 s",
       [](Scenario& s) { s.ZoneTime(1, 7, 5.1).ZoneTime(2, 7, 5.4); },
       {"Sector 8 Zone (35\u201340%)"},
       [](const std::vector<story::CornerAutopsy>& a) {
         const story::CornerAutopsy& c = a[0];
         EXPECT_DOUBLE_EQ(c.start_dist_pct, 0.35);
         EXPECT_DOUBLE_EQ(c.end_dist_pct, 0.4);
         // The best pass is 5.00 s, so the losses are 0, 0.10 and 0.40 s, 0.50 in total and 0.50 /
         // 3 = 0.17 per lap after rounding. The typical lap is the one in the middle, lap 2, and
         // not the slowest.
         EXPECT_DOUBLE_EQ(c.total_loss_s, 0.5);
         EXPECT_DOUBLE_EQ(c.avg_loss_per_lap_s, 0.17);
         EXPECT_EQ(c.lap_count, 3);
         EXPECT_EQ(c.best_lap, 1);
         EXPECT_EQ(c.typical_lap, 2);
         // Nobody brakes or lifts in this row, so there are no points to compare. The deltas are 0
         // and the advice falls back to minimum speed.
         EXPECT_EQ(c.brake_point_delta_m, 0);
         EXPECT_EQ(c.throttle_pickup_delta_s, 0);
         EXPECT_DOUBLE_EQ(c.best_brake_pct, 0);
         EXPECT_DOUBLE_EQ(c.typical_throttle_pct, 90);
         EXPECT_EQ(c.ai_coaching,
                   "Losing 0.17s/lap across 3 clean laps (0.50s total). Carry more mid-corner minimum speed toward "
                   "exit.");
         for (const auto* path : {&c.ghost_paths.best, &c.ghost_paths.typical}) {
           ASSERT_TRUE(path->has_value());
           // 99 to 107 frames per pass, thinned to at most 12 samples.
           EXPECT_GE((*path)->size(), 9u);
           EXPECT_LE((*path)->size(), 12u);
           // Ghost times count from the start of the pass, not from the start of the session, so
           // that two passes from different laps can be laid over each other.
           EXPECT_EQ((*path)->front().time_s, 0);
           for (const story::GhostSample& g : **path) {
             EXPECT_GE(g.dist_pct, 0.35);
             EXPECT_LE(g.dist_pct, 0.4);
             EXPECT_TRUE(onGrid(g.point[0]) && onGrid(g.point[1]) && onGrid(g.point[2]));
             EXPECT_DOUBLE_EQ(g.speed_kph, 180);
             EXPECT_DOUBLE_EQ(g.throttle_pct, 90);
           }
         }
       }},
      {"two laps: the slower is typical and the loss half the difference",
       [](Scenario& s) { s.ZoneTime(0, 3, 5.6); },
       {"Sector 4 Zone (15\u201320%)"},
       [](const std::vector<story::CornerAutopsy>& a) {
         // With two laps the middle one would be ambiguous; the slower is taken. The loss of 0.6 s
         // is spread over both laps, the best one included, which gives 0.3.
         EXPECT_EQ(a[0].best_lap, 2);
         EXPECT_EQ(a[0].typical_lap, 1);
         EXPECT_DOUBLE_EQ(a[0].avg_loss_per_lap_s, 0.3);
         EXPECT_DOUBLE_EQ(a[0].total_loss_s, 0.6);
       },
       2},
      {"a loss of 0.09 s in all is too small without braking",
       [](Scenario& s) { s.ZoneTime(1, 5, 5.09); },
       {},
       nullptr,
       2,
       4000,
       100},
      {"the same loss counts where the driver brakes",
       [&](Scenario& s) {
         // 0.09 s over two laps is 0.045 s a lap, the amount that the row before leaves
         // unreported. One braked frame in the zone, at 26 s on lap 1, lowers the bar.
         s.ZoneTime(1, 5, 5.09);
         s.At(26, brakeAt(0.26));
       },
       {"Sector 6 Zone (25\u201330%)"},
       nullptr,
       2,
       4000,
       100},
      {"every lap the same: nothing to report", [](Scenario&) {}, {}, nullptr},
      {"zones 4, 5 and 12 worst: 5 is the neighbour of 4",
       [](Scenario& s) {
         // The losses are 1.0, 0.8, 0.6, 0.5 and 0.3 s in zones 4, 5, 12, 13 and 9. Taken from the
         // worst down, 4 is kept, 5 lies next to it, 12 is kept, 13 lies next to that, and 9
         // becomes the third.
         s.ZoneTime(1, 4, 6.0).ZoneTime(1, 5, 5.8).ZoneTime(1, 12, 5.6).ZoneTime(1, 13, 5.5).ZoneTime(1, 9, 5.3);
       },
       {"Sector 5 Zone (20\u201325%)", "Sector 13 Zone (60\u201365%)", "Sector 10 Zone (45\u201350%)"},
       nullptr},
      {"zones 0 and 19 are neighbours",
       [](Scenario& s) { s.ZoneTime(1, 0, 6.0).ZoneTime(1, 19, 5.8).ZoneTime(1, 10, 5.3); },
       {"Sector 1 Zone (0\u20135%)", "Sector 11 Zone (50\u201355%)"},
       nullptr},
      {"braking 40 m earlier and picking up the throttle later",
       [&](Scenario& s) {
         // Zone 6 runs from 30 to 35 s on lap 1 and from 130 to 135.5 s on lap 2, which is thus
         // the slower, typical lap. The edits below come in pairs, one for each of these spans.
         s.ZoneTime(1, 6, 5.5);
         // Throttle below the pick-up level in zone 6, then picked up at
         // chosen lap fractions; the brake points likewise.
         s.Edit(30, 35, [](Frame& f) { f.Throttle = 0.3; });
         s.Edit(130, 135.5, [](Frame& f) { f.Throttle = 0.3; });
         // The slower lap brakes at 0.3001 instead of 0.3101, so 0.01 of a 4000 m lap or 40 m
         // earlier. A positive delta means earlier. 0.3001 and not 0.30 keeps the point inside the
         // zone.
         s.At(31, brakeAt(0.3101));
         s.At(130.5, brakeAt(0.3001));
         // The pick-up moves from 0.33 to 0.3395 of the lap, later on the slower lap, and the
         // delta comes out positive. Until then 0.3 keeps the throttle under the level that
         // counts.
         s.At(33, pickUpAt(0.33));
         s.At(134, pickUpAt(0.3395));
       },
       {"Sector 7 Zone (30\u201335%)"},
       [](const std::vector<story::CornerAutopsy>& a) {
         EXPECT_DOUBLE_EQ(a[0].brake_point_delta_m, 40);
         EXPECT_DOUBLE_EQ(a[0].throttle_pickup_delta_s, 1);
         EXPECT_EQ(a[0].ai_coaching,
                   "Losing 0.25s/lap across 2 clean laps (0.50s total). Braking 40.0m earlier than best lap; delaying "
                   "throttle pickup by 1.00s past apex.");
         EXPECT_GT(a[0].best_brake_pct, 0);
       },
       2},
      {"braking deeper and picking up the throttle earlier",
       [&](Scenario& s) {
         s.ZoneTime(1, 6, 5.5);
         s.Edit(30, 35, [](Frame& f) { f.Throttle = 0.3; });
         s.Edit(130, 135.5, [](Frame& f) { f.Throttle = 0.3; });
         // The opposite signs: the slower lap brakes 0.002 of a lap later, 8 m of 4000, and is
         // back on the throttle at 0.3295 instead of 0.33. The wording has to turn round with the
         // sign.
         s.At(31, brakeAt(0.3001));
         s.At(131, brakeAt(0.3021));
         s.At(33, pickUpAt(0.33));
         s.At(133, pickUpAt(0.3295));
       },
       {"Sector 7 Zone (30\u201335%)"},
       [](const std::vector<story::CornerAutopsy>& a) {
         EXPECT_EQ(a[0].ai_coaching,
                   "Losing 0.25s/lap across 2 clean laps (0.50s total). Braking 8.0m deeper than best lap; picking up "
                   "throttle 0.05s earlier than typical.");
       },
       2},
      {"throttle before the slowest point is no pick-up",
       [&](Scenario& s) {
         s.ZoneTime(1, 6, 5.5);
         // Full throttle on the way in, the slowest frame at 32 s (132 s),
         // the pick-up after it.
         s.Edit(30, 35, [](Frame& f) { f.Throttle = 0.3; });
         s.Edit(130, 135.5, [](Frame& f) { f.Throttle = 0.3; });
         // Full throttle while still arriving must be passed over. If it were taken as the
         // pick-up, both laps would have it right at the start of the zone and the delta would be
         // 0 instead of 1.
         s.Edit(30, 30.5, [](Frame& f) { f.Throttle = 0.9; });
         s.Edit(130, 130.5, [](Frame& f) { f.Throttle = 0.9; });
         s.At(32, [](Frame& f) { f.SpeedMPS = 20; });
         s.At(132, [](Frame& f) { f.SpeedMPS = 20; });
         s.At(33, pickUpAt(0.33));
         s.At(134, pickUpAt(0.3395));
       },
       {"Sector 7 Zone (30\u201335%)"},
       [](const std::vector<story::CornerAutopsy>& a) {
         EXPECT_DOUBLE_EQ(a[0].throttle_pickup_delta_s, 1);
         EXPECT_EQ(a[0].brake_point_delta_m, 0);
       },
       2},
      {"a 1.4 m brake delta and a 0.04 s throttle delta say nothing",
       [&](Scenario& s) {
         s.ZoneTime(1, 6, 5.5);
         s.Edit(30, 35, [](Frame& f) { f.Throttle = 0.3; });
         s.Edit(130, 135.5, [](Frame& f) { f.Throttle = 0.3; });
         // The fractions differ by 0.00035, which is 1.4 m of 4000. The deltas are still stored in
         // full; just the text leaves them out as too small to act on.
         s.At(31, brakeAt(0.30045));
         s.At(131, brakeAt(0.3001));
         s.At(33, pickUpAt(0.33));
         s.At(133, pickUpAt(0.3304));
       },
       {"Sector 7 Zone (30\u201335%)"},
       [](const std::vector<story::CornerAutopsy>& a) {
         EXPECT_DOUBLE_EQ(a[0].brake_point_delta_m, 1.4);
         EXPECT_DOUBLE_EQ(a[0].throttle_pickup_delta_s, 0.04);
         EXPECT_EQ(a[0].ai_coaching,
                   "Losing 0.25s/lap across 2 clean laps (0.50s total). Carry more mid-corner minimum speed toward "
                   "exit.");
       },
       2},
      {"an outline shorter than 500 m measures with 4000 m",
       [&](Scenario& s) {
         // The outline is 400 m long, and 0.01 of it would be 4 m. The wanted 40 m shows that the
         // default length took its place.
         s.ZoneTime(1, 6, 5.5);
         s.At(31, brakeAt(0.3101));
         s.At(131, brakeAt(0.3001));
       },
       {"Sector 7 Zone (30\u201335%)"},
       [](const std::vector<story::CornerAutopsy>& a) { EXPECT_DOUBLE_EQ(a[0].brake_point_delta_m, 40); },
       2,
       400},
      {"a 2000 m outline halves the distance",
       [&](Scenario& s) {
         // The same brake points as in the row before. 2000 m is long enough to be believed, so
         // 0.01 of a lap is now 20 m.
         s.ZoneTime(1, 6, 5.5);
         s.At(31, brakeAt(0.3101));
         s.At(131, brakeAt(0.3001));
       },
       {"Sector 7 Zone (30\u201335%)"},
       [](const std::vector<story::CornerAutopsy>& a) { EXPECT_DOUBLE_EQ(a[0].brake_point_delta_m, 20); },
       2,
       2000},
      {"a lap with an incident does not qualify, leaving one",
       [](Scenario& s) {
         // The incident falls on lap 2, which also holds the slow zone. That leaves lap 1 by
         // itself, and a comparison needs two laps.
         s.ZoneTime(1, 7, 6);
         s.Edit(150, kInf, [](Frame& f) { f.PlayerCarMyIncidentCount = 1; });
       },
       {},
       nullptr,
       2},
      {"a recording without lap fractions has no zones to compare",
       [](Scenario& s) {
         s.ZoneTime(1, 7, 6);
         // Overwrites the fractions on all frames, so the frames never move from zone to zone,
         // although the times still contain a slow zone.
         s.Edit(0, kInf, [](Frame& f) { f.LapDistPct = 0; });
       },
       {},
       nullptr,
       2},
      {"a recording cut mid-lap does not pass for a quick zone",
       [](Scenario& s) { s.EndAt(242.5); },
       {},
       nullptr},
      {"a lap fraction that jumps back a zone for one frame",
       [](Scenario& s) {
         s.ZoneTime(1, 6, 5.5);
         // The frame is in the middle of zone 6 on lap 2 but claims to be in zone 5. A pass that
         // ended there would be cut in two and give a false time; the loss has to stay at the full
         // 0.5 s.
         s.At(132, [](Frame& f) { f.LapDistPct = 0.2999; });
       },
       {"Sector 7 Zone (30\u201335%)"},
       [](const std::vector<story::CornerAutopsy>& a) { EXPECT_DOUBLE_EQ(a[0].total_loss_s, 0.5); },
       2},
      {"lap fractions that wrap a frame late at the line",
       [](Scenario& s) {
         s.ZoneTime(1, 19, 5.5);
         // The first frame of lap 2 still shows the end of the lap before. Read on its own it
         // would be a second visit to zone 19 at the start of lap 2.
         s.At(100, [](Frame& f) { f.LapDistPct = 0.9995; });
       },
       {"Sector 20 Zone (95\u2013100%)"},
       [](const std::vector<story::CornerAutopsy>& a) {
         // The last lap's last zone has no frame after it to time its end;
         // the late frame shifts lap 1's crossing of the line by a third of
         // a frame interval.
         EXPECT_EQ(a[0].lap_count, 2);
         // The margin is one frame interval at 20 Hz, wide enough for the shift described above
         // and far below the 0.5 s that is measured.
         EXPECT_NEAR(a[0].total_loss_s, 0.5, 0.05);
         EXPECT_EQ(a[0].typical_lap, 2);
       },
       3},
  };
  for (const CornerRow& row : rows) {
    SCOPED_TRACE(row.name);
    Scenario s(row.hz);
    s.Pedals();
    // Laps appends, so calling it once per lap builds a recording of row.laps laps.
    for (int i = 0; i < row.laps; ++i) s.Laps({100});
    row.setup(s);
    const SessionTelemetry t = s.Build();
    const std::vector<story::CornerAutopsy> got =
        detectCornerAutopsies(t, straightSpline(row.splineM), summarizeLaps(t));
    std::vector<std::string> names;
    for (const story::CornerAutopsy& a : got) names.push_back(a.corner);
    // The order is compared too: the zones must come worst first.
    EXPECT_EQ(names, row.wantCorners);
    // The checks read a[0], so they run just when the list has the wanted length and is not empty.
    // The names have already failed the test otherwise.
    if (row.check && got.size() == row.wantCorners.size() && !got.empty()) row.check(got);
  }
}

TEST(CornerAutopsies, LossesDoNotDependOnTheFrameRate) {
  // Seven laps, one of them slower in zone 7: the average loss is a sixth of
  // the difference, reported above 0.02 s a lap and not at or below, the
  // same at every frame rate (timing a pass from its first to its last frame
  // inside would shift each pass by up to a frame interval at either end).
  struct Row {
    double slowZoneS;
    double wantTotal;  // 0: not reported
  };
  // At 7 Hz the frame interval is no fraction of a second that lines up with the zone bounds, so
  // frames miss them on nearly each pass. 10 and 60 Hz are the friendlier cases.
  for (int hz : {10, 60, 7}) {
    // The limit is 0.02 s per lap over seven laps. 0.16 / 7 is about 0.023 and is reported, 0.13 /
    // 7 is about 0.019 and is not. 5.9 is a loss far from the limit.
    for (const Row& row : {Row{5.16, 0.16}, Row{5.13, 0}, Row{5.9, 0.9}}) {
      SCOPED_TRACE(testing::Message() << hz << " Hz, slow zone " << row.slowZoneS << " s");
      Scenario s(hz);
      s.Pedals().Laps({100, 100, 100, 100, 100, 100, 100}).ZoneTime(3, 7, row.slowZoneS);
      const SessionTelemetry t = s.Build();
      const auto got = detectCornerAutopsies(t, straightSpline(4000), summarizeLaps(t));
      if (row.wantTotal == 0) {
        EXPECT_TRUE(got.empty());
        // There is nothing to index in this case, so the checks below are skipped.
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].lap_count, 7);
      EXPECT_DOUBLE_EQ(got[0].total_loss_s, row.wantTotal);
    }
  }
}

TEST(CornerAutopsies, ZoneNamesFollowTheTrackSectors) {
  Scenario s(10);
  s.Pedals().Laps({100, 100, 100}).ZoneTime(1, 1, 5.5).ZoneTime(1, 8, 5.4).ZoneTime(1, 16, 5.3);
  SessionTelemetry t = s.Build();
  // Reads t by reference and runs the detection anew on each call, so the second call sees the
  // sectors set in between.
  auto names = [&] {
    std::vector<std::string> out;
    for (const story::CornerAutopsy& a : detectCornerAutopsies(t, straightSpline(4000), summarizeLaps(t))) {
      out.push_back(a.corner);
    }
    return out;
  };
  // Without sectors the zones count 1 to 20.
  EXPECT_EQ(names(), (std::vector<std::string>{"Sector 2 Zone (5\u201310%)", "Sector 9 Zone (40\u201345%)",
                                                "Sector 17 Zone (80\u201385%)"}));
  // With the track's three sectors (listed out of order, the first starting
  // after the line) a zone takes the number of the sector it lies in.
  t.Sectors = {{2, "S3", 0.67}, {0, "S1", 0.08}, {1, "S2", 0.4}};
  EXPECT_EQ(names(), (std::vector<std::string>{"Sector 3 Zone (5\u201310%)", "Sector 2 Zone (40\u201345%)",
                                                "Sector 3 Zone (80\u201385%)"}));
}

TEST(CornerAutopsies, NeedPedalsAndTwoCleanLaps) {
  Scenario withoutPedals(20);
  withoutPedals.Laps({100, 100}).ZoneTime(1, 7, 6);
  SessionTelemetry t = withoutPedals.Build();
  EXPECT_TRUE(detectCornerAutopsies(t, straightSpline(4000), summarizeLaps(t)).empty());

  // The same race with pedals reports the slow zone; a flag that says there
  // are no pedal channels wins.
  Scenario withPedals(20);
  withPedals.Laps({100, 100}).ZoneTime(1, 7, 6).Pedals();
  t = withPedals.Build();
  EXPECT_EQ(detectCornerAutopsies(t, straightSpline(4000), summarizeLaps(t)).size(), 1u);
  // The frames still carry throttle and brake here; the flag alone has to stop the detection.
  t.HasPedalChannels = false;
  EXPECT_TRUE(detectCornerAutopsies(t, straightSpline(4000), summarizeLaps(t)).empty());

  // Laps of fewer than 21 frames do not qualify.
  Scenario tiny(1);
  // At one frame per second a lap of 20 s has 20 frames, one too few. Lap 1 is out, and two
  // qualifying laps can't be reached.
  tiny.Laps({20, 20}).ZoneTime(1, 7, 3).Pedals();
  t = tiny.Build();
  EXPECT_TRUE(detectCornerAutopsies(t, straightSpline(4000), summarizeLaps(t)).empty());
}

TEST(CornerAutopsies, TrackLength) {
  story::TrackSpline sp;
  // With no points set at all the length is 0, and the optional must not be dereferenced.
  EXPECT_EQ(estimateTrackLength(sp), 0);
  sp.points = std::vector<story::Point3>{{1, 2, 3}};
  EXPECT_EQ(estimateTrackLength(sp), 0);
  // Open at the line: the way back to the first point does not count.
  sp.points = std::vector<story::Point3>{{0, 0, 0}, {3, 4, 0}, {3, 4, 12}};
  // The segments are 5 (a 3-4-5 triangle) and 12. Closing the loop would add another 13 and give
  // 30.
  EXPECT_DOUBLE_EQ(estimateTrackLength(sp), 17);
}

// ---------------------------------------------------------------------------
// A whole generated race

bool near(double t, double at, double tol) { return std::abs(t - at) <= tol; }

// The extra condition may be left out; it is tested for null before it is called. One match is
// enough, so this can't show that a moment is reported just once.
bool hasCandidate(const std::vector<momentCandidate>& cs, const std::string& kind, double at, double tol,
                  const std::function<bool(const momentCandidate&)>& also = nullptr) {
  for (const momentCandidate& c : cs) {
    if (c.kind == kind && near(c.sessionTimeS, at, tol) && (!also || also(c))) return true;
  }
  return false;
}

// Every "{{...}}" in a text.
std::vector<std::string> tokensIn(const std::string& text) {
  std::vector<std::string> out;
  // The search goes on two characters after the opening braces, and an opening without a close
  // ends it. From "{{SELF}} met {{RIVAL}}" come both tokens, braces included, which is the form of
  // the keys they are looked up by.
  for (std::size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", at + 2)) {
    const std::size_t end = text.find("}}", at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end + 2 - at));
  }
  return out;
}

// Searching backwards from position 0 can match nowhere but at the start, so the rest of the text
// is not scanned.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The generated race scripts the focal car's off-track moments, contacts, pit
// stop and snap save at fixed fractions of the race; the detectors must find
// each where it happened and report nothing the race does not hold.
void checkDetectorsOnRace(const SessionTelemetry& t) {
  const std::vector<Frame>& frames = t.Frames;
  // The time of the last frame, one frame short of the full race length. The tolerances of 0.5 and
  // 1.5 s below absorb the small shift in the event times.
  const double T = frames.back().SessionTimeS;
  const std::vector<lapSummary> laps = summarizeLaps(t);
  const double median = computeMedianLapTime(laps);
  // The median is checked first because the detectors below lean on it. If fragments were let into
  // it, it would fall under the length of a real lap.
  ASSERT_GT(median, 90);

  // Looks at the frame and at the one before it, so a change of places between the last pit frame
  // and the first one on track also counts as near the pits.
  auto onPitNear = [&](int i) {
    return frames[static_cast<std::size_t>(i)].OnPitRoad || (i > 0 && frames[static_cast<std::size_t>(i) - 1].OnPitRoad);
  };

  const auto best = detectBestLapAndPurpleSectors(t, laps, median);
  ASSERT_EQ(best.size(), 1u);
  for (const lapSummary& l : laps) {
    // The race ends part-way round a lap; that fragment is not the best lap.
    if (l.lap == best[0].lap) {
      EXPECT_GT(l.timeS, 90) << "best lap " << l.lap;
    }
  }

  const auto positions = detectOvertakesAndBattles(t, 0);
  int overtakes = 0;
  int battles = 0;
  for (const momentCandidate& c : positions) {
    (c.kind == "overtake" ? overtakes : battles)++;
    EXPECT_FALSE(onPitNear(c.frameIdx)) << c.titleTemplate << " at " << c.sessionTimeS;
    EXPECT_NE(c.rivalCarIdx, 0);
    if (c.telemetry.gap_s) {
      EXPECT_LE(*c.telemetry.gap_s, 0.5);
    }
    // The car named for a change of places is one that changed places.
    const int before = static_cast<int>(c.telemetry.position_before);
    const int after = static_cast<int>(c.telemetry.position_after);
    // Close fights keep the same place before and after, so this check is for real changes. The
    // rival must stand inside the span crossed, ends included: for P5 to P3 that is P3 to P5.
    if (c.rivalCarIdx >= 0 && before != after) {
      for (const CarSample& car : t.Cars(static_cast<std::size_t>(c.frameIdx))) {
        if (car.CarIdx != c.rivalCarIdx) continue;
        EXPECT_GE(car.Position, std::min(before, after)) << c.titleTemplate << " at " << c.sessionTimeS;
        EXPECT_LE(car.Position, std::max(before, after)) << c.titleTemplate << " at " << c.sessionTimeS;
      }
    }
  }
  EXPECT_GT(overtakes, 0);
  EXPECT_GT(battles, 0);

  const auto trouble = detectIncidentsAndMistakes(t);
  EXPECT_TRUE(hasCandidate(trouble, "mistake", 0.2 * T, 1.5,
                           [](const momentCandidate& c) { return startsWith(c.titleTemplate, "Off-track excursion"); }));
  EXPECT_TRUE(hasCandidate(trouble, "incident", 0.3 * T, 1.5,
                           [](const momentCandidate& c) { return c.telemetry.incident_delta == 4; }));
  // This event is scripted as an excursion with a 1x. It has to come out as an incident and not as
  // a mistake, the same precedence as in the table of thresholds.
  EXPECT_TRUE(hasCandidate(trouble, "incident", 0.8 * T, 1.5,
                           [](const momentCandidate& c) { return c.telemetry.incident_delta == 1; }));
  for (const momentCandidate& c : trouble) {
    // Nothing else: in particular not the pit stop or the recovery after the contact.
    EXPECT_TRUE(near(c.sessionTimeS, 0.2 * T, 1.5) || near(c.sessionTimeS, 0.3 * T, 1.5) ||
                near(c.sessionTimeS, 0.8 * T, 1.5))
        << c.titleTemplate << " at " << c.sessionTimeS;
  }

  const auto saves = detectSavesOfRace(t, 0, t.HasPedalChannels);
  // The slide lasts 0.3 s from 0.7 T, so adding 0.15 aims at its middle. A car that happens to be
  // close changes the title, and both forms are accepted.
  EXPECT_TRUE(hasCandidate(saves, "save_of_race", 0.7 * T + 0.15, 0.5, [](const momentCandidate& c) {
    return startsWith(c.titleTemplate, "Big snap save") || startsWith(c.titleTemplate, "Threaded");
  }));
  for (const momentCandidate& c : saves) {
    const auto i = static_cast<std::size_t>(c.frameIdx);
    // Must be fatal and come before the reads of the neighbours on both sides.
    ASSERT_TRUE(i >= 1 && i + 1 < frames.size());
    EXPECT_FALSE(frames[i].OnPitRoad);
    EXPECT_EQ(frames[i + 1].PlayerCarMyIncidentCount, frames[i - 1].PlayerCarMyIncidentCount);
  }

  const auto pivots = detectStrategyPivots(t, laps, median, 0);
  int pitExits = 0;
  for (const momentCandidate& c : pivots) {
    if (startsWith(c.titleTemplate, "Pit-exit")) {
      ++pitExits;
      // The stop is on the lap that contains 0.5 T, and the exit comes early on the next lap. So
      // the exit lies less than two laps after the middle of the race, even with the time lost in
      // the stop.
      EXPECT_GT(c.sessionTimeS, 0.5 * T - median);
      EXPECT_LT(c.sessionTimeS, 0.5 * T + 2 * median);
    } else {
      ASSERT_TRUE(c.telemetry.delta_s.has_value());
      EXPECT_LE(*c.telemetry.delta_s, -0.7);
      // A real gain is a few seconds at most. Ten or more would mean that a lap cut short or
      // slowed by the pits was used in the comparison.
      EXPECT_GT(*c.telemetry.delta_s, -10) << "a pace jump against a cut lap";
    }
  }
  EXPECT_EQ(pitExits, 1);
}

// Runs the detectors one by one to learn which kinds the race offers, then holds the finished
// story against that set. The story picks a few moments from many candidates, and the point is
// that no kind gets lost in the picking.
void checkStoryOfRace(const SessionTelemetry& t) {
  const std::vector<lapSummary> laps = summarizeLaps(t);
  const double median = computeMedianLapTime(laps);
  std::set<std::string> candidateKinds;
  for (const auto& cs : {detectBestLapAndPurpleSectors(t, laps, median), detectOvertakesAndBattles(t, 0),
                         detectIncidentsAndMistakes(t), detectSavesOfRace(t, 0, t.HasPedalChannels),
                         detectStrategyPivots(t, laps, median, 0)}) {
    for (const momentCandidate& c : cs) candidateKinds.insert(c.kind);
  }

  Options o;
  o.StoryID = "rst_generated";
  auto r = Analyze(t, o);
  // Fatal, because r is dereferenced on the next line and a failed analysis has no story to read.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const story::Story& s = r->Story;
  ASSERT_TRUE(s.moments.has_value());
  ASSERT_TRUE(s.actors.has_value());
  const std::vector<story::Moment>& moments = *s.moments;
  // Six kinds plus the one for the best lap make seven, so one of each fits within the limit of
  // eight.
  EXPECT_LE(moments.size(), 8u);

  std::set<std::string> kinds;
  for (std::size_t i = 0; i < moments.size(); ++i) {
    const story::Moment& m = moments[i];
    SCOPED_TRACE(m.title);
    kinds.insert(m.kind);
    if (i > 0) {
      EXPECT_LE(moments[i - 1].session_time_s, m.session_time_s);
    }
    for (const std::string* text : {&m.title, &m.ai_breakdown}) {
      // A token without an entry in the actors couldn't be turned into a name and would reach the
      // reader in braces.
      for (const std::string& tok : tokensIn(*text)) EXPECT_EQ(s.actors->count(tok), 1u) << tok;
    }
    for (const std::string& c : *m.path_window.cars) EXPECT_EQ(s.actors->count(c), 1u) << c;
    EXPECT_GE(m.severity, 0);
    EXPECT_LE(m.severity, 1);
  }
  // Every kind the race holds makes it into the story.
  std::set<std::string> wantKinds = candidateKinds;
  // Compared as whole sets, so a kind that no detector reported is as much an error as one that
  // went missing.
  EXPECT_EQ(kinds, wantKinds);
  for (const char* k : {"overtake", "battle", "incident", "mistake", "save_of_race", "strategy_pivot"}) {
    EXPECT_EQ(kinds.count(k), 1u) << k;
  }
  // The two kinds are alternatives for the same lap, so their counts must add up to one.
  EXPECT_EQ(kinds.count("best_lap") + kinds.count("purple_sector"), 1u);

  ASSERT_TRUE(s.corner_autopsies.has_value());
  const std::vector<story::CornerAutopsy>& corners = *s.corner_autopsies;
  EXPECT_GE(corners.size(), 1u);
  EXPECT_LE(corners.size(), 3u);
  std::set<int> cleanLaps;
  for (const lapSummary& l : laps) {
    if (l.clean) cleanLaps.insert(l.lap);
  }
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const story::CornerAutopsy& a = corners[i];
    SCOPED_TRACE(a.corner);
    // Rounds instead of truncating, because a start such as 0.35 times 20 may land a hair below 7.
    const int zone = static_cast<int>(std::lround(a.start_dist_pct * 20));
    // Named for the race's three sectors (starting at 0, 0.31 and 0.67).
    const double middle = (zone + 0.5) * 0.05;
    const int sector = middle >= 0.67 ? 3 : middle >= 0.31 ? 2 : 1;
    EXPECT_EQ(a.corner, "Sector " + std::to_string(sector) + " Zone (" + std::to_string(zone * 5) + "\u2013" +
                            std::to_string(zone * 5 + 5) + "%)");
    for (std::size_t j = 0; j < i; ++j) {
      int d = std::abs(zone - static_cast<int>(std::lround(corners[j].start_dist_pct * 20)));
      // Zones lie on a ring of 20, so the distance is taken the short way round: 0 and 19 differ
      // by 19 and are 1 apart.
      if (d > 10) d = 20 - d;
      EXPECT_GT(d, 1) << "next to " << corners[j].corner;
      EXPECT_GE(corners[j].total_loss_s, a.total_loss_s);
    }
    EXPECT_GT(a.avg_loss_per_lap_s, 0);
    EXPECT_GE(a.total_loss_s, a.avg_loss_per_lap_s);
    EXPECT_GE(a.lap_count, 2);
    EXPECT_NE(a.best_lap, a.typical_lap);
    // Checking membership in the clean laps also proves that the lap numbers exist.
    EXPECT_EQ(cleanLaps.count(static_cast<int>(a.best_lap)), 1u);
    EXPECT_EQ(cleanLaps.count(static_cast<int>(a.typical_lap)), 1u);
    for (const auto* path : {&a.ghost_paths.best, &a.ghost_paths.typical}) {
      ASSERT_TRUE(path->has_value());
      EXPECT_FALSE((*path)->empty());
      EXPECT_LE((*path)->size(), 12u);
      for (const story::GhostSample& g : **path) {
        EXPECT_GE(g.dist_pct, a.start_dist_pct);
        EXPECT_LE(g.dist_pct, a.end_dist_pct);
        EXPECT_GE(g.time_s, 0);
      }
    }
  }
}

TEST(GeneratedRace, DetectorsFindWhatTheRaceHolds) {
  // The race runs 24 minutes, above the 12 at which all scripted events are present. A second seed
  // guards against rules that fit just one field of cars.
  for (std::uint64_t seed : {1, 5}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testdata::RaceParams p;
    p.minutes = 24;
    p.cars = 24;
    p.tick_rate = 30;
    p.seed = seed;
    const SessionTelemetry t = testdata::GenerateRace(p);
    checkDetectorsOnRace(t);
    checkStoryOfRace(t);
  }
}


// On generated races the tension curve separates the laps in which something
// happened to the focal car from those in which nothing did: not every lap of
// a big field (cars being lapped, cars in the pit lane, ordinary slow corners)
// reads as a fight.
TEST(GeneratedRace, TensionSeparatesEventfulLapsFromQuietOnes) {
  struct Race {
    int cars;
    int hz;
    std::uint64_t seed;
  };
  // The field size, the frame rate and the seed vary together, from 3 to 40 cars and from 10 to 60
  // Hz, so a curve that grows with the number of cars or of frames would fail in one of them.
  for (const Race& r : {Race{10, 10, 3}, Race{30, 60, 7}, Race{40, 10, 11}, Race{3, 30, 2}}) {
    SCOPED_TRACE(testing::Message() << r.cars << " cars at " << r.hz << " Hz");
    testdata::RaceParams p;
    p.minutes = 24;
    p.cars = r.cars;
    p.tick_rate = r.hz;
    p.seed = r.seed;
    const SessionTelemetry t = testdata::GenerateRace(p);
    const std::vector<lapSummary> laps = summarizeLaps(t);
    const std::vector<story::TensionPoint> tension = buildTensionSeries(t, laps, computeMedianLapTime(laps), 0);
    // The loops below use j for both lists, so there must be one tension point per lap.
    ASSERT_EQ(tension.size(), laps.size());

    // What happened on each lap, as the detectors tell it.
    std::set<int> eventful;
    // Laps with a close fight, a save or a pace loss go here. They are neither clearly eventful
    // nor quiet, so they are left out of both averages.
    std::set<int> otherMoments;
    for (const momentCandidate& c : detectIncidentsAndMistakes(t)) {
      (c.kind == "incident" || startsWith(c.titleTemplate, "Off-track") ? eventful : otherMoments).insert(c.lap);
    }
    for (const momentCandidate& c : detectOvertakesAndBattles(t, 0)) {
      (c.telemetry.position_before != c.telemetry.position_after ? eventful : otherMoments).insert(c.lap);
    }
    // Snap saves and avoided cars count as other moments even on a clean lap, which keeps such
    // laps from being averaged as quiet.
    for (const momentCandidate& c : detectSavesOfRace(t, 0, true)) otherMoments.insert(c.lap);

    double eventSum = 0, quietSum = 0;
    int eventN = 0, quietN = 0;
    std::string lapsText;
    for (std::size_t j = 0; j < laps.size(); ++j) {
      const lapSummary& l = laps[j];
      lapsText += fmt::format(" {}:{}{}", l.lap, tension[j].tension, eventful.count(l.lap) ? "*" : "");
      // Comes after the text is built, so that a fragment still shows up in the trace of a failure
      // but doesn't weigh on the averages.
      if (l.fragment) continue;
      if (eventful.count(l.lap)) {
        eventSum += tension[j].tension;
        ++eventN;
      } else if (l.lap > 1 && !l.onPit && !otherMoments.count(l.lap)) {
        quietSum += tension[j].tension;
        ++quietN;
      }
    }
    SCOPED_TRACE("tension per lap (* eventful):" + lapsText);
    // Fatal, since the next line divides by eventN. The scripted contact and excursions should
    // supply such laps.
    ASSERT_GT(eventN, 0);
    EXPECT_GT(eventSum / eventN, 0.75);
    // A big field may leave no lap without a close fight.
    if (quietN > 0) {
      EXPECT_LT(quietSum / quietN, 0.45);
    }
  }
}

}  // namespace
}  // namespace lapwright::detect::internal
