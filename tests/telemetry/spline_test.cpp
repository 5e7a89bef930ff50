/*
 * Checks how recorded car positions become an evenly spaced track outline, and how that outline is
 * sampled again by lap fraction. Several tests fill a SessionTelemetry by hand, pass it to
 * BuildQuantizedTrackSpline with a step in metres, and judge the outline by its extent and its 0.5
 * m grid. Synthetic laps are circles of different radii, so the width of the result tells which
 * lap was picked. Rounding and sampling are tested apart from that, on small inputs with exact
 * results.
 */
#include "telemetry/spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "common/race_gen.h"

namespace lapwright::telemetry {
namespace {

using story::Point3;

// One lap as a circle of radius r around (cx, 0, cz), n frames, in local
// coordinates.
void AddCircleLap(SessionTelemetry& t, int lap, double r, double cx, int n, int incidents_from = 0,
                  int incidents_to = 0, bool pit = false) {
  // The fraction stops at (n - 1) / n, so a lap of 100 frames ends at 0.99 and the circle stays
  // open. Frame 0 lies at x = cx + r, z = 0, the point from which the outline is later measured.
  for (int i = 0; i < n; ++i) {
    const double pct = static_cast<double>(i) / n;
    const double th = pct * 2 * std::numbers::pi;
    Frame f;
    f.Lap = lap;
    f.LapDistPct = pct;
    f.LocalX = cx + r * std::cos(th);
    f.LocalZ = r * std::sin(th);
    f.LocalY = 1;
    // The count changes halfway through the lap; equal values for both halves make a lap without
    // an incident.
    f.PlayerCarMyIncidentCount = i < n / 2 ? incidents_from : incidents_to;
    // With pit set, the last four frames, n - 4 to n - 1, are on pit road.
    f.OnPitRoad = pit && i > n - 5;
    t.AddFrame(f, {});
  }
  t.HasLocalCoords = true;
}

double MaxX(const story::TrackSpline& s) {
  double m = -1e300;
  for (const Point3& p : *s.points) m = std::max(m, p[0]);
  return m;
}

bool OnGrid(const story::TrackSpline& s) {
  for (const Point3& p : *s.points) {
    for (double c : p) {
      // fmod by 0.5 is exact in binary, so no tolerance is needed. The second condition rejects
      // negative zero, whose sign bit is set although it is not below zero.
      if (std::fmod(std::abs(c), 0.5) != 0 || std::signbit(c) != (c < 0)) return false;
    }
  }
  return true;
}

TEST(SplineTest, StepRange) {
  const SessionTelemetry t;
  struct Row {
    double step;
    double want;  // 0: refused
  };
  // Zero selects the default of 8 m, both ends of the range are accepted, and a negative step is
  // refused rather than treated as the default.
  const Row rows[] = {{0, 8}, {5, 5}, {10, 10}, {7.5, 7.5}, {4.999, 0}, {10.001, 0}, {12, 0}, {-8, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    auto s = BuildQuantizedTrackSpline(t, row.step);
    if (row.want == 0) {
      ASSERT_FALSE(s.has_value());
    } else {
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->step_meters, row.want);
      EXPECT_EQ(s->quantized_step_m, 0.5);
    }
  }
  // The message prints two decimals, so the refused 4.999 appears as 5.00.
  EXPECT_EQ(BuildQuantizedTrackSpline(t, 12).error().message(), "step_meters 12.00 outside allowed range [5.0, 10.0]");
  EXPECT_EQ(BuildQuantizedTrackSpline(t, 4.999).error().message(),
            "step_meters 5.00 outside allowed range [5.0, 10.0]");
  // NaN compares false with both bounds, so a check that only looks for values below 5 or above 10
  // would let it through.
  EXPECT_FALSE(BuildQuantizedTrackSpline(t, std::numeric_limits<double>::quiet_NaN()).has_value());
}

TEST(SplineTest, FallsBackToOval) {
  SessionTelemetry standing;  // position channels present but the car never moves
  for (int i = 0; i < 50; ++i) {
    Frame f;
    f.Lap = 1;
    f.LapDistPct = i / 50.0;
    // Fifty frames cover just 0.49 m in all, too little to be a lap.
    f.LocalX = 100 + 0.01 * i;
    standing.AddFrame(f, {});
  }
  standing.HasLocalCoords = true;
  SessionTelemetry zeros = standing;
  for (Frame& f : zeros.Frames) f.LocalX = 0;
  SessionTelemetry huge = standing;  // a broken, astronomically long path
  // The path is 4.9e13 m long; at 8 m a step it would need about 6e12 points, so it has to be
  // turned down before any are allocated.
  for (std::size_t i = 0; i < huge.Frames.size(); ++i) huge.Frames[i].LocalX = i * 1e12;

  const SessionTelemetry cases[] = {SessionTelemetry{}, standing, zeros, huge};
  for (const SessionTelemetry& t : cases) {
    auto s = BuildQuantizedTrackSpline(t, 8);
    ASSERT_TRUE(s.has_value());
    const auto& pts = *s->points;
    // The 64-point oval is about 1.55 km round without its closing segment.
    EXPECT_GE(pts.size(), 185u);
    // 1550 m at 8 m a step is about 194 points, which the two bounds enclose.
    EXPECT_LE(pts.size(), 200u);
    EXPECT_EQ(pts[0], (Point3{0, 0, 0}));
    EXPECT_NEAR(MaxX(*s), 680, 0.5);
    EXPECT_TRUE(OnGrid(*s));
    // The last interval is left out because it holds whatever remains of the path and need not be
    // a full step.
    for (std::size_t i = 1; i + 1 < pts.size(); ++i) {
      const double d = std::hypot(pts[i][0] - pts[i - 1][0], pts[i][1] - pts[i - 1][1], pts[i][2] - pts[i - 1][2]);
      // Rounding shifts each coordinate by up to 0.25 m, and a straight line across a corner is
      // shorter than the path, hence the wide tolerance.
      EXPECT_NEAR(d, 8, 1.2) << i;
    }
  }
}

TEST(SplineTest, ChoosesTheLongestCleanFullLap) {
  struct Row {
    const char* name;
    void (*build)(SessionTelemetry&);
    // Compared with the outline's full width, so it is the diameter: the lap of radius 200 is
    // expected as 400.
    double want_max_x;  // identifies the chosen lap: each lap has its own circle
  };
  const Row rows[] = {
      {"longest clean lap",
       [](SessionTelemetry& t) {
         AddCircleLap(t, 1, 100, 0, 200, 0, 0, /*pit=*/true);  // pit lap, most frames
         AddCircleLap(t, 2, 150, 0, 120);
         AddCircleLap(t, 3, 200, 0, 150);  // clean, most frames among the clean
         AddCircleLap(t, 4, 250, 0, 150);  // equal count does not replace
       },
       400},
      {"incident makes a lap unclean",
       [](SessionTelemetry& t) {
         AddCircleLap(t, 1, 100, 0, 120);
         AddCircleLap(t, 2, 150, 0, 200, 0, 2);
       },
       200},
      {"off track makes a lap unclean",
       [](SessionTelemetry& t) {
         AddCircleLap(t, 1, 100, 0, 120);
         AddCircleLap(t, 2, 150, 0, 200);
         // Index 250 is frame 130 of lap 2, since lap 1 takes the first 120 places.
         t.Frames[250].PlayerTrackSurface = kSurfaceOffTrack;
       },
       200},
      {"no clean lap: widest full lap",
       [](SessionTelemetry& t) {
         AddCircleLap(t, 1, 100, 0, 120, 0, 1);
         AddCircleLap(t, 2, 150, 0, 200, 0, 1);
         // Lap 2 now ends at 198/200 = 0.99 and lap 1 at 119/120 = 0.992. Lap 2 still has more
         // frames, so coverage must decide here, not the count.
         t.Frames.pop_back();  // shrinks lap 2's coverage below lap 1's
       },
       200},
      {"no full lap: widest run",
       [](SessionTelemetry& t) {
         AddCircleLap(t, 1, 100, 0, 100);
         t.Frames.resize(90);  // up to 0.89
         AddCircleLap(t, 2, 150, 0, 100);
         // Lap 2 is left with a width of 0.69 against 0.89 for lap 1.
         t.Frames.erase(t.Frames.begin() + 90, t.Frames.begin() + 120);  // 0.3 to 0.99
       },
       200},
      {"runs of three frames are skipped",
       [](SessionTelemetry& t) {
         AddCircleLap(t, 1, 100, 0, 100);
         t.Frames.resize(80);  // not full
         for (int i = 0; i < 3; ++i) {
           Frame f;
           f.Lap = 2;
           // The three fractions 0, 0.49 and 0.98 cover more than lap 1's 0.79, so this run would
           // win if its frame count did not rule it out.
           f.LapDistPct = i * 0.49;
           f.LocalX = 900 + 300 * i;
           t.AddFrame(f, {});
         }
       },
       200},
      {"a later return to a lap number is its own run",
       [](SessionTelemetry& t) {
         AddCircleLap(t, 1, 100, 0, 100);
         AddCircleLap(t, 2, 150, 0, 100, 0, 1);
         // One frame more than the first run lets this one win with 240. Were both runs of lap 1
         // joined, the outline would start at x = 100 and reach -120, a width of 220.
         AddCircleLap(t, 1, 120, 0, 101);
       },
       240},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionTelemetry t;
    row.build(t);
    auto s = BuildQuantizedTrackSpline(t, 5);
    ASSERT_TRUE(s.has_value());
    // Points start at the lap's first position, so a circle of radius r
    // spans x from -2r to 0.
    double min_x = 1e300;
    for (const Point3& p : *s->points) min_x = std::min(min_x, p[0]);
    EXPECT_NEAR(-min_x, row.want_max_x, 1.0);
    EXPECT_TRUE(OnGrid(*s));
  }
}

TEST(SplineTest, CoordinateSources) {
  // Local coordinates win over geographic ones.
  SessionTelemetry both;
  AddCircleLap(both, 1, 100, 0, 100);
  for (Frame& f : both.Frames) {
    f.Lat = 42 + f.LocalZ * 1e-5;
    // Read as degrees, these values give a different size: 200 * 1e-5 degrees of longitude at
    // latitude 42 is about 165 m, so the -200 below can only come from the local coordinates.
    f.Lon = 7 + f.LocalX * 1e-5;
  }
  both.HasGeoCoords = true;
  auto s = BuildQuantizedTrackSpline(both, 8);
  ASSERT_TRUE(s.has_value());
  double min_x = 0;
  for (const Point3& p : *s->points) min_x = std::min(min_x, p[0]);
  EXPECT_NEAR(min_x, -200, 1);

  // Geographic: x east, y up, z north about the first frame; frames with no
  // fix are left out.
  SessionTelemetry geo;
  geo.HasGeoCoords = true;
  const double lat0 = 60;
  for (int i = 0; i < 40; ++i) {
    Frame f;
    f.Lap = 1;
    f.LapDistPct = i / 40.0;
    const double th = i / 40.0 * 2 * std::numbers::pi;
    // A circle of 200 m radius: one degree of latitude is R*pi/180 metres.
    const double m_per_deg = 6378137 * std::numbers::pi / 180;
    f.Lat = lat0 + 200 * std::sin(th) / m_per_deg;
    // A degree of longitude at latitude 60 is half as long as at the equator; without the cosine
    // in the conversion the width would come out as 800 m. The -1 puts the first frame at
    // longitude 10 exactly.
    f.Lon = 10 + 200 * (std::cos(th) - 1) / (m_per_deg * std::cos(lat0 * std::numbers::pi / 180));
    // The climb from 100 to 139 m gives a greatest height of 39 m above the first frame.
    f.Alt = 100 + i;
    geo.AddFrame(f, {});
    if (i == 20) {
      Frame no_fix;
      no_fix.Lap = 1;
      no_fix.LapDistPct = 0.5;
      geo.AddFrame(no_fix, {});
    }
  }
  s = BuildQuantizedTrackSpline(geo, 5);
  ASSERT_TRUE(s.has_value());
  double lo_x = 0, hi_z = 0, hi_y = 0;
  for (const Point3& p : *s->points) {
    lo_x = std::min(lo_x, p[0]);
    hi_z = std::max(hi_z, p[2]);
    hi_y = std::max(hi_y, p[1]);
  }
  EXPECT_NEAR(lo_x, -400, 1.5);
  EXPECT_NEAR(hi_z, 200, 1.5);
  EXPECT_NEAR(hi_y, 39, 0.6);
}

TEST(SplineTest, PathShorterThanOneStepKeepsBothEnds) {
  SessionTelemetry t;
  for (double x : {0.0, 3.0, 6.0, 10.0}) {
    Frame f;
    f.Lap = 1;
    // Starting at 20 shows that the first position is subtracted. The four frames are one more
    // than the run length that is skipped.
    f.LocalX = 20 + x;
    t.AddFrame(f, {});
  }
  t.HasLocalCoords = true;
  auto s = BuildQuantizedTrackSpline(t, 10);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s->points, (std::vector<Point3>{{0, 0, 0}, {10, 0, 0}}));
  // One step shorter: 5 m steps give 0 and 5, and the end point is added
  // because 5 m is more than a quarter step away.
  s = BuildQuantizedTrackSpline(t, 5);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s->points, (std::vector<Point3>{{0, 0, 0}, {5, 0, 0}, {10, 0, 0}}));
}

