/*
 * Builds complete Story values from fixed inputs and a synthetic track. circuit samples a closed
 * loop at a fixed step; the other geometry helpers take a lap fraction, look it up in that point
 * list and shift it sideways to place cars and ghost lines. The step given to circuit must also go
 * to baseStory and moment, because lap length is derived from it. baseStory has to run before
 * actors, tension, moments or corners are added, since it creates their containers. Three builders
 * assemble a story and end with Normalize; PublicFromRich edits a clone of the private one.
 */
#include "render/sample_stories.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lapwright::render::samples {

namespace {

using story::Point3;

// Snaps to the nearest 0.5, with ties going away from zero: 0.25 becomes 0.5.
double quantize(double v) {
  const double q = std::round(v / 0.5) * 0.5;
  // Rounding a small negative such as -0.2 gives -0.0, which compares equal to 0, so this returns
  // a plain 0.0 and no minus sign can reach printed output.
  return q == 0 ? 0.0 : q;
}

Point3 quantize(const Point3& p) { return {quantize(p[0]), quantize(p[1]), quantize(p[2])}; }

// A closed circuit: a wobbly loop traced by a radius that varies with the
// angle (so it never crosses itself), resampled every stepM metres and moved
// to start at the origin, as real outlines are.
std::vector<Point3> circuit(double halfLength, double stepM) {
  constexpr int kDense = 6000;
  std::vector<Point3> dense;
  dense.reserve(kDense + 1);
  // The inclusive bound repeats the starting angle at 2 pi, so the final segment closes the loop.
  for (int i = 0; i <= kDense; ++i) {
    const double a = 2 * std::numbers::pi * i / kDense;
    // The three wobble amplitudes add up to 0.45, so r stays between 0.55 and 1.45. Raising them
    // to a sum of 1 or more could let the radius reach zero and the loop cross itself.
    const double r = 1 + 0.26 * std::sin(2 * a) + 0.12 * std::cos(3 * a + 0.4) + 0.07 * std::sin(5 * a + 1.1);
    dense.push_back({halfLength * r * std::cos(a), 7 * std::sin(a) + 3 * std::cos(2 * a),
                     0.62 * halfLength * r * std::sin(a)});
  }
  std::vector<Point3> out;
  // Distance into the next segment at which the next sample falls. With a step of 8 and segments
  // of length 3, the first segment emits at 0 and leaves 5, the second emits nothing and leaves 2,
  // and the third emits at 2, which is 8 along the line.
  double carried = 0;
  for (std::size_t i = 1; i < dense.size(); ++i) {
    const Point3& p = dense[i - 1];
    const Point3& q = dense[i];
    const double len = std::hypot(q[0] - p[0], q[1] - p[1], q[2] - p[2]);
    double at = carried;
    // A zero-length segment never enters this loop, so the division by len is not reached with
    // zero.
    while (at < len) {
      const double t = at / len;
      out.push_back({p[0] + (q[0] - p[0]) * t, p[1] + (q[1] - p[1]) * t, p[2] + (q[2] - p[2]) * t});
      at += stepM;
    }
    carried = at - len;
  }
  // This has to be a copy: the loop below overwrites the first element with zeros, and a reference
  // would then leave the later points unshifted.
  const Point3 origin = out.front();
  for (Point3& p : out) p = quantize(Point3{p[0] - origin[0], p[1] - origin[1], p[2] - origin[2]});
  return out;
}

// Returns the stored sample at or just before lap fraction d, without interpolating. Any finite d
// wraps onto the lap, so -0.25 reads the same point as 0.75. pts must not be empty.
Point3 at(const std::vector<Point3>& pts, double d) {
  const double f = d - std::floor(d);
  // The modulo covers a tiny negative d, where d - floor(d) rounds to exactly 1.0 and the index
  // would otherwise equal pts.size().
  return pts[static_cast<std::size_t>(f * static_cast<double>(pts.size())) % pts.size()];
}

// Unit vector across the track at lap fraction d, in the ground plane.
std::pair<double, double> across(const std::vector<Point3>& pts, double d) {
  const Point3 a = at(pts, d);
  // Looks about two samples ahead, so the heading is taken over a distance well above the 0.5
  // rounding of the points.
  const Point3 b = at(pts, d + 2.0 / static_cast<double>(pts.size()));
  const double dx = b[0] - a[0], dz = b[2] - a[2];
  const double n = std::hypot(dx, dz);
  // Coinciding points have no heading; a fixed direction avoids dividing by zero.
  if (n == 0) return {0, 1};
  // A quarter turn of the heading in x and z: travel along +x gives (0, 1), so a positive side
  // then means +z.
  return {-dz / n, dx / n};
}

// Height is kept from the track point. The result is rounded again, so the real sideways distance
// can differ slightly from side.
Point3 offset(const std::vector<Point3>& pts, double d, double side) {
  const Point3 p = at(pts, d);
  const auto [nx, nz] = across(pts, d);
  return quantize(Point3{p[0] + nx * side, p[1], p[2] + nz * side});
}

// Counts one full step per sample, including the closing gap, so it can exceed the sampled line by
// less than one step. It serves to turn metres into lap fractions.
double trackLength(const std::vector<Point3>& pts, double stepM) { return stepM * static_cast<double>(pts.size()); }

// Holds borrowed pointers, so the strings behind them must outlive the call to moment. None may be
// null: rival is dereferenced to test for the empty string.
struct MomentSpec {
  const char* kind;
  std::int64_t lap;
  // Lap fraction from 0 to 1, not metres.
  double dist;
  const char* title;
  const char* breakdown;
  const char* rival;  // empty: the focal car only
  // In km/h; pathWindow divides it by 3.6 to get metres per second.
  double speed;
};

// 25 frames from 3 s before to 3 s after, the rival a few metres behind or
// beside; pedals follow a brake-coast-throttle pattern through the window.
story::PathWindow pathWindow(const std::vector<Point3>& pts, double stepM, const MomentSpec& m) {
  story::PathWindow pw;
  pw.cars = std::vector<std::string>{"{{SELF}}"};
  if (*m.rival != '\0') pw.cars->push_back(m.rival);
  pw.frames.emplace();
  const double len = trackLength(pts, stepM);
  for (int i = 0; i < 25; ++i) {
    const double t = -3 + 0.25 * i;
    // Speed is lowest at the moment itself, at 75% of m.speed, and climbs back to the full value 3
    // s either side. For 242.4 km/h the middle frame shows 181.8.
    const double v = m.speed / 3.6 * (0.75 + 0.25 * std::abs(t) / 3);
    // Metres travelled, t * v, become a lap fraction; negative t lies before the moment, and at()
    // wraps anything that crosses the start line.
    const double d = m.dist + t * v / len;
    story::PathFrame f;
    f.t = t;
    f.pos.emplace();
    (*f.pos)["{{SELF}}"] = offset(pts, d, 1.5);
    // The rival closes in as t grows: 7.6 m behind at t = -3, 4 m at 0 and 0.4 m at 3, while its
    // sideways offset moves from -4.2 to -1.8. The map key must match the token added to cars.
    if (*m.rival != '\0') (*f.pos)[m.rival] = offset(pts, d - (4 - 1.2 * t) / len, -3.0 + 0.4 * t);
    // v * 36 is ten times the speed in km/h, so this keeps one decimal.
    f.speed_kph = std::round(v * 36) / 10;
    // Braking eases from 82.5 at t = -3 to 65 at t = -1.25, then holds 12 until 0.5. Frame times
    // are multiples of 0.25, which doubles hold exactly, so the frames at -1 and 0.5 fall in the
    // later phase.
    f.brake_pct = t < -1 ? 82.5 - 10 * (t + 3) : (t < 0.5 ? 12.0 : 0.0);
    f.throttle_pct = t < -1 ? 0.0 : (t < 0.5 ? 35.0 : 96.0);
    pw.frames->push_back(std::move(f));
  }
  return pw;
}

// slow selects the pass: 0 for the best lap, 1 for the typical one, which lowers speed and
// braking, delays throttle and lengthens the time from 4.1 to 4.45 s. count must be at least 2,
// since u divides by count - 1.
std::vector<story::GhostSample> ghost(const std::vector<Point3>& pts, double start, double end, double side,
                                      double slow, int count) {
  std::vector<story::GhostSample> out;
  for (int i = 0; i < count; ++i) {
    // Runs from 0 to 1 with both ends included, so the first and last samples sit on start and
    // end.
    const double u = static_cast<double>(i) / (count - 1);
    const double d = start + (end - start) * u;
    story::GhostSample g;
    g.dist_pct = std::round(d * 1e4) / 1e4;
    // The typical pass swings wide in the middle of the corner.
    g.point = offset(pts, d, side * std::sin(u * std::numbers::pi));
    // Speed dips in mid-corner: 210 to about 90 and back for slow 0, or 202 to about 82 for slow
    // 1.
    g.speed_kph = std::round((210 - 120 * std::sin(u * std::numbers::pi) - slow * 8) * 10) / 10;
    g.brake_pct = u < 0.35 ? 90 - slow * 15 : 0;
    g.throttle_pct = u > 0.55 + slow * 0.1 ? 100 : 0;
    g.time_s = std::round(u * (4.1 + slow * 0.35) * 1000) / 1000;
    out.push_back(g);
  }
  return out;
}

// laps must not be zero, as the average loss divides by it. Brake, throttle and pickup figures are
// constants shared by every corner built here.
story::CornerAutopsy corner(const std::vector<Point3>& pts, const char* name, double start, double end, double loss,
                            std::int64_t laps, std::int64_t best, std::int64_t typical, const char* coaching,
                            int samples) {
  story::CornerAutopsy c;
  c.corner = name;
  c.start_dist_pct = start;
  c.end_dist_pct = end;
  c.total_loss_s = loss;
  // Rounded to milliseconds: 4.732 over 31 laps gives 0.153.
  c.avg_loss_per_lap_s = std::round(loss / static_cast<double>(laps) * 1000) / 1000;
  c.lap_count = laps;
  c.best_lap = best;
  c.typical_lap = typical;
  c.brake_point_delta_m = -6.5;
  c.throttle_pickup_delta_s = 0.18;
  c.best_brake_pct = 91;
  c.typical_brake_pct = 78.4;
  c.best_throttle_pct = 88;
  c.typical_throttle_pct = 71;
  c.ai_coaching = coaching;
  c.ghost_paths.best = ghost(pts, start, end, 0.5, 0, samples);
  // Same range and sample count as the best pass, so equal indexes in the two lists share a lap
  // fraction.
  c.ghost_paths.typical = ghost(pts, start, end, -9.5, 1, samples);
  return c;
}

story::Story baseStory(const std::vector<Point3>& pts, double stepM) {
  story::Story s;
  s.schema_version = "1.0";
  s.visibility = "private";
  s.track_spline.step_meters = stepM;
  s.track_spline.quantized_step_m = 0.5;
  s.track_spline.points = pts;
  s.track_spline.sectors = std::vector<story::SectorMarker>{{"S1", 0}, {"S2", 0.3417}, {"S3", 0.6902}};
  // Callers dereference these four containers directly, so they must exist even while empty.
  // field_roster is not among them; a builder that wants one creates it.
  s.actors.emplace();
  s.tension.emplace();
  s.moments.emplace();
  s.corner_autopsies.emplace();
  return s;
}

// Four parameters are plain C strings, so swapping label, num, color or raw at a call still
// compiles.
story::Actor actor(const char* label, const char* num, const char* color, std::int64_t member, const char* raw) {
  story::Actor a;
  a.label = label;
  a.car_num = num;
  a.color = color;
  a.member_id = member;
  a.RawName = raw;
  return a;
}

void addTension(story::Story& s, int laps, double lapTime, std::uint32_t seed) {
  for (int lap = 1; lap <= laps; ++lap) {
    // Unsigned 32-bit arithmetic wraps by definition, so a given seed yields the same sequence on
    // each run.
    seed = seed * 1664525u + 1013904223u;
    // Drops the low 8 bits and scales the remaining 24 to a value from 0 up to, but not including,
    // 1.
    const double noise = static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
    story::TensionPoint p;
    p.lap = lap;
    // Half a lap in, matching dist_pct: lap 1 at 104.6 s per lap gives 52.3.
    p.session_time_s = std::round((lap - 0.5) * lapTime * 1000) / 1000;
    p.dist_pct = 0.5;
    const double wave = 0.45 + 0.25 * std::sin(lap * 0.55) + 0.25 * noise;
    // The last lap gets an extra 0.3, which can push the sum past 1, hence the upper clamp.
    p.tension = std::round(std::min(1.0, std::max(0.12, wave + (lap == laps ? 0.3 : 0))) * 1000) / 1000;
    // Integer division makes the position fall in steps from 8 to 2. Over 38 laps, lap 6 still
    // gives 8 and lap 7 gives 7.
    p.position = 8 - lap * 6 / laps;
    p.delta_s = std::round((noise - 0.4) * 1.6 * 1000) / 1000;
    p.incident = lap % 9 == 4;
    s.tension->push_back(p);
  }
}

// n counts from 1 and feeds both the id and the severity, which drops by 0.05 per moment and would
// turn negative beyond 20.
story::Moment moment(const std::vector<Point3>& pts, double stepM, double lapTime, int n, const MomentSpec& m) {
  story::Moment out;
  out.id = fmt::format("mom_{:02d}", n);
  out.kind = m.kind;
  out.lap = m.lap;
  // Laps count from 1, so lap 3 at 0.126 is 2.126 laps: 222.38 s at 104.6 s per lap.
  out.session_time_s = std::round(((m.lap - 1) + m.dist) * lapTime * 1000) / 1000;
  out.dist_pct = m.dist;
  out.severity = 1.0 - n * 0.05;
  out.title = m.title;
  out.ai_breakdown = m.breakdown;
  out.telemetry.speed_kph = m.speed;
  // Created empty so that builders can append clips straight away.
  out.clips.emplace();
  out.path_window = pathWindow(pts, stepM, m);
  return out;
}

}  // namespace

