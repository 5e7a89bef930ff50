/*
 * Builds the scripted demo session and turns it into a storyboard bundle on disk. The session is
 * analysed into a private story, the public story is derived from that one, and the lap document
 * comes straight from the session; all three meet in the bundle writer. The first step to fail
 * ends the command with its error, before the bundle is written.
 */
#include <ostream>

#include "base/flags.h"
#include "base/path_text.h"
#include "cli/commands.h"
#include "detect/detect.h"
#include "detect/laps.h"
#include "render/render.h"
#include "story/privacy.h"

namespace lapwright::cli {

namespace {

constexpr const char* kDemoStoryID = "rst_20261220_watkins_gt3_demo";
constexpr const char* kDemoPublicSlug = "watkins-glen-gt3-demo";

// An absent list counts as 0, so the closing message can print both lists without testing them.
template <typename T>
std::size_t CountOf(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

}  // namespace

Result<void> runDemo(const Args& args, std::ostream& out, std::ostream& err) {
  std::string outDir;
  bool publicPreview = false;
  base::FlagSet flags("demo", err);
  flags.String(&outDir, "out", "Output directory for generated storyboard bundle");
  flags.Bool(&publicPreview, "public-preview", "Render bundle containing only PII-scrubbed public data");
  flags.RefuseArguments();
  LW_CHECK(flags.Parse(args));
  LW_CHECK(base::CheckPathText(outDir));
  if (outDir.empty()) return base::Failf("--out <dir> is required");

  const telemetry::SessionTelemetry session = detect::BuildWatkinsGlenDemo();
  detect::Options opts;
  opts.StoryID = kDemoStoryID;
  opts.VideoUIHidden = true;
  detect::AnalysisResult analysis = LW_TRY(detect::Analyze(session, opts));
  // The demo's story id and slug are the program's own words, like its texts.
  analysis.Story.Own.Add(kDemoStoryID);
  // Both words have to be in Own before BuildPublicStory and the leak scan below are given this
  // story.
  analysis.Story.Own.Add(kDemoPublicSlug);

  story::PublicOptions publicOpts;
  publicOpts.PublicSlug = kDemoPublicSlug;
  const story::Story pub = LW_TRY(story::BuildPublicStory(analysis.Story, publicOpts));

  const detect::LapDocument laps = detect::BuildLapDocument(session);
  // The scan holds the lap document against the private story, and a failure here stops the
  // command before the document is serialised.
  LW_CHECK(detect::ScanLapDocumentForLeaks(laps, analysis.Story));
  const std::string lapsJSON = LW_TRY(detect::MarshalLapDocument(laps));

  render::Options renderOpts;
  renderOpts.PublicOnly = publicPreview;
  renderOpts.LapsJSON = lapsJSON;
  LW_CHECK(render::WriteBundle(outDir, &analysis.Story, &pub, renderOpts));

  out << "Generated demo storyboard in " << outDir << " (" << CountOf(analysis.Story.moments) << " moments, "
      << CountOf(analysis.Story.corner_autopsies) << " corner autopsies, public_only=" << (publicPreview ? "true" : "false")
      << ")\n";
  return {};
}

}  // namespace lapwright::cli
