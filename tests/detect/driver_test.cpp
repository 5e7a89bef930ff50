// The analysis driver and its shared helpers: lap summaries, rounding, the
// nearest rival, moment selection, archetypes, texts, path windows, tension,
// the demo session and whole analyses of awkward sessions.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/race_gen.h"
#include "common/shared_fixtures.h"
#include "detect/detect.h"
#include "detect/internal.h"
#include "detect/scenario.h"
#include "platform/platform.h"
#include "story/privacy.h"
#include "story/story.h"
#include "story/validate.h"
#include "telemetry/ktb.h"
#include "telemetry/spline.h"

namespace lapwright::detect {
namespace {

using internal::lapSummary;
using internal::momentCandidate;
using telemetry::CarSample;
using telemetry::DriverInfo;
using telemetry::Frame;
using telemetry::SessionTelemetry;

// NaN stands in for an unusable severity, session time or step length. It compares unequal to
// everything, itself included, so code that only tests for too small or too large lets it through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets time, lap, lap fraction and a speed of 40 m/s and leaves every other field at the Frame
// default. Tests rely on those defaults: the FrameTelemetry test, for one, expects a frame from
// here to carry no pedal, steering or yaw channel.
Frame frameAt(double t, int lap, double pct) {
  Frame f;
  f.SessionTimeS = t;
  f.Lap = lap;
  f.LapDistPct = pct;
  f.SpeedMPS = 40;
  return f;
}

// Lap and Position keep their CarSample defaults, so a test that depends on race order must set
// them itself. The estimated time is the input that the gap in seconds is taken from; two cars
// with estimates 10 and 10.3 are 0.3 s apart.
CarSample car(int idx, double pct, double est, int surface = 4) {
  CarSample c;
  c.CarIdx = idx;
  c.LapDistPct = pct;
  c.EstTimeS = est;
  c.TrackSurface = surface;
  return c;
}

// ---- Rounding ---------------------------------------------------------------

TEST(Rounding, HalfAwayFromZeroAndNoNegativeZero) {
  // A function pointer per row lets one table drive all three rounding functions.
  struct Row {
    const char* name;
    double (*fn)(double);
    double in;
    double want;
  };
  // The inputs 0.25, 0.125 and 0.0625 are exact in binary, so they really lie half-way. Rounding
  // half to even would give 0.2, 0.12 and 0.062 where the table wants 0.3, 0.13 and 0.063. A
  // decimal such as 0.15 would not do, as its stored value is not exactly a half.
  const Row rows[] = {
      {"round1 half up", internal::round1, 0.25, 0.3},
      {"round1 half down negative", internal::round1, -0.25, -0.3},
      {"round1 below half", internal::round1, 1.24, 1.2},
      {"round2 half", internal::round2, 0.125, 0.13},
      {"round2 negative half", internal::round2, -0.125, -0.13},
      {"round3 half", internal::round3, 0.0625, 0.063},
      {"round3 plain", internal::round3, 0.98765, 0.988},
      {"round2 tiny negative", internal::round2, -0.004, 0},
      {"round1 tiny negative", internal::round1, -0.04, 0},
      {"round3 negative zero", internal::round3, -0.0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const double got = r.fn(r.in);
    EXPECT_DOUBLE_EQ(got, r.want);
    // EXPECT_DOUBLE_EQ takes -0.0 and 0.0 as equal, so the sign bit needs its own check. A
    // surviving negative zero would print as "-0".
    if (r.want == 0) {
      EXPECT_FALSE(std::signbit(got)) << "negative zero must not leave the rounding";
    }
  }
  // The value comes first, then the lower and the upper bound. A value inside the range must come
  // back unchanged, which is why 0.4 is compared exactly.
  EXPECT_EQ(internal::clamp(-1, 0, 1), 0);
  EXPECT_EQ(internal::clamp(2, 0, 1), 1);
  EXPECT_EQ(internal::clamp(0.4, 0, 1), 0.4);
}

// ---- Lap summaries and the median -------------------------------------------

TEST(SummarizeLaps, RunsFollowLapChangesAndReturningLapsStartNewRuns) {
  SessionTelemetry t;
  // Three runs come out of two lap numbers. Frames 0 to 2 form lap 1, frames 3 and 4 lap 2, and
  // frame 5 a second run of lap 1, because a run ends when the lap number changes and is not
  // merged with an earlier run of the same number.
  const int laps[] = {1, 1, 1, 2, 2, 1};
  for (int i = 0; i < 6; ++i) t.AddFrame(frameAt(i * 10.0, laps[i], 0), {});
  const auto got = internal::summarizeLaps(t);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].lap, 1);
  EXPECT_EQ(got[0].startIdx, 0);
  EXPECT_EQ(got[0].endIdx, 2);
  // A run's time goes from its first frame to its last, here 20 - 0 s. The 10 s step from frame 2
  // to frame 3 belongs to neither lap, and endIdx is the last frame of the run, not one past it.
  EXPECT_DOUBLE_EQ(got[0].timeS, 20);
  EXPECT_EQ(got[1].lap, 2);
  EXPECT_EQ(got[1].startIdx, 3);
  EXPECT_EQ(got[1].endIdx, 4);
  EXPECT_EQ(got[2].lap, 1);
  EXPECT_EQ(got[2].startIdx, 5);
  EXPECT_EQ(got[2].endIdx, 5);
  // A run of a single frame has no duration, so its time is 0 and not an error.
  EXPECT_DOUBLE_EQ(got[2].timeS, 0);

  EXPECT_TRUE(internal::summarizeLaps(SessionTelemetry{}).empty());
}

TEST(SummarizeLaps, CleanAndPitRules) {
  struct Row {
    const char* name;
    double duration;
    bool pitRoad;
    int surface;  // of the middle frame
    int incidentsAtEnd;
    bool wantClean;
    bool wantPit;
  };
  // The limit is strict: 10 s fails and 10.001 s passes. The rows below those two last 90 s, so
  // their result can come only from the pit, surface or incident rule and not from the length.
  // Both pit rows are also not clean, while leaving the track or gaining incident points spoils
  // the lap without marking it as a pit lap.
  const Row rows[] = {
      {"clean lap", 11, false, 4, 0, true, false},
      {"exactly ten seconds is not clean", 10, false, 4, 0, false, false},
      {"just over ten seconds", 10.001, false, 4, 0, true, false},
      {"pit road", 90, true, 4, 0, false, true},
      {"pit lane surface", 90, false, 2, 0, false, true},
      {"off track", 90, false, 1, 0, false, false},
      {"new incident points", 90, false, 4, 2, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SessionTelemetry t;
    // Three frames make the lap. The middle one carries the pit and surface values and the last
    // one the incident count, so a single affected frame must be enough to decide for the whole
    // lap.
    Frame a = frameAt(100, 3, 0);
    Frame b = frameAt(100 + r.duration / 2, 3, 0.5);
    b.OnPitRoad = r.pitRoad;
    b.PlayerTrackSurface = r.surface;
    Frame c = frameAt(100 + r.duration, 3, 1);
    c.PlayerCarMyIncidentCount = r.incidentsAtEnd;
    t.AddFrame(a, {});
    t.AddFrame(b, {});
    t.AddFrame(c, {});
    const auto got = internal::summarizeLaps(t);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].clean, r.wantClean);
    EXPECT_EQ(got[0].onPit, r.wantPit);
  }
}