story::Story RichPrivateStory() {
  constexpr double kStep = 8;
  constexpr double kLapTime = 104.6;
  const std::vector<Point3> pts = circuit(620, kStep);
  story::Story s = baseStory(pts, kStep);
  s.story_id = "spielberg-gp-comeback";
  s.owner_email = "sam.verhoeven@example.com";
  s.privacy.video_ui_hidden = true;
  s.session = {.track_name = "Red Bull Ring",
               .car_name = "Porsche 911 GT3 R (992)",
               .laps = 38,
               .start_pos = 9,
               .finish_pos = 3,
               .archetype = "The Comeback",
               .has_pedal_channels = true,
               .subsession_id = 71234567,
               .session_id = "s-2024-06-24-1945",
               .member_id = 100042};
  (*s.actors)["{{SELF}}"] = actor("Sam Verhoeven (#64)", "64", "#58a6ff", 100042, "Sam Verhoeven");
  (*s.actors)["{{RIVAL_1}}"] = actor("Lena Brandt (#12)", "12", "#f78166", 200311, "Lena Brandt");
  (*s.actors)["{{RIVAL_2}}"] = actor("Marco Ruiz (#7)", "7", "#3fb950", 0, "Marco Ruiz");
  (*s.actors)["{{RIVAL_3}}"] = actor("Aiko Tanaka (#33)", "33", "#d29922", 300777, "Aiko Tanaka");
  addTension(s, 38, kLapTime, 7);

  // Row order matters: the telemetry and clips below are attached by index, so inserting or moving
  // a row means renumbering them. An empty rival yields a path window with the focal car alone.
  const MomentSpec specs[] = {
      {"overtake", 3, 0.126, "{{SELF}} sweeps past {{RIVAL_1}} into Remus",
       "A late, straight-line brake let {{SELF}} carry 6 km/h more to the apex and claim P8 from {{RIVAL_1}}.",
       "{{RIVAL_1}}", 242.4},
      {"battle", 7, 0.452, "Six-lap duel with {{RIVAL_2}}",
       "{{RIVAL_2}} stayed inside 0.4 s for six laps; {{SELF}} defended the inside line at Rindt every time.",
       "{{RIVAL_2}}", 198.7},
      {"mistake", 11, 0.604, "Lock-up at Schlossgold costs two tenths",
       "A front lock-up on entry pushed {{SELF}} a car width wide and the exit was compromised.", "", 131.2},
      {"incident", 14, 0.861, kHostileTitle, kHostileBreakdown, "{{RIVAL_2}}", 154.9},
      {"save_of_race", 19, 0.233, "Snap oversteer caught at 180 km/h",
       "{{SELF}} caught a 14 degree slide on the kerb and kept the car out of the gravel.", "", 181.3},
      {"best_lap", 24, 0.5, "Best lap of the race: 1:43.912", "Clean through all three sectors with no lifts.", "",
       224.0},
      {"purple_sector", 27, 0.318, "Purple sector two", "Fastest middle sector of anyone on track.", "", 236.5},
      {"strategy_pivot", 31, 0.972, "Undercut on {{RIVAL_3}} pays off",
       "Pitting one lap before {{RIVAL_3}} gained 2.3 s and track position.", "{{RIVAL_3}}", 78.0},
      {"overtake", 36, 0.701, "{{SELF}} passes {{RIVAL_9}} for the podium",
       "A switchback out of Turn 6 gave {{SELF}} the run for P3.", "{{RIVAL_3}}", 211.9},
  };
  int n = 1;
  // n starts at 1, so ms[0] has the id mom_01, as its clip file names expect.
  for (const MomentSpec& row : specs) s.moments->push_back(moment(pts, kStep, kLapTime, n++, row));

  auto& ms = *s.moments;
  ms[0].telemetry.brake_pct = 88.6;
  ms[0].telemetry.throttle_pct = 0;
  ms[0].telemetry.steering_deg = -12.25;
  ms[0].telemetry.gap_s = 0.214;
  ms[0].telemetry.min_gap_m = 1.84;
  ms[0].telemetry.position_before = 9;
  ms[0].telemetry.position_after = 8;
  ms[0].clips->push_back({"Chase", "clips/mom_01_chase.mp4", 6});
  ms[0].clips->push_back({"Cockpit", "https://media.lapwright.example/clips/mom_01_cockpit.mp4", 6});
  ms[0].clips->push_back({"Pit Cam", "  HTTPS://media.lapwright.example/clips/MOM_01_PIT.mp4 ", 6});
  for (const char* bad : {"http://media.lapwright.example/plain.mp4", "//cdn.lapwright.example/x.mp4",
                          "clips/../../secret.mp4", "clips/%2e%2e/%2E%2E/secret.mp4", "C:/Users/sam/clip.mp4",
                          "clips\\mom_01.mp4", " javascript:alert(1)", "JavaScript:alert(1)",
                          "data:video/mp4;base64,AAAA", "vbscript:msgbox", "file:///etc/passwd",
                          "ftp://media.lapwright.example/x.mp4", "   ", "",
                          // The URL parser drops tabs and line feeds inside a link and
                          // control characters before it.
                          "/\t/cdn.lapwright.example/x.mp4", "ht\ntp://media.lapwright.example/plain.mp4",
                          "\x01//cdn.lapwright.example/x.mp4"}) {
    // These follow the three clips above in list order and share one label, so only the link tells
    // them apart.
    ms[0].clips->push_back({"Blocked", bad, 6});
  }
  ms[1].telemetry.gap_s = 0.38;
  ms[1].telemetry.delta_s = -0.117;
  ms[2].telemetry.brake_pct = 100;
  ms[2].telemetry.steering_deg = 8.4;
  ms[2].telemetry.delta_s = 0.214;
  ms[3].telemetry.incident_delta = 4;
  ms[3].telemetry.min_gap_m = 0.3;
  ms[3].clips->push_back({"", "clips/mom_04.mp4", 6});
  ms[3].clips->push_back({"Cockpit", "./clips/mom_04_cockpit.mp4", 6});
  ms[4].telemetry.steering_deg = -37.5;
  ms[4].telemetry.yaw_rate_rad_s = 1.12;
  ms[5].telemetry.delta_s = -1.342;
  ms[6].telemetry.delta_s = -0.402;
  ms[7].telemetry.gap_s = 2.31;
  ms[8].telemetry.gap_s = 0.091;
  ms[8].telemetry.throttle_pct = 100;

  s.corner_autopsies->push_back(corner(pts, "Turn 3 (Remus)", 0.118, 0.162, 4.732, 31, 24, 12,
                                       "{{SELF}} brakes 6 m early and waits on throttle; trust the rear on exit.", 40));
  s.corner_autopsies->push_back(corner(pts, "Turn 1 (Niki Lauda)", 0.021, 0.064, 3.105, 31, 22, 15,
                                       "Carry more entry speed <b onmouseover=\"window.__lwPwned=3\">over the crest</b>.",
                                       40));
  s.corner_autopsies->push_back(corner(pts, "Turn 9 (Rindt)", 0.842, 0.884, 1.964, 31, 27, 9,
                                       "Hold a tighter line than {{RIVAL_2}} did in the battle.", 40));

  s.field_roster = std::vector<story::RosterEntry>{
      {0, "64", "GT3", "Sam Verhoeven", 100042}, {1, "12", "GT3", "Lena Brandt", 200311},
      {2, "7", "GT3", "Marco Ruiz", 0}, {3, "33", "GT3", "Aiko Tanaka", 300777}};
  // Comes after the last edit, so it sees every moment, clip, corner and roster entry.
  story::Normalize(&s);
  return s;
}

