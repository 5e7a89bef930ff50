// Writes the bundles the browser tests open, through the same WriteBundle the
// commands use:
//   rich/     private + public story with every moment kind, clips, autopsies
//   public/   the public story alone
//   empty/    a story whose lists are all empty
//   large/    the one-hour 64-car race (benchmarks), with the lap document of
//             a generated one-hour race
//   analyzed/ Analyze, the public builder and the lap document of a generated
//             20-minute race
//   laps/     a scripted race for the lap tab, private + public: lap 4 gains
//             in 10-20 % of the lap and loses 2.7 s in 40-50 %, lap 5 is the
//             best lap (fast in 70-80 %)
//   laps-public/ the same race as a public-only bundle
//   nodata/   a page whose data element holds broken JSON
//   standin/  a one-lap recording without positions (the stand-in outline)
// rich, public and empty carry no lap document (stored bundles of before).
// Usage: browser_bundle_tool OUT_DIR

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "common/race_gen.h"
#include "detect/detect.h"
#include "detect/laps.h"
#include "platform/platform.h"
#include "story/privacy.h"
#include "render/render.h"
#include "render/sample_stories.h"

namespace {

using namespace lapwright;

int fail(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "browser_bundle_tool: %s: %s\n", what.c_str(), err.message().c_str());
  return 1;
}

// A circle of 320 m radius driven at 50 m/s, 20 frames a second, six laps
// and a few metres of a seventh, with zones of other speeds on laps 4 and 5.
telemetry::SessionTelemetry scriptedLapRace() {
  constexpr double kRadius = 320;
  constexpr double kHz = 20;
  const double length = 2 * std::numbers::pi * kRadius;
  telemetry::SessionTelemetry t;
  t.SourceKind = "rpy_json";
  t.TrackName = "Scripted Ring";
  t.CarName = "Test GT3";
  t.TickRate = static_cast<int>(kHz);
  t.PlayerCarIdx = 0;
  t.HasPedalChannels = true;
  t.HasLocalCoords = true;
  t.Drivers = {telemetry::DriverInfo{0, "7", "GT3", "Test GT3", "Lap Tester", 4711001, false, true}};
  t.Sectors = {{0, "", 0}, {1, "", 0.33}, {2, "", 0.66}};
  const int places[] = {6, 5, 5, 7, 4, 3, 3};
  double dist = 0;
  for (int i = 0; dist < 6.02 * length; ++i) {
    const int lap = static_cast<int>(std::floor(dist / length)) + 1;
    const double pct = dist / length - std::floor(dist / length);
    double speed = 50, throttle = 1, brake = 0;
    if (lap == 4 && pct >= 0.10 && pct < 0.20) speed = 56;
    if (lap == 4 && pct >= 0.40 && pct < 0.50) {
      speed = 30;
      throttle = 0.3;
      brake = 0.5;
    }
    if (lap == 5 && pct >= 0.70 && pct < 0.80) speed = 55;
    telemetry::Frame f;
    f.SessionTimeS = i / kHz;
    f.Lap = lap;
    f.LapDistPct = pct;
    f.SpeedMPS = speed;
    f.Throttle = throttle;
    f.Brake = brake;
    f.SteeringWheelAngleRad = 0.05;
    f.YawRateRadS = speed / kRadius;
    f.LocalX = kRadius * std::cos(2 * std::numbers::pi * pct);
    f.LocalZ = kRadius * std::sin(2 * std::numbers::pi * pct);
    f.PlayerCarPosition = places[std::min(lap, 7) - 1];
    f.PlayerTrackSurface = testdata::kSurfaceOnTrack;
    t.AddFrame(f, {});
    dist += speed / kHz;
  }
  return t;
}