TEST(MedianLapTime, CleanLapsFirstThenAnyLapOverFiveSeconds) {
  // Builds a summary with just the fields the median reads; the frame indices stay at their
  // defaults because there are no frames behind these laps.
  auto lap = [](double time, bool clean) {
    lapSummary l;
    l.timeS = time;
    l.clean = clean;
    return l;
  };
  // Same as lap(), but marked as a piece of a lap, which must be left out however clean it is.
  auto fragment = [&](double time, bool clean) {
    lapSummary l = lap(time, clean);
    l.fragment = true;
    return l;
  };
  struct Row {
    const char* name;
    std::vector<lapSummary> laps;
    double want;
  };
  // With clean laps of 100 and 102 the median is their mean, 101, and the unclean 90 is ignored.
  // If no clean lap is over 5 s, unclean ones step in: the clean 5 s lap drops out and 90 and 92
  // give 91. A result of 0 means that there is no race pace, and callers have to treat it so.
  const Row rows[] = {
      {"even count of clean laps", {lap(100, true), lap(102, true), lap(90, false)}, 101},
      {"odd count", {lap(103, true), lap(101, true), lap(102, true)}, 102},
      {"clean laps of five seconds or less do not count",
       {lap(5, true), lap(90, false), lap(92, false)},
       91},
      {"nothing over five seconds", {lap(5, true), lap(2, false)}, 0},
      {"no laps", {}, 0},
      {"pieces of a lap at the ends of the recording do not count",
       {fragment(45, true), lap(90, true), lap(91, true), fragment(27, true)},
       90.5},
      {"nor when no lap is clean", {fragment(45, false), lap(90, false), lap(92, false)}, 91},
      {"only pieces of laps", {fragment(45, true), fragment(27, false)}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_DOUBLE_EQ(internal::computeMedianLapTime(r.laps), r.want);
  }
}

TEST(FrameTelemetry, ConvertsUnitsAndKeepsMissingChannelsAbsent) {
  Frame f = frameAt(1, 1, 0);
  f.SpeedMPS = 50;
  f.Brake = 0.123;
  // A throttle of 0 is a reading, not a missing channel. It must arrive as 0.0, so presence has to
  // be tested on the optional and not on its value.
  f.Throttle = 0;
  f.SteeringWheelAngleRad = std::numbers::pi / 4;
  f.YawRateRadS = -0.456;
  const story::MomentTelemetry m = internal::frameTelemetry(f);
  // The conversions are 50 m/s × 3.6 = 180 km/h, 0.123 to 12.3 percent, a quarter of pi to 45
  // degrees, and -0.456 to -0.46 at two decimals with the sign kept.
  EXPECT_DOUBLE_EQ(m.speed_kph, 180);
  EXPECT_EQ(m.brake_pct, 12.3);
  EXPECT_EQ(m.throttle_pct, 0.0);
  EXPECT_EQ(m.steering_deg, 45.0);
  EXPECT_EQ(m.yaw_rate_rad_s, -0.46);
  // The gap and delta fields stay unset and the incident change stays 0, since frameTelemetry is
  // given one frame and no rival, earlier frame or median.
  EXPECT_FALSE(m.min_gap_m || m.gap_s || m.delta_s);
  EXPECT_EQ(m.incident_delta, 0);

  const story::MomentTelemetry bare = internal::frameTelemetry(frameAt(1, 1, 0));
  EXPECT_FALSE(bare.brake_pct || bare.throttle_pct || bare.steering_deg || bare.yaw_rate_rad_s);
}

// ---- Nearest rival ----------------------------------------------------------

TEST(NearestRival, TimeGapsLapFractionFallbackAndTies) {
  struct Row {
    const char* name;
    double framePct;
    std::vector<CarSample> cars;
    double bound;
    int wantCar;
    double wantGap;
    bool wantFound;
  };
  // Car 0 is the focal car throughout. When it has no sample, or when both estimates are 0, the
  // gap is the lap-fraction difference times 100: 0.5025 - 0.5 gives 0.25. That difference wraps
  // at the line, so 0.9975 to 0.0025 is 0.005 of a lap and gives 0.5, not 99.5. When no car is
  // within the bound, the index is -1 and the gap equals the bound itself.
  const Row rows[] = {
      {"closest by estimated time", 0.5, {car(0, 0.5, 10), car(1, 0.6, 10.3), car(2, 0.4, 9.5)}, 1, 1, 0.3, true},
      {"bound is inclusive", 0.5, {car(0, 0.5, 10), car(1, 0.6, 10.5)}, 0.5, 1, 0.5, true},
      {"beyond the bound", 0.5, {car(0, 0.5, 10), car(1, 0.6, 10.6)}, 0.5, -1, 0.5, false},
      {"a tie goes to the later sample", 0.5, {car(0, 0.5, 10), car(1, 0.6, 10.25), car(2, 0.4, 9.75)}, 1, 2, 0.25,
       true},
      {"no-data surface ignored", 0.5, {car(0, 0.5, 10), car(1, 0.5, 10.1, 0), car(2, 0.4, 10.3)}, 1, 2, 0.3, true},
      {"focal car missing: lap fraction", 0.5, {car(1, 0.5025, 99)}, 1, 1, 0.25, true},
      {"lap fraction wraps at the line", 0.9975, {car(1, 0.0025, 3)}, 1, 1, 0.5, true},
      {"both estimates zero: lap fraction", 0.5, {car(0, 0.5, 0), car(1, 0.5075, 0)}, 1, 1, 0.75, true},
      {"only the focal car", 0.5, {car(0, 0.5, 10)}, 1, -1, 1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const internal::RivalGap g = internal::nearestRival(frameAt(0, 1, r.framePct), r.cars, 0, r.bound);
    EXPECT_EQ(g.carIdx, r.wantCar);
    // A tolerance is needed because 10.3 - 10 is not exactly 0.3 in binary. The tie row uses 10.25
    // and 9.75, which are exact, so its two gaps really are equal.
    EXPECT_NEAR(g.gap, r.wantGap, 1e-9);
    EXPECT_EQ(g.found, r.wantFound);
  }
}

// ---- Moment selection -------------------------------------------------------

momentCandidate cand(const char* kind, double t, double severity) {
  // Selection is tested on kind, time and severity alone; the texts, frame index and telemetry
  // keep their defaults.
  momentCandidate c;
  c.kind = kind;
  c.sessionTimeS = t;
  c.severity = severity;
  return c;
}

TEST(SelectTopMoments, OrderBudgetSeparationAndDiversity) {
  struct Row {
    const char* name;
    double sessionSpan;
    int budget;
    std::vector<momentCandidate> cands;
    std::vector<double> wantTimes;
  };
  // The first four rows fit a least distance of a tenth of the session span, held between 1 and 12
  // s: 60 s gives 6, 600 s gives 12 and 5 s gives 1, while a span of 0 also takes 12. A distance
  // exactly equal to the limit is enough, so with 6 s the moment at 16 may follow the one at 10,
  // but the one at 15.9 may not.
  const Row rows[] = {
      {"60 s session separates by 6 s",
       60,
       8,
       {cand("overtake", 10, 0.9), cand("battle", 15.9, 0.8), cand("incident", 16, 0.7)},
       {10, 16}},
      {"600 s session separates by 12 s",
       600,
       8,
       {cand("overtake", 100, 0.9), cand("battle", 111.9, 0.8), cand("incident", 112, 0.7)},
       {100, 112}},
      {"very short session separates by at least 1 s",
       5,
       8,
       {cand("overtake", 1, 0.9), cand("battle", 1.9, 0.8), cand("incident", 2, 0.7)},
       {1, 2}},
      {"zero span separates by 12 s", 0, 8, {cand("overtake", 0, 0.9), cand("battle", 11, 0.8)}, {0}},
      {"each kind once before any repeats",
       600,
       3,
       {cand("overtake", 10, 0.99), cand("overtake", 50, 0.98), cand("overtake", 90, 0.97), cand("battle", 130, 0.5),
        cand("incident", 170, 0.4)},
       {10, 130, 170}},
      {"fill pass repeats kinds by severity",
       600,
       4,
       {cand("overtake", 10, 0.99), cand("overtake", 50, 0.98), cand("overtake", 90, 0.97), cand("battle", 130, 0.5),
        cand("incident", 170, 0.4)},
       {10, 50, 130, 170}},
      {"a kind skipped for separation stays open",
       600,
       3,
       {cand("overtake", 10, 0.9), cand("battle", 15, 0.8), cand("battle", 40, 0.7)},
       {10, 40}},
      {"equal severity: the earlier first", 600, 1, {cand("battle", 200, 0.8), cand("overtake", 100, 0.8)}, {100}},
      {"budget keeps the strongest, in time order",
       600,
       2,
       {cand("a", 300, 0.5), cand("b", 100, 0.6), cand("c", 200, 0.9), cand("d", 400, 0.95), cand("e", 500, 0.1)},
       {200, 400}},
      {"a NaN severity ranks last", 600, 1, {cand("battle", 10, kNaN), cand("overtake", 50, 0.1)}, {50}},
      {"no candidates", 600, 8, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Two frames are enough, as these rows need nothing from the frames but the time between the
    // first and the last.
    std::vector<Frame> frames = {frameAt(0, 1, 0), frameAt(r.sessionSpan, 1, 1)};
    const auto got = internal::selectTopMoments(r.cands, frames, r.budget);
    std::vector<double> times;
    for (const momentCandidate& c : got) times.push_back(c.sessionTimeS);
    // The comparison covers order as well as content: the choice is made by severity, but the
    // moments are returned by time.
    EXPECT_EQ(times, r.wantTimes);
  }
}

// The driver keeps close fights as small records and makes their candidates
// only once selected; that must pick exactly what selection over every full
// candidate of the five detectors picks: the same records in the same order,
// ties of severity and time included.
TEST(SelectMoments, SameAsSelectionOverEveryCandidate) {
  auto race = [](double minutes, int cars, std::uint64_t seed) {
    testdata::RaceParams p;
    p.minutes = minutes;
    p.cars = cars;
    p.seed = seed;
    return testdata::GenerateRace(p);
  };
  // Session times cut to half seconds: runs of frames share a time, so equal
  // keys meet across detectors and only the pool order can part them.
  auto coarseTimes = [](SessionTelemetry t) {
    // Rounds each time down to a half second, so 12.74 becomes 12.5. Times still never run
    // backwards, only equal ones appear.
    for (Frame& f : t.Frames) f.SessionTimeS = std::floor(f.SessionTimeS * 2) / 2;
    return t;
  };
  // Car 2 runs exactly `gap` ahead on the frames in [from, to].
  auto exactGap = [](testdata::Scenario& s, double from, double to, double gap) {
    // The estimated times are then set by hand to 0 and `gap`, so that their difference is exactly
    // `gap` with no rounding error. As car 2's estimate is not 0, the time gap applies and not the
    // lap-fraction fallback.
    s.Rival(2, gap, from, to);
    s.EditCar(0, from, to, [](CarSample& c) { c.EstTimeS = 0; });
    s.EditCar(2, from, to, [gap](CarSample& c) { c.EstTimeS = gap; });
  };
  // A close fight of severity 0.7 on the frame of an off-track excursion
  // (also 0.7): the fight comes first, as the position detector runs first.
  auto fightAndExcursion = [&] {
    testdata::Scenario s(10);
    s.Laps({100}).Position(0, 4);
    // The window from 30 to 30 touches one frame, the same one that goes off track below. The many
    // decimals of the gap matter: the fight's severity has to come out equal to the excursion's,
    // or the row would no longer test a tie.
    exactGap(s, 30, 30, 0.3166666666666667);
    s.At(30, [](Frame& f) { f.PlayerTrackSurface = telemetry::kSurfaceOffTrack; });
    return s.Build();
  };
  // A gain of one place (0.83) and, on the next frame but at the same
  // session time, a close fight of 0.83: the gain comes first in frame order.
  auto gainThenFight = [&] {
    testdata::Scenario s(10);
    s.Laps({100}).Position(0, 4).Position(30, 3);
    // The window from 30.05 to 30.15 holds one frame at 10 Hz, that of 30.1 s. Its time is then
    // set back to 30, so the fight shares both time and severity with the gain on the frame before
    // it and only the frame order separates them.
    exactGap(s, 30.05, 30.15, 0.10000000000000006);
    s.Edit(30.05, 30.15, [](Frame& f) { f.SessionTimeS = 30; });
    return s.Build();
  };
  struct Row {
    const char* name;
    SessionTelemetry t;
    int playerIdx;
  };
  // The generated races give many candidates of varied strength, and the last two rows are built
  // so that a tie decides. One race is also analysed with car 3 as the focal car, so an index of 0
  // built into either path would show.
  const Row rows[] = {
      {"a close pair of cars", race(5, 2, 15), 0},
      {"a crowded field", race(4, 20, 13), 0},
      {"a crowded field seen from another car", race(4, 20, 13), 3},
      {"shared session times", coarseTimes(race(4, 20, 13)), 0},
      {"a close fight tied with a mistake", fightAndExcursion(), 0},
      {"a gain tied with a close fight", gainThenFight(), 0},
  };
  // Packs the telemetry fields into a tuple so that one comparison covers them all, and an absent
  // optional differs from a present zero. A field added to MomentTelemetry must be added here too,
  // or a difference in it goes unnoticed.
  auto telemetryOf = [](const momentCandidate& c) {
    const story::MomentTelemetry& m = c.telemetry;
    return std::tuple(m.speed_kph, m.brake_pct, m.throttle_pct, m.steering_deg, m.yaw_rate_rad_s, m.min_gap_m,
                      m.gap_s, m.delta_s, m.incident_delta, m.position_before, m.position_after);
  };
  int closeFightsChosen = 0;
  for (const Row& r : rows) {
    const std::vector<lapSummary> laps = internal::summarizeLaps(r.t);
    const double median = internal::computeMedianLapTime(laps);
    std::vector<momentCandidate> all;
    // The order of the detectors in this list is part of the expected result. Candidates that tie
    // in severity and time keep their order in the pool, so moving a detector here would change
    // which of them is wanted.
    for (auto& cs : {internal::detectBestLapAndPurpleSectors(r.t, laps, median),
                     internal::detectOvertakesAndBattles(r.t, r.playerIdx), internal::detectIncidentsAndMistakes(r.t),
                     internal::detectSavesOfRace(r.t, r.playerIdx, r.t.HasPedalChannels),
                     internal::detectStrategyPivots(r.t, laps, median, r.playerIdx)}) {
      all.insert(all.end(), cs.begin(), cs.end());
    }
    // A budget of 1 makes a tie for first place visible at once, while 8 and 10 are the default
    // and the largest budget that Analyze uses, so the fill pass is covered too.
    for (int budget : {1, 3, 8, 10}) {
      SCOPED_TRACE(fmt::format("{}, budget {}", r.name, budget));
      const auto want = internal::selectTopMoments(all, r.t.Frames, budget);
      const auto got = internal::selectMoments(r.t, laps, median, r.playerIdx, budget);
      // The sizes must match before the loop runs, since it indexes `want` with positions taken
      // from `got`.
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(want[i].titleTemplate);
        EXPECT_EQ(got[i].kind, want[i].kind);
        EXPECT_EQ(got[i].frameIdx, want[i].frameIdx);
        EXPECT_EQ(got[i].lap, want[i].lap);
        // Times, distances and severities are compared exactly. Both ways must do the same
        // arithmetic, so even a difference in the last bit counts as a failure.
        EXPECT_EQ(got[i].sessionTimeS, want[i].sessionTimeS);
        EXPECT_EQ(got[i].distPct, want[i].distPct);
        EXPECT_EQ(got[i].severity, want[i].severity);
        EXPECT_EQ(got[i].titleTemplate, want[i].titleTemplate);
        EXPECT_EQ(got[i].breakdownTmpl, want[i].breakdownTmpl);
        EXPECT_EQ(got[i].rivalCarIdx, want[i].rivalCarIdx);
        EXPECT_EQ(telemetryOf(got[i]), telemetryOf(want[i]));
        if (got[i].titleTemplate.starts_with("Close fight")) ++closeFightsChosen;
      }
    }
  }
  // The rows are of use only if close fights are among the chosen.
  EXPECT_GT(closeFightsChosen, 4);
}

// ---- Archetype, texts, slug -------------------------------------------------

TEST(ClassifyArchetype, FirstMatchingRuleWins) {
  // Time and severity are the same for all, because the archetype rests on which kinds were
  // selected and how many there are.
  auto kinds = [](std::initializer_list<const char*> ks) {
    std::vector<momentCandidate> out;
    for (const char* k : ks) out.push_back(cand(k, 0, 0.5));
    return out;
  };
  // The unclean laps take 130 s, far from the 100 s median of these rows, so counting them by
  // mistake would lower the share of steady laps.
  auto laps = [](std::initializer_list<double> cleanTimes, int unclean) {
    std::vector<lapSummary> out;
    for (double t : cleanTimes) out.push_back(lapSummary{.timeS = t, .clean = true});
    for (int i = 0; i < unclean; ++i) out.push_back(lapSummary{.timeS = 130, .clean = false});
    return out;
  };
  struct Row {
    const char* name;
    int start, finish;
    std::vector<momentCandidate> sel;
    std::vector<lapSummary> laps;
    double median;
    const char* want;
  };
  // The rules are tried in order and the rows sit on their edges. Gaining four places with two
  // overtakes and a save makes a brawler; without the save it is a charger; with three places both
  // fail and the save decides. Of the laps 100, 100.25, 99.75 and 101 three are steady, which is
  // enough, while two of four is not. A median of 0 means there is no pace to be steady against.
  const Row rows[] = {
      {"brawler", 10, 5, kinds({"overtake", "overtake", "save_of_race"}), {}, 0, "Late-Braking Brawler"},
      {"brawler at exactly four places", 9, 5, kinds({"overtake", "overtake", "save_of_race", "incident"}), {}, 0,
       "Late-Braking Brawler"},
      {"charger", 9, 5, kinds({"overtake", "overtake"}), {}, 0, "Comeback Charger"},
      {"three places is no comeback", 8, 5, kinds({"overtake", "overtake", "save_of_race"}), {}, 0, "Lap-1 Survivor"},
      {"a save with an incident is no survivor", 5, 5, kinds({"save_of_race", "incident"}), {}, 0, "Apex Specialist"},
      {"metronome at three in four steady laps", 5, 5, kinds({"overtake"}), laps({100, 100.25, 99.75, 101}, 0), 100,
       "Clean-Air Metronome"},
      {"half steady laps is no metronome", 5, 5, kinds({"overtake"}), laps({100, 100.25, 99, 101}, 0), 100,
       "Opportunistic Hunter"},
      {"metronome needs three clean laps", 5, 5, kinds({}), laps({100, 100}, 3), 100, "Apex Specialist"},
      {"metronome needs a median", 5, 5, kinds({}), laps({100, 100, 100}, 0), 0, "Apex Specialist"},
      {"unclean laps do not dilute the share", 5, 5, kinds({}), laps({100, 100, 100}, 5), 100,
       "Clean-Air Metronome"},
      {"pieces of laps at the ends of the recording do not dilute it either", 5, 5, kinds({}),
       [&] {
         // The pieces are clean but take 45 and 27 s. If they counted, the share of steady laps
         // would fall from three of three to three of five.
         std::vector<lapSummary> l = laps({100, 100, 100}, 0);
         l.insert(l.begin(), lapSummary{.timeS = 45, .clean = true, .fragment = true});
         l.push_back(lapSummary{.timeS = 27, .clean = true, .fragment = true});
         return l;
       }(),
       100, "Clean-Air Metronome"},
      {"hunter", 6, 6, kinds({"overtake"}), {}, 0, "Opportunistic Hunter"},
      // A driver who finished behind the starting place was neither steady
      // in clean air nor a hunter; the label must not say otherwise.
      {"one place lost is no hunt", 5, 6, kinds({"overtake"}), {}, 0, "Apex Specialist"},
      {"steady laps while losing places are no metronome", 15, 24, kinds({}), laps({100, 100, 100}, 0), 100,
       "Apex Specialist"},
      {"steady laps holding the place are one", 15, 15, kinds({}), laps({100, 100, 100}, 0), 100,
       "Clean-Air Metronome"},
      {"a survivor may lose places", 5, 8, kinds({"save_of_race"}), {}, 0, "Lap-1 Survivor"},
      {"otherwise", 1, 1, kinds({"battle", "best_lap"}), {}, 0, "Apex Specialist"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(internal::classifyArchetype(r.start, r.finish, r.sel, r.laps, r.median), r.want);
  }
}

TEST(RenderTokenTemplate, ReplacesOnlyTheRivalPlaceholder) {
  struct Row {
    const char* name;
    const char* tmpl;
    const char* token;
    const char* want;
  };
  // Every {{RIVAL}} is replaced and {{SELF}} is left alone. An inserted {{RIVAL_1}} does not
  // contain the text {{RIVAL}}, so the result cannot be matched again. An empty token means the
  // car has no identity in the story, and the sentence then reads "another car".
  const Row rows[] = {
      {"token", "Passed {{RIVAL}} for P3", "{{RIVAL_1}}", "Passed {{RIVAL_1}} for P3"},
      {"no token", "Passed {{RIVAL}} for P3", "", "Passed another car for P3"},
      {"every occurrence, self kept", "{{SELF}} vs {{RIVAL}}, {{RIVAL}} again", "{{RIVAL_2}}",
       "{{SELF}} vs {{RIVAL_2}}, {{RIVAL_2}} again"},
      {"no placeholder", "{{SELF}} alone", "{{RIVAL_1}}", "{{SELF}} alone"},
      {"empty", "", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(internal::renderTokenTemplate(r.tmpl, r.token), r.want);
  }
}

TEST(SlugShort, LowerCaseDashesAndTwentyBytes) {
  struct Row {
    const char* in;
    const char* want;
  };
  // Each run of characters that are not letters or digits becomes one dash, dashes at the ends go,
  // and the rest is cut at 20 bytes: "watkins-glen-interna" is exactly 20 long. The two bytes of
  // the u with diaeresis also give a single dash. If nothing is left, the slug is "session", so a
  // story ID never ends in an empty part.
  const Row rows[] = {
      {"  Watkins Glen International - Boot  ", "watkins-glen-interna"},
      {"Red Bull Ring", "red-bull-ring"},
      {"!!! ...", "session"},
      {"", "session"},
      {"--Monza--", "monza"},
      {"N\xc3\xbc" "rburgring GP", "n-rburgring-gp"},
      {"abcdefghijklmnopqrs-tuv", "abcdefghijklmnopqrs"},  // cut at a dash, then trimmed
      {"12 Hours of Sebring", "12-hours-of-sebring"},
      {"\xc4\xb0stanbul Park", "istanbul-park"},  // U+0130 lower-cases to ASCII i
      {"Zone \xe2\x84\xaa", "zone-k"},          // so does the Kelvin sign to k
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(internal::slugShort(r.in), r.want);
  }
}

// ---- Path windows -----------------------------------------------------------

story::TrackSpline squareSpline() {
  // A square with sides of 100 and one corner raised to 2 in the second coordinate, so a sampled
  // point shows in each of its three coordinates where it lies. The quantized step of 0.5 is the
  // grid that path positions are checked against.
  story::TrackSpline s;
  s.step_meters = 8;
  s.quantized_step_m = 0.5;
  s.points = std::vector<story::Point3>{{0, 0, 0}, {100, 0, 0}, {100, 2, 100}, {0, 0, 100}};
  return s;
}

// A value is on the grid when its quotient by the step is within 1e-6 of a whole number. With a
// step of 0.5, 12.5 gives 25 and passes, while 12.6 gives 25.2 and fails.
bool onGrid(const story::Point3& p, double step) {
  for (double v : p) {
    const double r = v / step;
    if (std::abs(r - std::round(r)) > 1e-6) return false;
  }
  return true;
}

TEST(PathWindow, WindowEdgesAndThinning) {
  struct Row {
    const char* name;
    int frames;
    double rate;  // frames per second
    int centre;
    std::size_t wantFrames;
    double wantFirstT;
    double wantLastT;
  };
  // The window reaches 3 s to either side and stops at the ends of the recording. At 4 Hz around
  // frame 4 it holds frames 0 to 16, so 17 frames from -1 to 3 s. At 60 Hz around frame 360 it
  // holds 361 frames, and every fifteenth leaves 25 with both edges kept. With 30 frames every
  // second one is used, so the last is frame 28, at 2.8 s.
  const Row rows[] = {
      {"moment one second in", 41, 4, 4, 17, -1, 3},
      {"thirty window frames use every second one", 30, 10, 0, 15, 0, 2.8},
      {"full window at 60 Hz", 721, 60, 360, 25, -3, 3},
      {"single frame", 1, 1, 0, 1, 0, 0},
  };
  const story::TrackSpline spline = squareSpline();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SessionTelemetry t;
    for (int i = 0; i < r.frames; ++i) t.AddFrame(frameAt(i / r.rate, 1, i / 1000.0), {});
    // A car index of -1 and an empty token mean that there is no rival, so every frame holds one
    // position, that of {{SELF}}.
    const story::PathWindow w = internal::buildPathWindow(t, r.centre, -1, "", spline);
    ASSERT_TRUE(w.frames.has_value());
    ASSERT_EQ(w.frames->size(), r.wantFrames);
    EXPECT_DOUBLE_EQ(w.frames->front().t, r.wantFirstT);
    EXPECT_DOUBLE_EQ(w.frames->back().t, r.wantLastT);
    EXPECT_EQ(*w.cars, std::vector<std::string>{"{{SELF}}"});
    for (const story::PathFrame& pf : *w.frames) {
      ASSERT_TRUE(pf.pos.has_value());
      EXPECT_EQ(pf.pos->size(), 1u);
    }
  }
}

TEST(PathWindow, FramesOutOfTimeOrderAreFoundWherever) {
  SessionTelemetry t;
  // The centre is frame 1, at 1 s, so the window covers -2 to 4 s. The frames at 10, 11 and 12 s
  // and the NaN one drop out, yet those at 1.5 and 3.5 s behind them are still found. A search
  // that stopped at the first time beyond the window would miss them.
  for (double time : {0.0, 1.0, 2.0, 10.0, 11.0, 1.5, 12.0, kNaN, 3.5}) t.AddFrame(frameAt(time, 1, 0.1), {});
  const story::PathWindow w = internal::buildPathWindow(t, 1, -1, "", squareSpline());
  std::vector<double> ts;
  for (const story::PathFrame& pf : *w.frames) ts.push_back(pf.t);
  // The points keep the order of the recording and are not sorted by time, hence 0.5 after 1.
  EXPECT_EQ(ts, (std::vector<double>{-1, 0, 1, 0.5, 2.5}));
  EXPECT_FALSE(internal::framesInTimeOrder(t.Frames));

  // A centre whose own time is unusable is drawn alone.
  const story::PathWindow alone = internal::buildPathWindow(t, 7, -1, "", squareSpline());
  ASSERT_EQ(alone.frames->size(), 1u);
}

TEST(PathWindow, RivalPositionsSubstitutesAndChannels) {
  const story::TrackSpline spline = squareSpline();
  SessionTelemetry t;
  for (int i = 0; i < 5; ++i) {
    // Five frames one second apart, all within 3 s of the centre, so none is thinned out. Frame 3
    // lacks the pedal channels and frame 2 lacks the rival, which puts each gap in a frame of its
    // own.
    Frame f = frameAt(10 + i, 2, 0.1 + i * 0.1);
    f.SpeedMPS = 30;
    if (i != 3) {
      f.Brake = 0.25;
      f.Throttle = 0.5;
    }
    std::vector<CarSample> cars = {car(0, f.LapDistPct, 1)};
    if (i != 2) cars.push_back(car(7, f.LapDistPct + 0.05, 1.2));  // absent in frame 2
    t.AddFrame(f, cars);
  }

  const story::PathWindow w = internal::buildPathWindow(t, 2, 7, "{{RIVAL_1}}", spline);
  EXPECT_EQ(*w.cars, (std::vector<std::string>{"{{SELF}}", "{{RIVAL_1}}"}));
  ASSERT_EQ(w.frames->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const story::PathFrame& pf = (*w.frames)[i];
    const double pct = t.Frames[i].LapDistPct;
    // Times are relative to the centre, frame 2, and run from -2 to 2.
    EXPECT_DOUBLE_EQ(pf.t, static_cast<double>(i) - 2);
    EXPECT_DOUBLE_EQ(pf.speed_kph, 108);
    // The expected position comes from the same spline sampler, so this checks that the focal car
    // is drawn at its own lap fraction, exactly.
    EXPECT_EQ(pf.pos->at("{{SELF}}"), telemetry::SampleSpline(spline, pct));
    const story::Point3 rival = pf.pos->at("{{RIVAL_1}}");
    EXPECT_TRUE(onGrid(rival, 0.5));
    // Frame 2 has no sample of car 7, so its position is a substitute: the focal car's place moved
    // on by 0.004 of a lap, shifted by 2 and 1.5 in the first and third coordinates and then
    // quantized. The shift comes before the quantizing, which keeps the substitute on the grid
    // like a sampled point.
    if (i == 2) {
      story::Point3 want = telemetry::SampleSpline(spline, pct + 0.004);
      want[0] += 2;
      want[2] += 1.5;
      EXPECT_EQ(rival, telemetry::QuantizePoint(want, 0.5));
    } else {
      EXPECT_EQ(rival, telemetry::SampleSpline(spline, pct + 0.05));
    }
    // A channel missing in the frame must stay missing in the path. Filling in 0 would claim that
    // the driver had released the pedal.
    EXPECT_EQ(pf.brake_pct.has_value(), i != 3);
    EXPECT_EQ(pf.throttle_pct.has_value(), i != 3);
    if (i != 3) {
      EXPECT_EQ(*pf.brake_pct, 25.0);
      EXPECT_EQ(*pf.throttle_pct, 50.0);
    }
  }

  // A token without a car index draws only the focal car but lists both.
  const story::PathWindow noIdx = internal::buildPathWindow(t, 2, -1, "{{RIVAL_1}}", spline);
  EXPECT_EQ(noIdx.cars->size(), 2u);
  for (const story::PathFrame& pf : *noIdx.frames) EXPECT_EQ(pf.pos->size(), 1u);
  // A car index without a token (an untokenized car) draws only the focal car.
  const story::PathWindow noToken = internal::buildPathWindow(t, 2, 7, "", spline);
  EXPECT_EQ(noToken.cars->size(), 1u);
  for (const story::PathFrame& pf : *noToken.frames) EXPECT_EQ(pf.pos->size(), 1u);
}

// ---- Tension ----------------------------------------------------------------

TEST(TensionSeries, ScoreTermsPositionDeltaAndPlace) {
  using testdata::Scenario;
  // Five laps of 100 s at 10 Hz, numbered 2 to 6 (lap k from 0 spans
  // [100 k, 100 k + 100) s), the focal car in P5 with yaw rate 0.1 rad/s
  // everywhere; a row changes one lap and reads its tension. Every other lap
  // stays quiet at 0.25.
  auto rivalAt = [](int car, double gap, double from, double to, int pos, int surface = 3) {
    // The returned function captures by value because it runs after rivalAt has returned, when
    // references to the parameters would dangle. A negative gap puts the car behind the focal car
    // and a positive one ahead. The race position is set as well, since a close car counts or not
    // depending on its place.
    return [=](Scenario& s) {
      s.Rival(car, gap, from, to);
      s.EditCar(car, from, to, [=](CarSample& c) {
        c.Position = pos;
        c.TrackSurface = surface;
      });
    };
  };
  auto yawAt = [](double from, double to, double yaw) {
    // Replaces the yaw rate between two times. These are session times, so the same place on
    // another lap is a whole 100 s further on.
    return [=](Scenario& s) { s.Edit(from, to, [=](Frame& f) { f.YawRateRadS = yaw; }); };
  };
  struct Row {
    const char* name;
    // A std::function holds both plain lambdas and the closures made by rivalAt and yawAt, so a
    // row can use either or combine them.
    std::function<void(Scenario&)> setup;
    int lapIdx;
    double want;
  };
  // Each want is 0.25 plus the terms of the lap: 0.55 for an event such as an incident or a place
  // won on track, 0.30 for a pit lap, 0.28 for lap 1, 0.25 for an unusual yaw rate and 0.18 for a
  // car racing 0.5 s away. In the last row 0.25, 0.28 and 0.55 already make 1.08, so the cap of 1
  // applies.
  const Row rows[] = {
      {"quiet lap", [](Scenario&) {}, 2, 0.25},
      {"an incident", [](Scenario& s) { s.Edit(250, 1e9, [](Frame& f) { f.PlayerCarMyIncidentCount = 1; }); }, 2,
       0.8},
      {"an off-track excursion", [](Scenario& s) { s.Edit(250, 251, [](Frame& f) { f.PlayerTrackSurface = 1; }); },
       2, 0.8},
      {"a place gained on track", [](Scenario& s) { s.Position(250, 4); }, 2, 0.8},
      {"a place lost on track", [](Scenario& s) { s.Position(250, 6); }, 2, 0.8},
      {"a place gained on a car in its pit stall is no event",
       [&](Scenario& s) {
         // The focal car takes P4 at 250 s while car 3, which had been in the pit lane, drops from
         // P4 to P5. The place was not won on the track, so the lap stays at 0.25.
         s.Position(250, 4);
         rivalAt(3, 1.5, 240, 249.9, 4, 2)(s);
         rivalAt(3, 1.5, 250, 260, 5, 1)(s);
       },
       2, 0.25},
      {"places changed in the focal car's own pit stop are none either",
       [](Scenario& s) { s.Position(250, 9).Edit(245, 255, [](Frame& f) { f.OnPitRoad = true; }); }, 2, 0.55},
      {"a car racing 0.5 s behind", rivalAt(3, -0.5, 250, 251, 6), 2, 0.43},
      {"a car racing 0.8 s ahead adds nothing", rivalAt(3, 0.8, 250, 251, 4), 2, 0.25},
      {"a car 0.5 s away two places back is not racing the focal car", rivalAt(3, -0.5, 250, 251, 7), 2, 0.25},
      {"nor is a car a lap down beside it",
       [&](Scenario& s) {
         rivalAt(3, -0.5, 250, 251, 6)(s);
         s.EditCar(3, 250, 251, [](CarSample& c) { c.Lap -= 1; });
       },
       2, 0.25},
      {"nor a car in the pit lane", rivalAt(3, -0.5, 250, 251, 6, 2), 2, 0.25},
      {"a place with unknown positions still counts a close car", rivalAt(3, -0.5, 250, 251, 0), 2, 0.43},
      {"a yaw rate 0.41 rad/s above what the place gives on other laps", yawAt(250, 250.5, 0.51), 2, 0.5},
      {"0.39 rad/s above is not unusual", yawAt(250, 250.5, 0.49), 2, 0.25},
      {"a corner taken at 1 rad/s on every lap is usual",
       [&](Scenario& s) {
         // Every lap has the high yaw rate at the same place, 50 to 52 s after its start. The rate
         // is judged against what that place gives on the other laps, so 1 rad/s is usual here,
         // while 0.51 on a single lap against 0.1 elsewhere is not.
         for (int k = 0; k < 5; ++k) yawAt(100 * k + 50, 100 * k + 52, 1.0)(s);
       },
       2, 0.25},
      {"the start", [](Scenario& s) { s.FirstLap(1); }, 0, 0.53},
      {"a quiet pit lap", [](Scenario& s) { s.Edit(250, 260, [](Frame& f) { f.OnPitRoad = true; }); }, 2, 0.55},
      {"a lap 1 with a racing car 0.3 s away and an incident: capped at 1",
       [&](Scenario& s) {
         s.FirstLap(1);
         rivalAt(3, 0.3, 50, 51, 4)(s);
         s.Edit(60, 1e9, [](Frame& f) { f.PlayerCarMyIncidentCount = 2; });
       },
       0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Scenario s(10);
    // Laps start at number 2 so that the extra tension of lap 1 stays out of the rows; a row that
    // wants it calls FirstLap(1) afterwards.
    s.Pedals().FirstLap(2).Laps({100, 100, 100, 100, 100}).Position(0, 5);
    r.setup(s);
    const SessionTelemetry t = s.Build();
    const auto laps = internal::summarizeLaps(t);
    // The median is 99.9 and not 100: at 10 Hz a lap of 100 s has 1000 frames, and its time from
    // first to last frame is 99.9 s. No lap is therefore slower or faster than race pace.
    const auto got = internal::buildTensionSeries(t, laps, 99.9, 0);
    ASSERT_EQ(got.size(), 5u);
    // Every lap is checked, not just the changed one. An incident count or position set at 250 s
    // stays in place to the end, so the quiet later laps show that a change raises the tension and
    // a value that merely persists does not.
    for (std::size_t k = 0; k < got.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "lap index " << k);
      EXPECT_DOUBLE_EQ(got[k].tension, static_cast<int>(k) == r.lapIdx ? r.want : k == 0 && r.lapIdx == 0 ? r.want : 0.25);
    }
  }

  // Yaw rates cannot be judged unusual with fewer than three laps through a place.
  {
    Scenario s(10);
    s.Pedals().FirstLap(2).Laps({100, 100}).Position(0, 5);
    yawAt(50, 50.5, 1.5)(s);
    const SessionTelemetry t = s.Build();
    const auto got = internal::buildTensionSeries(t, internal::summarizeLaps(t), 99.9, 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_DOUBLE_EQ(got[0].tension, 0.25);
  }

  // Position, delta, incident flag, time and place of each point.
  {
    Scenario s(10);
    // The laps span 0 to 100, 100 to 201.334 and 201.334 to 321.334 s. Both the move to P5 at 150
    // s and the incident at 160 s fall into the second, so the third must report P5 but no
    // incident.
    s.FirstLap(2).Laps({100, 101.334, 120}).Position(0, 7).Position(150, 5);
    s.Edit(160, 1e9, [](Frame& f) { f.PlayerCarMyIncidentCount = 4; });
    const SessionTelemetry t = s.Build();
    const auto laps = internal::summarizeLaps(t);
    // A median of 0 means race pace is unknown. The delta must then be 0; subtracting would report
    // the whole lap time as a loss.
    for (double median : {100.0, 0.0}) {
      SCOPED_TRACE(testing::Message() << "median " << median);
      const auto got = internal::buildTensionSeries(t, laps, median, 0);
      ASSERT_EQ(got.size(), 3u);
      for (std::size_t k = 0; k < 3; ++k) {
        const internal::lapSummary& l = laps[k];
        EXPECT_EQ(got[k].lap, l.lap);
        EXPECT_EQ(got[k].position, k == 0 ? 7 : 5);
        EXPECT_EQ(got[k].incident, k == 1);
        // Time and place of a point come from the frame half-way between the lap's first and last
        // index, rounded down. A bad value in that one frame therefore reaches the story, which
        // the Failures test makes use of.
        const Frame& mid = t.Frames[static_cast<std::size_t>(l.startIdx + l.endIdx) / 2];
        EXPECT_DOUBLE_EQ(got[k].session_time_s, internal::round2(mid.SessionTimeS));
        EXPECT_DOUBLE_EQ(got[k].dist_pct, internal::round3(mid.LapDistPct));
        // The last lap is cut by the end of the recording? No: it ends at the line.
        EXPECT_DOUBLE_EQ(got[k].delta_s, median > 0 ? internal::round2(l.timeS - median) : 0);
      }
    }
  }
  EXPECT_TRUE(internal::buildTensionSeries(SessionTelemetry{}, {}, 100, 0).empty());
}

// ---- Demo session -----------------------------------------------------------

TEST(WatkinsGlenDemo, ScriptedSession) {
  const SessionTelemetry t = BuildWatkinsGlenDemo();
  EXPECT_EQ(t.SourceKind, "ktb");
  EXPECT_EQ(t.TrackName, "Watkins Glen International - Boot");
  EXPECT_EQ(t.SessionType, "Race");
  EXPECT_EQ(t.SubsessionID, 74192011);
  EXPECT_EQ(t.TickRate, 10);
  EXPECT_EQ(t.StartTime.unix_seconds, 1797775200);  // 2026-12-20T14:00:00Z
  ASSERT_EQ(t.Drivers.size(), 6u);
  ASSERT_EQ(t.Sectors.size(), 3u);
  EXPECT_EQ(t.Sectors[1].Name, "S2 \u00b7 Inner Loop & Boot");
  for (const DriverInfo& d : t.Drivers) {
    EXPECT_EQ(d.CarClass, "GT3");
    EXPECT_FALSE(d.IsPaceCar);
    EXPECT_GT(d.MemberID, 0);
    EXPECT_FALSE(d.DriverName.empty());
    // Car 0 is the focal driver and the only one flagged so, hence the samples of car 0 are used
    // as the focal car's further down.
    EXPECT_EQ(d.IsSelf, d.CarIdx == 0);
  }

  // Ten frames a second, laps 1 to 22 in order, the lap fraction rising
  // through each lap; every zone of every lap holds dozens of frames.
  ASSERT_GT(t.Frames.size(), 20000u);
  // There are 23 slots so that lap numbers 1 to 22 can index directly, with slot 0 left empty.
  // Each lap is split into 20 zones of 5 percent.
  std::vector<std::array<int, 20>> zoneFrames(23);
  std::vector<int> positions;
  std::vector<int> positionLaps;
  std::set<int> pitLaps;
  std::set<int> offTrackLaps;
  std::vector<std::pair<int, int>> incidents;  // (lap, count) when the count changes
  int lastInc = 0;
  for (std::size_t i = 0; i < t.Frames.size(); ++i) {
    const Frame& f = t.Frames[i];
    SCOPED_TRACE(testing::Message() << "frame " << i);
    EXPECT_NEAR(f.SessionTimeS, i / 10.0, 1e-4);
    // These two are assertions because the values index zoneFrames below: a lap above 22 or a
    // fraction of 1 would read past the end.
    ASSERT_TRUE(f.Lap >= 1 && f.Lap <= 22);
    ASSERT_TRUE(f.LapDistPct >= 0 && f.LapDistPct < 1);
    if (i > 0) {
      const Frame& p = t.Frames[i - 1];
      // Within a lap the fraction must strictly rise, and at the line the lap number goes up by
      // exactly one while the fraction falls. A repeated frame or a skipped lap fails either way.
      EXPECT_TRUE(f.Lap == p.Lap ? f.LapDistPct > p.LapDistPct : f.Lap == p.Lap + 1 && f.LapDistPct < p.LapDistPct);
      // No jumps: the car brakes and accelerates within what a car can,
      // except where the lap-15 contact scrubs speed.
      if (f.PlayerCarMyIncidentCount == p.PlayerCarMyIncidentCount) {
        // At ten frames a second, 2 m/s from one frame to the next is 20 m/s².
        EXPECT_LT(std::abs(f.SpeedMPS - p.SpeedMPS), 2.0);
      }
    }
    ++zoneFrames[static_cast<std::size_t>(f.Lap)][static_cast<std::size_t>(f.LapDistPct * 20)];
    // A position is noted when it differs from the last one noted, so the two lists hold each
    // stretch once, with the lap it began on. That is why lap 1 appears twice: the start in P11
    // and the gain to P9.
    if (positions.empty() || positions.back() != f.PlayerCarPosition) {
      positions.push_back(f.PlayerCarPosition);
      positionLaps.push_back(f.Lap);
    }
    if (f.OnPitRoad) pitLaps.insert(f.Lap);
    if (f.PlayerTrackSurface == telemetry::kSurfaceOffTrack) offTrackLaps.insert(f.Lap);
    if (f.PlayerCarMyIncidentCount != lastInc) incidents.emplace_back(f.Lap, f.PlayerCarMyIncidentCount);
    lastInc = f.PlayerCarMyIncidentCount;
    ASSERT_EQ(f.CarsCount, 5u);
    // Six drivers are listed but five cars are sampled. Car 5 never appears, so the analysis has
    // to cope with a rostered driver who has no data.
    for (const CarSample& c : t.Cars(f)) EXPECT_NE(c.CarIdx, 5);
    EXPECT_TRUE(f.Throttle && f.Brake && f.SteeringWheelAngleRad && f.YawRateRadS);
  }
  EXPECT_EQ(t.Frames.back().Lap, 22);
  for (int lap = 1; lap <= 22; ++lap) {
    for (int z = 0; z < 20; ++z) EXPECT_GE(zoneFrames[static_cast<std::size_t>(lap)][static_cast<std::size_t>(z)], 30);
  }
  // The places: P11 from the start, then gains on laps 1, 4, 14 and 20 and
  // a place lost on lap 8, after the off-track excursion.
  EXPECT_EQ(positions, (std::vector<int>{11, 9, 7, 8, 6, 5}));
  EXPECT_EQ(positionLaps, (std::vector<int>{1, 1, 4, 8, 14, 20}));
  EXPECT_EQ(pitLaps, (std::set<int>{12}));
  EXPECT_EQ(offTrackLaps, (std::set<int>{8}));
  // The pairs hold the running count, not the points added: the contact on lap 15 takes it from 1
  // to 3, so it costs two.
  EXPECT_EQ(incidents, (std::vector<std::pair<int, int>>{{8, 1}, {15, 3}}));

  // The snap save on lap 14: a yaw spike at speed with car 1 off track
  // beside the focal car.
  bool snap = false;
  for (std::size_t i = 0; i < t.Frames.size(); ++i) {
    const Frame& f = t.Frames[i];
    if (f.Lap != 14 || *f.YawRateRadS < 1.15) continue;
    snap = true;
    EXPECT_GE(f.SpeedMPS, 30);
    // Samples are picked by their position in the frame's list, 0 for the focal car and 1 for car
    // 1. Reordering the cars in the demo would make this compare the wrong pair.
    const CarSample& car1 = t.Cars(i)[1];
    EXPECT_EQ(car1.TrackSurface, telemetry::kSurfaceOffTrack);
    EXPECT_LT(std::abs(car1.EstTimeS - t.Cars(i)[0].EstTimeS), 0.65);
  }
  // Without this flag the loop would pass even if no frame on lap 14 reached the yaw rate.
  EXPECT_TRUE(snap);

  // Lap 18 is the fastest and brakes latest into every corner.
  std::map<int, double> lapTimes;
  std::map<int, std::vector<double>> brakePoints;
  for (std::size_t i = 1; i < t.Frames.size(); ++i) {
    const Frame& f = t.Frames[i];
    const Frame& p = t.Frames[i - 1];
    // Stores the time of a lap's last frame when the next lap begins, so these are end times and
    // not durations. Lap 22 has no successor and gets no entry, which leaves it out of the search
    // for the fastest lap.
    if (f.Lap != p.Lap) lapTimes[p.Lap] = p.SessionTimeS;
    // A brake point is the frame where the pedal rises through 0.25. Staying above it adds no
    // second point, and braking on pit road is left out because it belongs to no corner.
    if (*f.Brake >= 0.25 && *p.Brake < 0.25 && !f.OnPitRoad) brakePoints[f.Lap].push_back(f.LapDistPct);
  }
  double prevEnd = 0;
  int fastest = 0;
  double fastestTime = 1e9;
  // The map goes through the laps in ascending order, so each end time minus the one before is
  // that lap's duration. Lap 1 is measured from 0, where the recording starts.
  for (auto& [lap, end] : lapTimes) {
    const double time = end - prevEnd;
    prevEnd = end;
    if (time < fastestTime) {
      fastestTime = time;
      fastest = lap;
    }
  }
  EXPECT_EQ(fastest, 18);
  ASSERT_GE(brakePoints[18].size(), 3u);
  for (int lap : {2, 5, 10, 21}) {
    SCOPED_TRACE(testing::Message() << "lap " << lap);
    ASSERT_GE(brakePoints[lap].size(), 3u);
    // Points of the same rank are compared, one for each of the first three brakings of a lap. A
    // lap with an extra early braking would shift the ranks and compare different corners.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_LT(brakePoints[lap][k], brakePoints[18][k]);
  }
}

TEST(WatkinsGlenDemo, TwoCallsAreIdentical) {
  const SessionTelemetry a = BuildWatkinsGlenDemo();
  const SessionTelemetry b = BuildWatkinsGlenDemo();
  ASSERT_EQ(a.Frames.size(), b.Frames.size());
  ASSERT_EQ(a.CarPool.size(), b.CarPool.size());
  for (std::size_t i = 0; i < a.Frames.size(); ++i) {
    const Frame& x = a.Frames[i];
    const Frame& y = b.Frames[i];
    // The comparison is exact, floating-point fields included, so any source of chance or use of a
    // clock in the demo would show here. CarsBegin and CarsCount tie each frame to its stretch of
    // CarPool, whose samples are compared in the second loop.
    ASSERT_TRUE(x.SessionTimeS == y.SessionTimeS && x.Lap == y.Lap && x.LapDistPct == y.LapDistPct &&
                x.SpeedMPS == y.SpeedMPS && x.Throttle == y.Throttle && x.Brake == y.Brake &&
                x.SteeringWheelAngleRad == y.SteeringWheelAngleRad && x.YawRateRadS == y.YawRateRadS &&
                x.LocalX == y.LocalX && x.LocalY == y.LocalY && x.LocalZ == y.LocalZ &&
                x.PlayerCarMyIncidentCount == y.PlayerCarMyIncidentCount &&
                x.PlayerCarPosition == y.PlayerCarPosition && x.OnPitRoad == y.OnPitRoad &&
                x.PlayerTrackSurface == y.PlayerTrackSurface && x.CarsBegin == y.CarsBegin &&
                x.CarsCount == y.CarsCount)
        << "frame " << i;
  }
  for (std::size_t i = 0; i < a.CarPool.size(); ++i) {
    const CarSample& x = a.CarPool[i];
    const CarSample& y = b.CarPool[i];
    ASSERT_TRUE(x.CarIdx == y.CarIdx && x.Lap == y.Lap && x.LapDistPct == y.LapDistPct && x.Position == y.Position &&
                x.TrackSurface == y.TrackSurface && x.EstTimeS == y.EstTimeS)
        << "car sample " << i;
  }
}

// ---- Whole analyses ---------------------------------------------------------

std::string storyJSON(const story::Story& s) {
  // Failing to write the story is recorded as a test failure, and an empty string is returned so
  // that the caller can go on. Calling this just for the check is enough to prove that a story can
  // be written.
  auto js = story::MarshalStory(s, story::JsonForm::kFile);
  EXPECT_TRUE(js.has_value()) << (js ? "" : js.error().message());
  return js ? *js : std::string();
}

// Every "{{...}}" in a text.
std::vector<std::string> tokensIn(const std::string& text) {
  std::vector<std::string> out;
  // The search goes on two characters after each opening, so "{{SELF}} vs {{RIVAL_1}}" gives both
  // tokens. An opening without a close ends it, as no complete token can follow.
  for (std::size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", at + 2)) {
    const std::size_t end = text.find("}}", at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end + 2 - at));
  }
  return out;
}

// The token rules wherever a token appears: rivals numbered by ascending car
// index, every token in texts and path windows an actor, none left as a bare
// placeholder, moment ids counting up in time order.
void expectStoryConsistent(const story::Story& s, const story::IdentityMap& ids) {
  // An ASSERT in a helper returns from the helper and not from the calling test, so the caller
  // runs on after a failure here. The next line must hold before the optionals are dereferenced
  // below.
  ASSERT_TRUE(story::Validate(s).has_value());
  ASSERT_TRUE(s.actors && s.moments && s.tension && s.corner_autopsies);
  std::set<std::string> actorKeys;
  for (const auto& [k, a] : *s.actors) actorKeys.insert(k);
  std::set<std::string> idKeys;
  for (const auto& [k, a] : ids.ByToken) idKeys.insert(k);
  // The story's actors and the private identity map must name the same tokens. A token missing
  // from one side could not be traced to its driver or would have no actor to show.
  EXPECT_EQ(actorKeys, idKeys);
  EXPECT_EQ(actorKeys.count("{{SELF}}"), 1u);

  // Counts along the car indices and skips the focal car, so the rival numbers must start at 1 and
  // leave no gap. If cars 3 and 9 are rivals, they have to be {{RIVAL_1}} and {{RIVAL_2}}.
  int rival = 0;
  for (const auto& [carIdx, token] : ids.ByCarIdx) {
    if (token == "{{SELF}}") continue;
    ++rival;
    EXPECT_EQ(token, "{{RIVAL_" + std::to_string(rival) + "}}") << "car " << carIdx;
  }

  double lastT = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < s.moments->size(); ++i) {
    const story::Moment& m = (*s.moments)[i];
    SCOPED_TRACE(m.id);
    EXPECT_EQ(m.id, fmt::format("mom_{:02}", i + 1));
    // Equal times are allowed, as two moments may share a session time; only going back is wrong.
    EXPECT_GE(m.session_time_s, lastT);
    lastT = m.session_time_s;
    for (const std::string* text : {&m.title, &m.ai_breakdown}) {
      for (const std::string& tok : tokensIn(*text)) {
        // A bare {{RIVAL}} left in a text is caught here as well, because no actor has that key.
        EXPECT_EQ(actorKeys.count(tok), 1u) << "token " << tok << " in " << *text;
      }
    }
    const auto& cars = *m.path_window.cars;
    ASSERT_FALSE(cars.empty());
    EXPECT_EQ(cars[0], "{{SELF}}");
    for (const std::string& c : cars) EXPECT_EQ(actorKeys.count(c), 1u) << c;
    // A rival named in the window is the one the texts name.
    if (cars.size() == 2) {
      EXPECT_EQ(m.title.find("another car"), std::string::npos);
    }
    for (const story::PathFrame& pf : *m.path_window.frames) {
      for (const auto& [k, p] : *pf.pos) {
        // This direction only: each drawn car must be listed, but a listed car need not be drawn,
        // as a token without a car index is listed and has no positions.
        EXPECT_NE(std::find(cars.begin(), cars.end(), k), cars.end()) << k;
      }
    }
  }
  (void)storyJSON(s);
}

Options demoOptions() {
  Options o;
  // A fixed ID, so the result does not depend on how IDs are derived from the start time and track
  // name; StoryIDFromStartTimeOrClock covers that.
  o.StoryID = "rst_20261220_watkins_gt3_demo";
  o.VideoUIHidden = true;
  return o;
}

TEST(Analyze, DemoSession) {
  const SessionTelemetry t = BuildWatkinsGlenDemo();
  auto r = Analyze(t, demoOptions());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const story::Story& s = r->Story;
  expectStoryConsistent(s, r->Identities);

  EXPECT_EQ(s.story_id, "rst_20261220_watkins_gt3_demo");
  EXPECT_EQ(s.visibility, "private");
  EXPECT_FALSE(s.public_slug.has_value());
  EXPECT_EQ(s.owner_email, t.OwnerEmail);
  EXPECT_TRUE(s.privacy.tokenized_narratives);
  EXPECT_TRUE(s.privacy.video_ui_hidden);
  EXPECT_FALSE(s.privacy.scrubbed_for_public);
  EXPECT_EQ(s.session.track_name, t.TrackName);
  EXPECT_EQ(s.session.car_name, t.CarName);
  EXPECT_EQ(s.session.laps, 22);
  EXPECT_EQ(s.session.start_pos, 11);
  EXPECT_EQ(s.session.finish_pos, 5);
  EXPECT_TRUE(s.session.has_pedal_channels);
  EXPECT_EQ(s.session.subsession_id, 74192011);
  EXPECT_EQ(s.session.session_id, "sess_wg_gt3_20261220");
  EXPECT_EQ(s.session.member_id, t.Drivers[0].MemberID);
  EXPECT_EQ(s.track_spline.step_meters, 8);
  EXPECT_EQ(s.tension->size(), 22u);
  ASSERT_TRUE(s.field_roster.has_value());
  // All six drivers are in the roster, car 5 included, though it has no samples: the roster
  // follows the driver list and not the cars seen.
  EXPECT_EQ(s.field_roster->size(), 6u);
  EXPECT_EQ(s.moments->size(), 8u);

  // The scripted snap save past the off-track car 1 is found and names it.
  bool save = false;
  for (const story::Moment& m : *s.moments) {
    if (m.kind != "save_of_race" || m.lap != 14) continue;
    save = true;
    // The token is looked up and not written out, because its number depends on which other cars
    // the chosen moments name.
    const std::string token = r->Identities.ByCarIdx.at(1);
    EXPECT_NE(m.title.find(token), std::string::npos) << m.title;
    EXPECT_EQ(*m.path_window.cars, (std::vector<std::string>{"{{SELF}}", token}));
  }
  EXPECT_TRUE(save);

  // Every kind of moment the race is scripted for, in time order, and the
  // places they tell of.
  std::vector<std::string> kinds;
  for (const story::Moment& m : *s.moments) kinds.push_back(m.kind + " " + std::to_string(m.lap));
  // The list fixes lap, kind and order together. Changing a detector's severity or the separation
  // rule can swap a moment here without touching the demo itself.
  EXPECT_EQ(kinds, (std::vector<std::string>{"overtake 1", "overtake 4", "mistake 8", "battle 8", "strategy_pivot 12",
                                             "save_of_race 14", "incident 15", "purple_sector 18"}));
  for (const story::Moment& m : *s.moments) {
    SCOPED_TRACE(m.title);
    // Either text would be a missing value written out as if it were known: a gap or delta of 0,
    // or a position of 0, which stands for unknown.
    EXPECT_EQ(m.ai_breakdown.find("0.00s"), std::string::npos);
    EXPECT_EQ(m.ai_breakdown.find("P0"), std::string::npos);
  }

  // The three corners are the three autopsies, each named for the sector it
  // lies in, the best pass the fast lap 18. The best and typical passes
  // differ where the coaching says they do: the typical lap brakes earlier
  // and picks up the throttle later, and its ghost path is slower at the apex.
  ASSERT_EQ(s.corner_autopsies->size(), 3u);
  std::set<std::string> names;
  for (const story::CornerAutopsy& c : *s.corner_autopsies) {
    SCOPED_TRACE(c.corner);
    names.insert(c.corner);
    EXPECT_EQ(c.best_lap, 18);
    EXPECT_NE(c.typical_lap, 18);
    EXPECT_GT(c.avg_loss_per_lap_s, 0.2);
    EXPECT_LT(c.avg_loss_per_lap_s, 1.0);
    EXPECT_GE(c.brake_point_delta_m, 5);
    EXPECT_GE(c.throttle_pickup_delta_s, 0.05);
    EXPECT_NE(c.ai_coaching.find("Braking"), std::string::npos);
    const auto& best = *c.ghost_paths.best;
    const auto& typical = *c.ghost_paths.typical;
    ASSERT_GE(best.size(), 8u);
    ASSERT_GE(typical.size(), 8u);
    // Finds the lowest speed along a ghost path, which is the speed at the apex. It starts from a
    // value above any speed; the size checks before it make sure there are samples.
    auto minSpeed = [](const std::vector<story::GhostSample>& g) {
      double m = 1e9;
      for (const story::GhostSample& x : g) m = std::min(m, x.speed_kph);
      return m;
    };
    EXPECT_GT(minSpeed(best), minSpeed(typical));
    // The first and last point must differ, or the path would not lead through the corner.
    EXPECT_NE(best.front().point, best.back().point);
  }
  EXPECT_EQ(names, (std::set<std::string>{"Sector 1 Zone (10\u201315%)", "Sector 2 Zone (40\u201345%)",
                                          "Sector 3 Zone (65\u201370%)"}));
  // The demo is built and analysed afresh and compared as written JSON, so a difference in any
  // field of the story file counts.
  EXPECT_EQ(storyJSON(s), storyJSON(Analyze(BuildWatkinsGlenDemo(), demoOptions())->Story));
}

TEST(Analyze, StoryIDFromStartTimeOrClock) {
  SessionTelemetry t = BuildWatkinsGlenDemo();
  auto withStart = Analyze(t, Options{});
  ASSERT_TRUE(withStart.has_value()) << withStart.error().message();
  // The date comes from the recording's start time and the rest is the track's slug, cut at 20
  // bytes.
  EXPECT_EQ(withStart->Story.story_id, "rst_20261220_watkins-glen-interna");

  t.StartTime = telemetry::Timestamp{};
  t.TrackName = "";
  auto fromClock = Analyze(t, Options{});
  ASSERT_TRUE(fromClock.has_value());
  const std::string& id = fromClock->Story.story_id;
  // Without a start time the clock supplies both date and time of day, so just the shape can be
  // checked: "rst_" at 0, eight digits from 4, an underscore at 12, six digits from 13 and
  // "_session" at 19. The empty track name gives the fallback slug.
  ASSERT_EQ(id.size(), std::string("rst_20261220_153045_session").size()) << id;
  EXPECT_EQ(id.substr(0, 4), "rst_");
  EXPECT_EQ(id.substr(12, 1), "_");
  EXPECT_EQ(id.substr(19), "_session");
  for (std::size_t i : {4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18}) EXPECT_TRUE(std::isdigit(id[i])) << id;
  EXPECT_EQ(fromClock->Story.session.track_name, "Unknown Circuit");
}

// A track name of white space alone is no name: the story falls back to
// "Unknown Circuit" instead of failing validation for a blank name.
TEST(Analyze, BlankTrackNameFallsBack) {
  struct Row {
    const char* name;
    const char* track;
    const char* want;
  };
  // The third row holds white space outside ASCII, which a check based on isspace for single bytes
  // would miss. The last one shows that the test for blankness does not trim a name that has
  // content.
  const Row rows[] = {
      {"empty", "", "Unknown Circuit"},
      {"ASCII blanks", " \t\r\n ", "Unknown Circuit"},
      {"no-break spaces", "\u00a0\u3000", "Unknown Circuit"},
      {"a name with blanks around it is kept as given", "  Spa ", "  Spa "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SessionTelemetry t = BuildWatkinsGlenDemo();
    t.TrackName = r.track;
    auto got = Analyze(t, Options{});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Story.session.track_name, r.want);
  }
}

TEST(Analyze, MomentBudget) {
  const SessionTelemetry t = BuildWatkinsGlenDemo();
  struct Row {
    int requested;
    std::size_t want;
  };
  // Requests above 10 are cut to 10, while 0 and negative numbers mean the default of 8. The demo
  // has enough separate moments to fill each of these budgets, so the sizes are exact.
  for (const Row& r : {Row{25, 10}, Row{10, 10}, Row{0, 8}, Row{-3, 8}, Row{3, 3}, Row{1, 1}}) {
    SCOPED_TRACE(r.requested);
    Options o;
    o.MaxMoments = r.requested;
    auto got = Analyze(t, o);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Story.moments->size(), r.want);
    expectStoryConsistent(got->Story, got->Identities);
  }
}

TEST(Analyze, Failures) {
  EXPECT_EQ(Analyze(SessionTelemetry{}, Options{}).error().message(), "telemetry contains no frames");
  Options o;
  o.StepMeters = 12;
  EXPECT_EQ(Analyze(BuildWatkinsGlenDemo(), o).error().message(),
            "step_meters 12.00 outside allowed range [5.0, 10.0]");

  // NaN is neither below 5 nor above 10, so a plain range check made of two such tests would
  // accept it. It must be refused by name before it reaches the outline.
  o.StepMeters = kNaN;
  EXPECT_EQ(Analyze(BuildWatkinsGlenDemo(), o).error().message(), "step_meters NaN outside allowed range [5.0, 10.0]");

  // A value no story can hold fails the analysis instead of yielding a story
  // that cannot be written.
  SessionTelemetry t = BuildWatkinsGlenDemo();
  const internal::lapSummary lap3 = internal::summarizeLaps(t)[2];
  // The tension point of a lap takes its time from this very frame, which is how the NaN gets into
  // the story. In another frame of the lap it might never reach an output field.
  t.Frames[static_cast<std::size_t>(lap3.startIdx + lap3.endIdx) / 2].SessionTimeS = kNaN;  // lap 3's middle frame
  auto bad = Analyze(t, Options{});
  ASSERT_FALSE(bad.has_value());
  // Searching with rfind from position 0 can match only at the start, so this checks the prefix
  // and leaves the validator's own wording open.
  EXPECT_EQ(bad.error().message().rfind("detected story failed validation: ", 0), 0u) << bad.error().message();
}

// A short telemetry with an overtake on lap 1: position 5 to 4 with car 9
// 0.1 s away.
SessionTelemetry smallRace(std::vector<DriverInfo> drivers, int playerCarIdx, int rival = 9) {
  SessionTelemetry t;
  t.TrackName = "Test Ring";
  t.PlayerCarIdx = playerCarIdx;
  t.Drivers = std::move(drivers);
  // A negative index means that the player's car is unknown, and the samples then use car 0, the
  // same car that the analysis falls back to.
  const int focal = playerCarIdx >= 0 ? playerCarIdx : 0;
  for (int i = 0; i < 200; ++i) {
    // 200 frames half a second apart make two laps of 100 frames, 50 s each. The position changes
    // at frame 50, at 25 s and half-way round lap 1.
    Frame f = frameAt(i * 0.5, 1 + i / 100, (i % 100) / 100.0);
    f.PlayerCarPosition = i < 50 ? 5 : 4;
    // The rival is 0.1 s away on frame 50 alone and 4 s away on all others. It is therefore the
    // nearest car at the moment of the pass, but there is no lasting fight that could add a
    // battle.
    std::vector<CarSample> cars = {car(focal, f.LapDistPct, 10), car(rival, f.LapDistPct, i == 50 ? 10.1 : 14)};
    t.AddFrame(f, cars);
  }
  return t;
}

DriverInfo driver(int idx, const char* num, const char* name, bool self = false, bool pace = false) {
  DriverInfo d;
  d.CarIdx = idx;
  d.CarNum = num;
  d.CarClass = "GT3";
  d.DriverName = name;
  // Member IDs follow from the car index, so an expected roster entry can be written down
  // directly: car 9 has 1009. An ID of 0 marks a driver that the analysis added.
  d.MemberID = 1000 + idx;
  d.IsSelf = self;
  d.IsPaceCar = pace;
  return d;
}

TEST(Analyze, FocalDriverOverridesAndRoster) {
  struct Row {
    const char* name;
    std::vector<DriverInfo> drivers;
    int playerCarIdx;
    Options opts;
    std::vector<story::RosterEntry> wantRoster;
    std::string wantSelfNum;
    int wantSelfCar;
  };
  auto entry = [](int idx, const char* num, const char* cls, const char* name, std::int64_t member) {
    return story::RosterEntry{idx, num, cls, name, member};
  };
  Options carNum44;
  // The leading # belongs to how users type a number. The rows expect it to be stripped, so "#44"
  // is stored as "44".
  carNum44.CarNum = "#44";
  Options nameAndNum;
  nameAndNum.CarNum = "#44";
  nameAndNum.DriverName = "Me";
  // The focal driver is the first one with the self flag, and failing that the one at the player
  // index. If neither is listed, an override adds a driver at the end with class "GT" and member
  // 0, and an empty list gets car 0 or the player's index with number "1". Without an override a
  // listed field stays as it is, and the focal actor has an empty number.
  const Row rows[] = {
      {"no drivers and no player", {}, -1, {}, {entry(0, "1", "", "", 0)}, "1", 0},
      {"car number override on the focal driver",
       {driver(2, "9", "Ann"), driver(9, "3", "Bo")},
       2,
       carNum44,
       {entry(2, "44", "GT3", "Ann", 1002), entry(9, "3", "GT3", "Bo", 1009)},
       "44",
       2},
      {"no matching driver appends one",
       {driver(9, "3", "Bo")},
       1,
       nameAndNum,
       {entry(9, "3", "GT3", "Bo", 1009), entry(1, "44", "GT", "Me", 0)},
       "44",
       1},
      {"self flag wins over the player index",
       {driver(1, "5", "Cy"), driver(4, "8", "Di", true), driver(9, "3", "Bo")},
       1,
       {},
       {entry(1, "5", "GT3", "Cy", 1001), entry(4, "8", "GT3", "Di", 1004), entry(9, "3", "GT3", "Bo", 1009)},
       "8",
       4},
      {"first of several self flags is the focal driver",
       {driver(1, "5", "Cy", true), driver(4, "8", "Di", true), driver(9, "3", "Bo")},
       4,
       {},
       {entry(1, "5", "GT3", "Cy", 1001), entry(4, "8", "GT3", "Di", 1004), entry(9, "3", "GT3", "Bo", 1009)},
       "5",
       1},
      {"a player index naming no listed driver still has a focal actor",
       {driver(3, "4", "Bo"), driver(5, "6", "Cy")},
       7,
       {},
       {entry(3, "4", "GT3", "Bo", 1003), entry(5, "6", "GT3", "Cy", 1005)},
       "",
       7},
      {"pace cars stay out of the roster",
       {driver(0, "14", "Al"), driver(9, "0", "Safety", false, true)},
       0,
       {},
       {entry(0, "14", "GT3", "Al", 1000)},
       "14",
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The telemetry is const and kept by name, because its driver list is compared with the row's
    // after the analysis: overrides must go into a copy.
    const SessionTelemetry t = smallRace(r.drivers, r.playerCarIdx);
    auto got = Analyze(t, r.opts);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    expectStoryConsistent(got->Story, got->Identities);
    const auto& roster = *got->Story.field_roster;
    ASSERT_EQ(roster.size(), r.wantRoster.size());
    for (std::size_t i = 0; i < roster.size(); ++i) {
      EXPECT_EQ(roster[i].car_idx, r.wantRoster[i].car_idx);
      EXPECT_EQ(roster[i].car_num, r.wantRoster[i].car_num);
      EXPECT_EQ(roster[i].car_class, r.wantRoster[i].car_class);
      EXPECT_EQ(roster[i].driver_name, r.wantRoster[i].driver_name);
      EXPECT_EQ(roster[i].member_id, r.wantRoster[i].member_id);
    }
    EXPECT_EQ(got->Story.actors->at("{{SELF}}").car_num, r.wantSelfNum);
    EXPECT_EQ(got->Identities.ByCarIdx.at(r.wantSelfCar), "{{SELF}}");
    // The telemetry's own driver list is never edited.
    ASSERT_EQ(t.Drivers.size(), r.drivers.size());
    for (std::size_t i = 0; i < t.Drivers.size(); ++i) EXPECT_EQ(t.Drivers[i].CarNum, r.drivers[i].CarNum);
  }
}

// A capture that lists no drivers still gets a public story: the focal
// driver the analysis adds has no name that the leak scan could find in the
// neutral labels.
TEST(Analyze, SessionWithoutDriversHasAPublicStory) {
  // No player, a player at index 0 and one at another index: each must end up with the same
  // neutral label.
  for (int player : {-1, 0, 4}) {
    SCOPED_TRACE(player);
    SessionTelemetry t = smallRace({}, player);
    t.Drivers.clear();
    Options opts;
    opts.VideoUIHidden = true;
    auto got = Analyze(t, opts);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const story::Actor& self = got->Story.actors->at("{{SELF}}");
    EXPECT_EQ(self.label, "Focal Driver (#1)");
    // An empty raw name is what lets the public story pass. A made-up name such as the label
    // itself would be found by the scan in the very text that is meant to be neutral.
    EXPECT_EQ(self.RawName, "");
    auto pub = story::BuildPublicStory(got->Story, story::PublicOptions{});
    ASSERT_TRUE(pub.has_value()) << pub.error().message();
    EXPECT_EQ(pub->actors->at("{{SELF}}").label, "Focal Driver (#1)");
  }
}

TEST(Analyze, RivalTokensAndPaceCars) {
  // Car 9 a rival: it takes the first rival token in title, window and actors.
  {
    auto got = Analyze(smallRace({driver(0, "14", "Al"), driver(9, "3", "Bo")}, 0), Options{});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    expectStoryConsistent(got->Story, got->Identities);
    // Guards against a loop that finds no overtake and so checks nothing.
    bool passed = false;
    for (const story::Moment& m : *got->Story.moments) {
      if (m.kind != "overtake") continue;
      passed = true;
      EXPECT_EQ(m.title, "Passed {{RIVAL_1}} for P4 on Lap 1");
      EXPECT_EQ(*m.path_window.cars, (std::vector<std::string>{"{{SELF}}", "{{RIVAL_1}}"}));
    }
    EXPECT_TRUE(passed);
    EXPECT_EQ(got->Story.actors->count("{{RIVAL_1}}"), 1u);
  }
  // Car 9 a pace car: never a token, so the moment reads "another car".
  {
    auto got = Analyze(smallRace({driver(0, "14", "Al"), driver(9, "0", "Safety", false, true)}, 0), Options{});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    expectStoryConsistent(got->Story, got->Identities);
    bool passed = false;
    for (const story::Moment& m : *got->Story.moments) {
      if (m.kind != "overtake") continue;
      passed = true;
      EXPECT_EQ(m.title, "Passed another car for P4 on Lap 1");
      // Car 9 has samples and is the nearest car, but as a pace car it gets no token, so it is
      // left out of the window's list as well as the title. Listing it would need a name that the
      // story has no actor for.
      EXPECT_EQ(*m.path_window.cars, std::vector<std::string>{"{{SELF}}"});
    }
    EXPECT_TRUE(passed);
    EXPECT_EQ(got->Story.actors->size(), 1u);
  }
}

TEST(Analyze, StartAndFinishPositions) {
  struct Row {
    const char* name;
    std::vector<int> positions;
    int wantStart, wantFinish;
  };
  // A position of 0 means unknown. The start is the first known place and the finish the last, so
  // zeros at either end are passed over, and a session that never knew a place reports 1 for both.
  const Row rows[] = {
      {"none known", {0, 0, 0, 0}, 1, 1},
      {"first and last known", {0, 7, 6, 3, 0}, 7, 3},
      {"one known", {0, 4, 0}, 4, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SessionTelemetry t;
    for (std::size_t i = 0; i < r.positions.size(); ++i) {
      Frame f = frameAt(static_cast<double>(i), 1, i / 10.0);
      f.PlayerCarPosition = r.positions[i];
      t.AddFrame(f, {});
    }
    auto got = Analyze(t, Options{});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Story.session.start_pos, r.wantStart);
    EXPECT_EQ(got->Story.session.finish_pos, r.wantFinish);
  }
}

// A recording that begins and ends part-way round a lap: the two pieces of a
// lap are no lap times, so race pace is that of the whole laps between them.
TEST(Analyze, RecordingCutAtBothEndsKeepsThePiecesOutOfRacePace) {
  SessionTelemetry t;
  t.Drivers = {driver(0, "1", "Uma", true)};
  double time = 0;
  // Adds one frame per second. The fraction runs from fromPct up to but not including toPct, so
  // the next lap can begin exactly on the line. A lap of n frames takes n - 1 s from its first
  // frame to its last, which is why 91 frames make the 90 s lap.
  auto addLap = [&](int lap, int frames, double fromPct, double toPct) {
    for (int j = 0; j < frames; ++j) {
      Frame f = frameAt(time, lap, fromPct + (toPct - fromPct) * j / frames);
      f.PlayerCarPosition = 2;
      t.AddFrame(f, {});
      time += 1;
    }
  };
  addLap(1, 46, 0.5, 1);  // 45 s from half-way round
  addLap(2, 91, 0, 1);    // 90 s
  addLap(3, 92, 0, 1);    // 91 s
  addLap(4, 28, 0, 0.3);  // 27 s, then the recording stops

  const std::vector<lapSummary> laps = internal::summarizeLaps(t);
  ASSERT_EQ(laps.size(), 4u);
  EXPECT_TRUE(laps[0].fragment);
  EXPECT_FALSE(laps[1].fragment);
  EXPECT_FALSE(laps[2].fragment);
  EXPECT_TRUE(laps[3].fragment);
  // The whole laps take 90 and 91 s and give 90.5. With the pieces of 45 and 27 s counted, the
  // median would be (45 + 90) / 2 = 67.5.
  EXPECT_DOUBLE_EQ(internal::computeMedianLapTime(laps), 90.5);

  auto got = Analyze(t, Options{});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const story::Story& s = got->Story;
  // One moment in all: the best lap is lap 2 at 90 s, 0.5 s under the median. If pieces could win,
  // the 27 s one would be the fastest lap.
  ASSERT_EQ(s.moments->size(), 1u);
  const story::Moment& m = s.moments->front();
  EXPECT_EQ(m.kind, "purple_sector");
  EXPECT_EQ(m.title, "Purple pace lap 2 (-0.50s vs median)");
  EXPECT_EQ(m.ai_breakdown,
            "{{SELF}} linked clean exits on Lap 2 to post 90.00s (-0.50s relative to median race pace) with zero "
            "incidents.");
  EXPECT_DOUBLE_EQ(m.severity, 0.73);
  // The pieces have no lap time to set against race pace.
  ASSERT_EQ(s.tension->size(), 4u);
  EXPECT_DOUBLE_EQ((*s.tension)[0].delta_s, 0);
  EXPECT_DOUBLE_EQ((*s.tension)[1].delta_s, -0.5);
  EXPECT_DOUBLE_EQ((*s.tension)[2].delta_s, 0.5);
  EXPECT_DOUBLE_EQ((*s.tension)[3].delta_s, 0);
}

// Sessions that hold little or odd data still give a valid, writable story.
TEST(Analyze, AwkwardSessions) {
  struct Row {
    const char* name;
    std::function<void(SessionTelemetry&)> make;
  };
  // Builds n frames half a second apart, 200 to a lap of 100 s, with the focal car in P3. The edit
  // runs before the car samples are made, so these see the changed frame.
  auto laps = [](SessionTelemetry& t, int n, auto&& carsOf, auto&& edit) {
    for (int i = 0; i < n; ++i) {
      Frame f = frameAt(i * 0.5, 1 + i / 200, (i % 200) / 200.0);
      f.PlayerCarPosition = 3;
      edit(f, i);
      std::vector<CarSample> cars = carsOf(f, i);
      t.AddFrame(f, cars);
    }
  };
  auto noCars = [](const Frame&, int) { return std::vector<CarSample>{}; };
  auto noEdit = [](Frame&, int) {};
  const Row rows[] = {
      {"no completed lap",
       [&](SessionTelemetry& t) {
         // Half a minute within lap 3, from 0.2 to about 0.38 of the lap. The line is never
         // crossed, so there is no full lap to take a pace or an outline from.
         for (int i = 0; i < 60; ++i) t.AddFrame(frameAt(500 + i * 0.5, 3, 0.2 + i * 0.003), {});
       }},
      {"single car",
       [&](SessionTelemetry& t) {
         t.Drivers = {driver(0, "1", "Solo", true)};
         laps(t, 800, [](const Frame& f, int) { return std::vector<CarSample>{car(0, f.LapDistPct, 1)}; }, noEdit);
       }},
      {"no car samples at all",
       [&](SessionTelemetry& t) {
         t.Drivers = {driver(0, "1", "Al", true), driver(1, "2", "Bo")};
         laps(t, 800, noCars, noEdit);
       }},
      {"focal car never in the car samples",
       [&](SessionTelemetry& t) {
         t.Drivers = {driver(0, "1", "Al", true), driver(1, "2", "Bo"), driver(2, "3", "Cy")};
         laps(t, 800,
              [](const Frame& f, int i) {
                // Car 2's fraction goes below 0 at the start of each lap, and the focal car has no
                // sample, so gaps here have to come from lap fractions that may lie outside the
                // usual range.
                return std::vector<CarSample>{car(1, f.LapDistPct + 0.001, 5 + i % 3),
                                              car(2, f.LapDistPct - 0.3, 9)};
              },
              [](Frame& f, int i) { f.PlayerCarPosition = i < 300 ? 3 : 2; });
       }},
      {"all frames in the pit lane",
       [&](SessionTelemetry& t) {
         laps(t, 800, noCars, [](Frame& f, int) {
           f.OnPitRoad = true;
           f.PlayerTrackSurface = telemetry::kSurfacePitLane;
           f.SpeedMPS = 20;
         });
       }},
      {"every frame at the same time",
       [&](SessionTelemetry& t) { laps(t, 50, noCars, [](Frame& f, int) { f.SessionTimeS = 7; }); }},
      {"time running backwards",
       [&](SessionTelemetry& t) { laps(t, 300, noCars, [](Frame& f, int i) { f.SessionTimeS = 1000 - i; }); }},
      {"rival indices unknown to the driver list",
       [&](SessionTelemetry& t) {
         laps(t, 400,
              [](const Frame& f, int i) {
                // The rival 0.1 s away changes with every frame, from car 40 to 44, and none of
                // them is in the driver list. A place is gained every 80 frames, from P5 to P1, so
                // overtakes are found whose rival has no driver entry.
                return std::vector<CarSample>{car(0, f.LapDistPct, 10), car(40 + i % 5, f.LapDistPct, 10.1)};
              },
              [](Frame& f, int i) { f.PlayerCarPosition = 5 - (i / 80); });
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SessionTelemetry t;
    t.PlayerCarIdx = 0;
    r.make(t);
    auto got = Analyze(t, Options{});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    expectStoryConsistent(got->Story, got->Identities);
    // Even a session without a completed lap reports at least one.
    EXPECT_GE(got->Story.session.laps, 1);
  }
}

TEST(Analyze, RealRecordingWithoutARace) {
  LW_NEED_SHARED_FIXTURES();
  const std::string path = testdata::SharedFixture("ktb/short-test-session.ktb");
  auto t = telemetry::ParseKTBFile(path);
  // If the file cannot be read, the test is skipped and not failed, as it is about the analysis
  // and not the reader.
  if (!t) GTEST_SKIP() << "ktb reader not available: " << t.error().message();
  auto got = Analyze(*t, Options{});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  expectStoryConsistent(got->Story, got->Identities);
  EXPECT_EQ(got->Story.session.laps, 1);
  EXPECT_EQ(got->Story.story_id, "rst_20240624_red-bull-ring");
  EXPECT_EQ(got->Story.actors->size(), 1u);
  // Less than a metre of driving is no lap to draw: the outline is the
  // stand-in oval, and the story says so.
  EXPECT_TRUE(got->Story.track_spline.synthetic);
  // The flag is also looked for in the written file, spacing included, because it appears there
  // only when true.
  EXPECT_NE(storyJSON(got->Story).find("\"synthetic\": true"), std::string::npos);
}

TEST(Analyze, AnOutlineFromARealLapIsNoStandIn) {
  // A step of 0 lies outside the allowed range but is accepted and means the default, while 5 and
  // 10 are the ends of the range.
  for (double step : {0.0, 5.0, 10.0}) {
    SCOPED_TRACE(step);
    Options o;
    o.StepMeters = step;
    auto got = Analyze(BuildWatkinsGlenDemo(), o);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_FALSE(got->Story.track_spline.synthetic);
    // Left out of the JSON when false, so such stories keep their form.
    EXPECT_EQ(storyJSON(got->Story).find("synthetic"), std::string::npos);
  }
  // A recording without positions: the oval at every step.
  SessionTelemetry t = BuildWatkinsGlenDemo();
  // Both the coordinates and the flag are cleared, so that the recording agrees with itself: no
  // positions and no claim to have any.
  for (Frame& f : t.Frames) f.LocalX = f.LocalY = f.LocalZ = 0;
  t.HasLocalCoords = false;
  auto got = Analyze(t, Options{});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->Story.track_spline.synthetic);
}

TEST(Analyze, DeterministicOnAGeneratedRace) {
  testdata::RaceParams p;
  p.minutes = 15;
  p.cars = 24;
  p.seed = 7;
  const SessionTelemetry t = testdata::GenerateRace(p);
  Options o;
  o.MaxMoments = 10;
  auto a = Analyze(t, o);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  expectStoryConsistent(a->Story, a->Identities);
  EXPECT_FALSE(a->Story.moments->empty());
  const std::string first = storyJSON(a->Story);

  // Again on an independent copy, and twice side by side.
  const SessionTelemetry copy = testdata::GenerateRace(p);
  std::string second, third;
  // Two analyses run at once, one on the copy and one on the first race, so shared state that one
  // of them changes could show up as a different story. Each thread writes to a string of its own,
  // and these are read only after both joins.
  std::thread th1([&] { second = storyJSON(Analyze(copy, o)->Story); });
  std::thread th2([&] { third = storyJSON(Analyze(t, o)->Story); });
  th1.join();
  th2.join();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, third);
}

}  // namespace
}  // namespace lapwright::detect