story::Story PublicFromRich() {
  // The edits below touch only the clone. Moments, tension, track points and corner texts carry
  // over from the private story unchanged, and Normalize is not run again here.
  story::Story s = story::Clone(RichPrivateStory());
  s.visibility = "public";
  s.story_id = "pub-7f3a9c";
  s.public_slug = "red-bull-ring-the-comeback";
  s.owner_email.clear();
  s.privacy.scrubbed_for_public = true;
  s.session.subsession_id = 0;
  s.session.session_id.clear();
  s.session.member_id = 0;
  s.field_roster.reset();
  // Binding by reference makes the edits land in the map. Labels are rebuilt from the car number,
  // which is kept: "Focal Driver (#64)" for the focal car and "Car #12" for a rival.
  for (auto& [token, a] : *s.actors) {
    a.label = token == "{{SELF}}" ? "Focal Driver (#" + a.car_num + ")" : "Car #" + a.car_num;
    a.member_id = 0;
    a.RawName.clear();
  }
  return s;
}

// Skips baseStory, so no track points, actors, tension, moments or corners are filled in before
// Normalize runs.
story::Story EmptyListsStory() {
  story::Story s;
  s.story_id = "empty-session";
  s.session.track_name = "Okayama Short";
  s.session.car_name = "Mazda MX-5 Cup";
  s.session.laps = 0;
  s.session.start_pos = 1;
  s.session.finish_pos = 1;
  story::Normalize(&s);
  return s;
}