base::Result<std::string> lapsJSON(const telemetry::SessionTelemetry& t) {
  return detect::MarshalLapDocument(detect::BuildLapDocument(t));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: browser_bundle_tool OUT_DIR\n");
    return 2;
  }
  const std::string out = argv[1];
  const story::Story rich = render::samples::RichPrivateStory();
  const story::Story pub = render::samples::PublicFromRich();
  const story::Story empty = render::samples::EmptyListsStory();
  const story::Story large = render::samples::LargeRaceStory();

  // The lap document of a one-hour race beside the large story, for the
  // viewer benchmark with the trace panel open (only the focal car's frames
  // matter to it, so the field is left out).
  testdata::RaceParams hour;
  hour.minutes = 60;
  hour.cars = 1;
  auto largeLaps = lapsJSON(testdata::GenerateRace(hour));
  if (!largeLaps) return fail("large laps", largeLaps.error());

  struct Bundle {
    const char* name;
    const story::Story* priv;
    const story::Story* pub;
    std::string_view laps;
  };
  for (const Bundle& b : {Bundle{"rich", &rich, &pub, {}}, Bundle{"public", nullptr, &pub, {}},
                          Bundle{"empty", &empty, nullptr, {}}, Bundle{"large", &large, nullptr, *largeLaps}}) {
    const std::string dir = platform::JoinPath(out, b.name);
    if (auto r = render::WriteBundle(dir, b.priv, b.pub, render::Options{.LapsJSON = b.laps}); !r) {
      return fail(b.name, r.error());
    }
  }

  // What the program itself makes of a race, private and public.
  testdata::RaceParams params;
  params.minutes = 20;
  params.cars = 24;
  detect::Options analysis;
  analysis.StoryID = "browser-analyzed";
  analysis.VideoUIHidden = true;
  const telemetry::SessionTelemetry race = testdata::GenerateRace(params);
  auto analyzed = detect::Analyze(race, analysis);
  if (!analyzed) return fail("analyze", analyzed.error());
  auto analyzedPublic = story::BuildPublicStory(analyzed->Story, story::PublicOptions{});
  if (!analyzedPublic) return fail("public story", analyzedPublic.error());
  auto analyzedLaps = lapsJSON(race);
  if (!analyzedLaps) return fail("analyzed laps", analyzedLaps.error());
  if (auto r = render::WriteBundle(platform::JoinPath(out, "analyzed"), &analyzed->Story, &*analyzedPublic,
                                   render::Options{.LapsJSON = *analyzedLaps});
      !r) {
    return fail("analyzed", r.error());
  }

  const telemetry::SessionTelemetry scripted = scriptedLapRace();
  detect::Options scriptedOpts;
  scriptedOpts.StoryID = "browser-laps";
  scriptedOpts.VideoUIHidden = true;
  auto scriptedStory = detect::Analyze(scripted, scriptedOpts);
  if (!scriptedStory) return fail("analyze scripted", scriptedStory.error());
  auto scriptedPublic = story::BuildPublicStory(scriptedStory->Story, story::PublicOptions{});
  if (!scriptedPublic) return fail("scripted public story", scriptedPublic.error());
  auto scriptedLaps = lapsJSON(scripted);
  if (!scriptedLaps) return fail("scripted laps", scriptedLaps.error());
  for (const bool publicOnly : {false, true}) {
    const char* name = publicOnly ? "laps-public" : "laps";
    if (auto r = render::WriteBundle(platform::JoinPath(out, name), &scriptedStory->Story, &*scriptedPublic,
                                     render::Options{.PublicOnly = publicOnly, .LapsJSON = *scriptedLaps});
        !r) {
      return fail(name, r.error());
    }
  }

  // A recording of one lap without positions: the outline is the stand-in
  // oval under the real track's name.
  {
    const telemetry::SessionTelemetry demo = detect::BuildWatkinsGlenDemo();
    telemetry::SessionTelemetry oneLap = demo;
    oneLap.Frames.clear();
    oneLap.CarPool.clear();
    oneLap.HasLocalCoords = false;
    for (const telemetry::Frame& f : demo.Frames) {
      if (f.Lap != 1) break;
      telemetry::Frame g = f;
      g.LocalX = g.LocalY = g.LocalZ = 0;
      const telemetry::CarSpan cars = demo.Cars(f);
      const std::vector<telemetry::CarSample> samples(cars.begin(), cars.end());
      oneLap.AddFrame(g, samples);
    }
    detect::Options o;
    o.StoryID = "browser-standin";
    auto standIn = detect::Analyze(oneLap, o);
    if (!standIn) return fail("stand-in analyze", standIn.error());
    if (auto r = render::WriteBundle(platform::JoinPath(out, "standin"), &standIn->Story, nullptr, render::Options{});
        !r) {
      return fail("standin", r.error());
    }
  }

  // The rich story's clips are relative paths inside the bundle; give them
  // files so the player has something to load.
  for (const char* bundle : {"rich", "public"}) {
    const std::string clips = platform::JoinPath(platform::JoinPath(out, bundle), "clips");
    if (auto r = platform::MkdirAll(clips, 0755); !r) return fail("clips", r.error());
    for (const char* name : {"mom_01_chase.mp4", "mom_04.mp4", "mom_04_cockpit.mp4"}) {
      if (auto r = render::internal::writeFileMode(platform::JoinPath(clips, name),
                                                   std::string("\0\0\0\x18" "ftypmp42", 12), 0644);
          !r) {
        return fail(name, r.error());
      }
    }
  }

  // A page whose only data element is not valid JSON must say so on screen.
  auto page = render::RenderHTML(nullptr, &empty, render::Options{});
  if (!page) return fail("nodata", page.error());
  const std::string open = "<script id=\"story-data-public\" type=\"application/json\">";
  const std::size_t at = page->find(open);
  const std::size_t end = page->find("</script>", at);
  if (at == std::string::npos || end == std::string::npos) {
    return fail("nodata", base::Errorf("page has no public data element"));
  }
  page->replace(at + open.size(), end - at - open.size(), "{\"schema_version\": \"1.0\", broken");
  const std::string dir = platform::JoinPath(out, "nodata");
  if (auto r = platform::MkdirAll(dir, 0755); !r) return fail("nodata", r.error());
  if (auto r = render::internal::writeFileMode(platform::JoinPath(dir, "index.html"), *page, 0644); !r) {
    return fail("nodata", r.error());
  }
  std::printf("bundles written to %s\n", out.c_str());
  return 0;
}
