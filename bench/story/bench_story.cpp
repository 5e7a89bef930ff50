// Writing a large story and building the public story of a one-hour,
// 64-driver race. Reference: a memcpy of the written bytes in the same run.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "story/privacy.h"
#include "story/story.h"

namespace lapwright::story {
namespace {

// Coordinates on the 0.5 m grid, with the fractional digits real tracks have.
Point3 GridPoint(double a, double scale) {
  // Doubles, rounds and halves: 406.3 becomes 812.6, then 813, then 406.5.
  auto q = [](double v) { return std::round(v * 2) / 2; };
  return {q(scale * std::cos(a)), q(0.1 * scale * std::sin(3 * a)), q(scale * std::sin(a))};
}

// The defaults are what BM_BuildPublicStory uses; LargeShape raises four of them. Several formulas
// in MakeStory depend on these counts, so check their ranges before raising one.
struct Shape {
  int drivers = 64;
  int rivals = 10;
  int outline_points = 2500;
  int laps = 40;
  int tension_points = 40;
  int moments = 10;
  int frames = 25;
  int cars_per_window = 2;
  int autopsies = 3;
  int ghost_samples = 120;
};

// Derives its values from constants and loop indices, with no randomness, so a given shape yields
// the same input on each run and results can be compared.
Story MakeStory(const Shape& shape) {
  std::vector<DriverIdentity> drivers;
  std::vector<std::int64_t> involved;
  for (int i = 0; i < shape.drivers; ++i) {
    DriverIdentity d;
    d.CarIdx = i;
    d.CarNum = std::to_string(i + 2);
    d.CarClass = "GT3";
    d.Name = "Driver" + std::to_string(i) + " Surname" + std::to_string(i * 7);
    // Driver 0 gets 300000, the same number as member_id in the session below, so the two agree;
    // driver 3 gets 300039.
    d.MemberID = 300000 + i * 13;
    d.IsSelf = i == 0;
    drivers.push_back(d);
    if (i > 0 && i <= shape.rivals) involved.push_back(i);
  }
  IdentityMap ids = TokenizeIdentities(drivers, involved);

  Story s;
  s.story_id = "rst_20261220_watkins-glen-inte";
  s.owner_email = "owner@example.com";
  s.privacy.video_ui_hidden = true;
  s.session = {.track_name = "Watkins Glen International",
               .car_name = "Mercedes-AMG GT3 2020",
               .laps = shape.laps,
               .start_pos = 14,
               .finish_pos = 6,
               .archetype = "comeback",
               .has_pedal_channels = true,
               .subsession_id = 71234567,
               .session_id = "s-8812",
               .member_id = 300000};
  s.track_spline.step_meters = 8;
  s.track_spline.quantized_step_m = 0.5;
  // The list has to be created before the loop can push through ->; the other lists below are set
  // up the same way.
  s.track_spline.points.emplace();
  for (int i = 0; i < shape.outline_points; ++i) {
    // Dividing by the count, not by the count less one, stops the last point one step short of a
    // full turn, so the start isn't repeated.
    s.track_spline.points->push_back(GridPoint(2 * M_PI * i / shape.outline_points, 812.5));
  }
  s.track_spline.sectors = std::vector<SectorMarker>{{"S1", 0}, {"S2", 0.318}, {"S3", 0.702}};
  s.actors = ids.ByToken;
  s.tension.emplace();
  for (int i = 0; i < shape.tension_points; ++i) {
    // The initialisers are positional, so they depend on the field order of the type. The fifth
    // value runs from 14 down to 6 and starts again, staying between the session's finish_pos and
    // start_pos.
    s.tension->push_back({i + 1, 95.37 * (i + 0.5), 0.503, 0.25 + (i % 7) * 0.07, 14 - i % 9, (i % 5) * 0.37 - 0.61,
                          i % 11 == 0});
  }
  std::vector<std::string> tokens;
  // Copied to a vector because the moments pick tokens by index. Each pick takes the index modulo
  // the size, so the list must not be empty.
  for (const auto& [token, actor] : ids.ByToken) tokens.push_back(token);
  s.moments.emplace();
  for (int m = 0; m < shape.moments; ++m) {
    Moment mo;
    mo.id = "mom_" + std::string(m < 9 ? "0" : "") + std::to_string(m + 1);
    mo.kind = m % 2 == 0 ? "overtake" : "battle";
    mo.lap = 3 + m * 3;
    mo.session_time_s = 287.12 + 331.7 * m;
    // Ten moments end at 0.767; from the fourteenth on the value would pass 1.
    mo.dist_pct = 0.137 + 0.07 * m;
    mo.severity = 0.91 - 0.05 * m;
    mo.title = "{{SELF}} passes " + tokens[m % tokens.size()] + " into the Bus Stop";
    mo.telemetry.speed_kph = 212.4;
    mo.telemetry.brake_pct = 87.5;
    mo.telemetry.throttle_pct = 0;
    mo.telemetry.steering_deg = -12.3;
    mo.telemetry.gap_s = 0.21;
    mo.telemetry.position_before = 9;
    mo.telemetry.position_after = 8;
    mo.ai_breakdown =
        "{{SELF}} carried more speed through the esses and out-braked the car ahead; a clean move that held to the "
        "line and set up the rest of the stint.";
    mo.clips = std::vector<ClipRef>{{"chase", "clips/mom_" + std::to_string(m + 1) + ".mp4", 8.5}};
    mo.path_window.cars.emplace();
    // Takes neighbouring tokens, wrapping at the end of the list. With more cars than tokens a
    // name comes up again, and its later position in a frame replaces the earlier one.
    for (int c = 0; c < shape.cars_per_window; ++c) mo.path_window.cars->push_back(tokens[(m + c) % tokens.size()]);
    mo.path_window.frames.emplace();
    for (int f = 0; f < shape.frames; ++f) {
      PathFrame fr;
      // Centres the window on zero: 25 / 2 is 12 in integers, so t runs from -3 to 3 in steps of
      // 0.25.
      fr.t = std::round((f - shape.frames / 2) * 25.0) / 100;
      fr.pos.emplace();
      for (int c = 0; c < shape.cars_per_window; ++c) {
        (*fr.pos)[(*mo.path_window.cars)[c]] = GridPoint(0.001 * (m * 97 + f * 3 + c), 812.5);
      }
      fr.brake_pct = 12.5 + f;
      fr.throttle_pct = 100 - f * 3.1;
      fr.speed_kph = 198.4 - f * 0.7;
      mo.path_window.frames->push_back(fr);
    }
    s.moments->push_back(mo);
  }
  s.corner_autopsies.emplace();
  for (int a = 0; a < shape.autopsies; ++a) {
    CornerAutopsy c;
    c.corner = "Turn " + std::to_string(a + 1);
    c.start_dist_pct = 0.1 * a + 0.05;
    c.end_dist_pct = 0.1 * a + 0.09;
    c.total_loss_s = 4.21 - a;
    c.avg_loss_per_lap_s = 0.105;
    c.lap_count = 38;
    c.best_lap = 17;
    c.typical_lap = 22;
    c.brake_point_delta_m = 11.5;
    c.throttle_pickup_delta_s = 0.32;
    c.best_brake_pct = 92.1;
    c.typical_brake_pct = 84.7;
    c.best_throttle_pct = 64.2;
    c.typical_throttle_pct = 51.9;
    c.ai_coaching = "Brake a little later and release smoothly; {{SELF}} loses most time on the exit.";
    c.ghost_paths.best.emplace();
    c.ghost_paths.typical.emplace();
    for (int g = 0; g < shape.ghost_samples; ++g) {
      // The two values switched at g = 40 are never non-zero together: the first holds for samples
      // 0 to 39, the second from 40 on.
      GhostSample gs{0.05 + 0.0003 * g, GridPoint(0.3 + 0.0011 * g, 812.5), 180.2 - g * 0.3, g < 40 ? 80.5 : 0,
                     g < 40 ? 0 : 55.5, 0.013 * g};
      c.ghost_paths.best->push_back(gs);
      // The best sample is already stored, so lowering the speed here affects only the typical
      // path: at g = 10 that is 177.2 against 175.1.
      gs.speed_kph -= 2.1;
      c.ghost_paths.typical->push_back(gs);
    }
    s.corner_autopsies->push_back(c);
  }
  s.field_roster.emplace();
  for (const DriverIdentity& d : drivers) s.field_roster->push_back({d.CarIdx, d.CarNum, d.CarClass, d.Name, d.MemberID});
  Normalize(&s);
  return s;
}

// With 20 cars, ten moments of 25 frames come to 5000 position writes instead of 500, and the
// ghost samples of three corners go from 720 to 2400.
Shape LargeShape() {
  Shape shape;
  shape.tension_points = 2000;
  shape.cars_per_window = 20;
  shape.ghost_samples = 400;
  shape.outline_points = 5000;
  return shape;
}

// The story is built before the loop, so only the writing is timed. The form comes from the
// BENCHMARK_CAPTURE lines, which give each form its own row.
void BM_MarshalStory(benchmark::State& state, JsonForm form) {
  const Story s = MakeStory(LargeShape());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto json = MarshalStory(s, form);
    if (!json) state.SkipWithError(json.error().message().c_str());
    bytes = json->size();
    benchmark::DoNotOptimize(json->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_MarshalStory, file, JsonForm::kFile)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MarshalStory, page, JsonForm::kPage)->Unit(benchmark::kMillisecond);

// The machine's limit for the same number of bytes.
void BM_MemcpyStoryBytes(benchmark::State& state) {
  const std::string src = *MarshalStory(MakeStory(LargeShape()), JsonForm::kFile);
  // Allocated and filled once up front, which keeps allocation and first-touch page faults out of
  // the timed copy.
  std::string dst(src.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat the copied bytes as read, so it can't drop the repeated copies.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyStoryBytes)->Unit(benchmark::kMillisecond);

// A one-hour race with 64 drivers: 10 moments with full 25-frame windows.
// The texts are written here, not by the analysis, so the identity matcher
// reads every field whole (its worst case): 64 names with their parts, 64
// member IDs, the session IDs and the owner e-mail against every public
// text, the clip links also decoded.
void BM_BuildPublicStory(benchmark::State& state) {
  const Story priv = MakeStory(Shape{});
  PublicOptions opts;
  opts.PublicSlug = "watkins-glen-gt3-demo";
  for (auto _ : state) {
    auto pub = BuildPublicStory(priv, opts);
    if (!pub) state.SkipWithError(pub.error().message().c_str());
    benchmark::DoNotOptimize(pub->moments->data());
  }
}
BENCHMARK(BM_BuildPublicStory)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lapwright::story