story::Story LargeRaceStory() {
  constexpr double kStep = 8;
  constexpr double kLapTime = 90.2;
  constexpr int kLaps = 40;
  const std::vector<Point3> pts = circuit(1450, kStep);
  story::Story s = baseStory(pts, kStep);
  s.story_id = "endurance-hour-64";
  s.session = {.track_name = "Circuit de Spa-Francorchamps",
               .car_name = "BMW M4 GT3",
               .laps = kLaps,
               .start_pos = 31,
               .finish_pos = 17,
               .archetype = "The Grinder",
               .has_pedal_channels = true,
               .subsession_id = 70000001,
               .session_id = "",
               .member_id = 4242};
  (*s.actors)["{{SELF}}"] = actor("Driver Zero (#1)", "1", "#58a6ff", 4242, "Driver Zero");
  s.field_roster.emplace();
  for (int car = 0; car < 64; ++car) {
    s.field_roster->push_back({car, fmt::format("{}", car + 1), car % 3 == 0 ? "GT3" : "GT4",
                               fmt::format("Driver {:02d} Longname", car), 100000 + car});
  }
  const char* kinds[] = {"overtake", "battle", "incident", "mistake", "save_of_race",
                         "best_lap", "purple_sector", "strategy_pivot", "overtake", "battle"};
  for (int i = 0; i < 10; ++i) {
    // fmt reads each doubled brace as one literal brace, so four in a row print two and the result
    // is {{RIVAL_1}}. The formatted temporaries in the actor call below live until that statement
    // ends, which keeps their c_str() pointers valid.
    const std::string rival = fmt::format("{{{{RIVAL_{}}}}}", i + 1);
    (*s.actors)[rival] = actor(fmt::format("Driver {:02d} Longname (#{})", i + 2, i + 2).c_str(),
                               fmt::format("{}", i + 2).c_str(), story::rivalPalette[i % 8], 100002 + i, "");
    // Kept in a named string because row stores its c_str() pointer; a temporary would be gone
    // before moment reads it.
    const std::string title = "{{SELF}} versus " + rival + " at the bottom of Eau Rouge";
    // Laps run from 3 to 30 and lap fractions from 0.05 to 0.86, so each of the ten moments falls
    // within the race.
    const MomentSpec row{kinds[i], 3 + i * 3, 0.05 + i * 0.09, title.c_str(),
                          "A long narrative about the moment that mentions {{SELF}} and the rival more than once.",
                          rival.c_str(), 180.0 + i};
    s.moments->push_back(moment(pts, kStep, kLapTime, i + 1, row));
    s.moments->back().telemetry.brake_pct = 40 + i;
    s.moments->back().telemetry.gap_s = 0.1 * i;
  }
  addTension(s, kLaps, kLapTime, 99);
  s.corner_autopsies->push_back(corner(pts, "La Source", 0.02, 0.05, 9.1, 38, 30, 12, "Brake later.", 80));
  s.corner_autopsies->push_back(corner(pts, "Bus Stop", 0.95, 0.99, 7.4, 38, 33, 8, "Use the kerb.", 80));
  s.corner_autopsies->push_back(corner(pts, "Pouhon", 0.55, 0.6, 5.2, 38, 21, 14, "Lift, do not brake.", 80));
  story::Normalize(&s);
  return s;
}

}  // namespace lapwright::render::samples