TEST(SplineTest, SectorMarkers) {
  SessionTelemetry t;
  // There are no frames, so markers must survive the fallback to the oval. An empty name becomes S
  // with a count from one: the second entry is S2.
  t.Sectors = {{0, "Esses", 0}, {1, "", 0.4}, {2, "", 0.75}};
  auto s = BuildQuantizedTrackSpline(t, 0);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->sectors->size(), 3u);
  EXPECT_EQ((*s->sectors)[0].name, "Esses");
  EXPECT_EQ((*s->sectors)[1].name, "S2");
  EXPECT_EQ((*s->sectors)[2].name, "S3");
  EXPECT_EQ((*s->sectors)[2].dist_pct, 0.75);
  // No sectors: an empty list, not an absent one.
  s = BuildQuantizedTrackSpline(SessionTelemetry{}, 0);
  ASSERT_TRUE(s->sectors.has_value());
  EXPECT_TRUE(s->sectors->empty());
}

TEST(SplineTest, QuantizeCoord) {
  struct Row {
    double v, step, want;
  };
  // Halves round away from zero: -7.5 / 5 = -1.5 goes to -2 and gives -10. A step of zero or less
  // is replaced by 0.5.
  const Row rows[] = {
      {0.26, 0.5, 0.5}, {0.25, 0.5, 0.5},  {-0.25, 0.5, -0.5}, {-0.2, 0.5, 0},  {0.24, 0.5, 0},
      {0.26, 0, 0.5},   {0.26, -3, 0.5},   {1.3, 1, 1},        {-7.5, 5, -10}, {123.74, 0.5, 123.5},
      {-0.0, 0.5, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.v << " at " << row.step);
    const double q = QuantizeCoord(row.v, row.step);
    EXPECT_EQ(q, row.want);
    // EXPECT_EQ treats -0.0 and 0 as equal, so the sign needs its own check; -0.2 is an input that
    // rounds to zero from below.
    EXPECT_FALSE(std::signbit(q) && q == 0) << "negative zero";
  }
  EXPECT_EQ(QuantizePoint({0.26, -0.2, -1.74}, 0.5), (Point3{0.5, 0, -1.5}));
}

