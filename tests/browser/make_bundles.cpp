// Writes the bundles the browser tests open, through the same WriteBundle the
// commands use:
//   rich/     private + public story with every moment kind, clips, autopsies
//   public/   the public story alone
//   empty/    a story whose lists are all empty
//   large/    the one-hour 64-car race (benchmarks)
//   analyzed/ Analyze and the public builder run on a generated 20-minute race
//   nodata/   a page whose data element holds broken JSON
//   standin/  a one-lap recording without positions (the stand-in outline)
// Usage: browser_bundle_tool OUT_DIR

#include <cstdio>
#include <string>

#include "common/race_gen.h"
#include "detect/detect.h"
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

  struct Bundle {
    const char* name;
    const story::Story* priv;
    const story::Story* pub;
  };
  for (const Bundle& b : {Bundle{"rich", &rich, &pub}, Bundle{"public", nullptr, &pub},
                          Bundle{"empty", &empty, nullptr}, Bundle{"large", &large, nullptr}}) {
    const std::string dir = platform::JoinPath(out, b.name);
    if (auto r = render::WriteBundle(dir, b.priv, b.pub, render::Options{}); !r) return fail(b.name, r.error());
  }

  // What the program itself makes of a race, private and public.
  testdata::RaceParams params;
  params.minutes = 20;
  params.cars = 24;
  detect::Options analysis;
  analysis.StoryID = "browser-analyzed";
  analysis.VideoUIHidden = true;
  auto analyzed = detect::Analyze(testdata::GenerateRace(params), analysis);
  if (!analyzed) return fail("analyze", analyzed.error());
  auto analyzedPublic = story::BuildPublicStory(analyzed->Story, story::PublicOptions{});
  if (!analyzedPublic) return fail("public story", analyzedPublic.error());
  if (auto r = render::WriteBundle(platform::JoinPath(out, "analyzed"), &analyzed->Story, &*analyzedPublic,
                                   render::Options{});
      !r) {
    return fail("analyzed", r.error());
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
      oneLap.AddFrame(g, demo.Cars(f));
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