TEST(SplineTest, SampleSpline) {
  story::TrackSpline s;
  s.quantized_step_m = 0.5;
  EXPECT_EQ(SampleSpline(s, 0.3), (Point3{0, 0, 0}));
  s.points = std::vector<Point3>{};
  EXPECT_EQ(SampleSpline(s, 0.3), (Point3{0, 0, 0}));
  s.points = std::vector<Point3>{{1.3, 2.2, 0.1}};
  EXPECT_EQ(SampleSpline(s, 0.7), (Point3{1.3, 2.2, 0.1})) << "one point comes back unquantized";

  s.points = std::vector<Point3>{{0, 0, 0}, {10, 0, 0}, {10, 0, 10}, {0, 2, 10}};
  struct Row {
    double frac;
    Point3 want;
  };
  // The fraction is wrapped into one lap and spread evenly over four segments, the last leading
  // back to the first point: 0.3 * 4 = 1.2 is a fifth of the way along the second. Adding 1 to
  // -1e-20 rounds to exactly 1.0, which must not index past the last point.
  const Row rows[] = {
      {0, {0, 0, 0}},          {1.0, {0, 0, 0}},          {0.125, {5, 0, 0}},
      {-0.25, {0, 2, 10}},     {0.75, {0, 2, 10}},        {0.875, {0, 1, 5}},  // last joins the first
      {2.5, {10, 0, 10}},      {0.3, {10, 0, 2}},         {-1e-20, {0, 0, 0}},
      {std::numeric_limits<double>::quiet_NaN(), {0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frac);
    EXPECT_EQ(SampleSpline(s, row.frac), row.want);
  }
}

TEST(SplineTest, GeneratedRaceOutline) {
  const SessionTelemetry race = testdata::GenerateRace({.minutes = 5, .cars = 3});
  auto s = BuildQuantizedTrackSpline(race, 8);
  ASSERT_TRUE(s.has_value());
  const auto& pts = *s->points;
  // A clean lap of the ~5.8 km track, every 8 m.
  EXPECT_GT(pts.size(), 650u);
  EXPECT_LT(pts.size(), 760u);
  EXPECT_TRUE(OnGrid(*s));
  const Point3& last = pts.back();
  // The outline starts at the origin, so this length is the gap between the lap's two ends.
  EXPECT_LT(std::hypot(last[0], last[2]), 60) << "a lap ends near where it started";
}

}  // namespace
}  // namespace lapwright::telemetry
