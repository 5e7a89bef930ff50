/*
 * Runs the analyze command, from flags to written bundle. One telemetry source is loaded into a
 * session, detection turns that into the private story, an optional summary step works on the
 * story, and the public story is built from the result. The lap document comes straight from the
 * session, and everything meets in WriteBundle. A step that fails returns its error at once, so
 * the bundle is written only after all earlier steps succeeded. runAnalyze supplies the job runner
 * and time limit that runAnalyzeWith takes as parameters.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

#include "base/flags.h"
#include "base/path_text.h"
#include "cli/cmd_analyze.h"
#include "cli/commands.h"
#include "detect/detect.h"
#include "detect/laps.h"
#include "platform/platform.h"
#include "render/render.h"
#include "story/privacy.h"
#include "telemetry/json_source.h"
#include "telemetry/ktb.h"

namespace lapwright::cli {

namespace {

template <typename T>
std::size_t CountOf(const std::optional<std::vector<T>>& list) {
  // A list that is absent counts the same as an empty one.
  return list ? list->size() : 0;
}

const char* BoolText(bool v) { return v ? "true" : "false"; }

}  // namespace

namespace detail {

Result<void> runAnalyzeWith(const Args& args, std::ostream& out, std::ostream& err, jobsrun::Runner& runner,
                            std::chrono::milliseconds summaryTimeout) {
  std::string ktbPath, jsonPath, outDir, driverName, carNum;
  std::int64_t subsessionID = 0;
  bool videoUIHidden = false, allowVisibleUI = false, summarize = false, publicPreview = false;
  base::FlagSet flags("analyze", err);
  flags.String(&ktbPath, "ktb", "Path to Vantor .ktb binary telemetry file");
  flags.String(&jsonPath, "telemetry-json", "Path to .rpy-playback telemetry JSON file");
  flags.String(&outDir, "out", "Output directory for generated storyboard bundle");
  flags.String(&driverName, "driver-name", "Override focal driver name (private view only)");
  flags.String(&carNum, "car-num", "Override focal car number");
  flags.Int64(&subsessionID, "subsession-id", "Override subsession ID (private view only)");
  flags.Bool(&videoUIHidden, "video-ui-hidden", "Confirm clips were captured with HUD/nameplates hidden");
  flags.Bool(&allowVisibleUI, "allow-visible-ui", "Allow public export even when video_ui_hidden=false");
  flags.Bool(&summarize, "summarize", "Enrich narratives via pre-tokenized ordvik llm-prompt-no-tools");
  flags.Bool(&publicPreview, "public-preview", "Export PII-scrubbed public_story.json and public-only viewer");
  flags.RefuseArguments();
  LW_CHECK(flags.Parse(args));
  LW_CHECK(base::CheckPathText(ktbPath));
  LW_CHECK(base::CheckPathText(jsonPath));
  LW_CHECK(base::CheckPathText(outDir));

  if (outDir.empty()) return base::Failf("--out <dir> is required");
  // The two tests are equal both when neither path is given and when both are, so one comparison
  // refuses either case.
  if (ktbPath.empty() == jsonPath.empty()) return base::Failf("specify exactly one of --ktb or --telemetry-json");

  std::unique_ptr<telemetry::TelemetrySource> source;
  if (!ktbPath.empty()) {
    source = std::make_unique<telemetry::KTBSource>(ktbPath);
  } else {
    source = std::make_unique<telemetry::JSONSource>(jsonPath);
  }
  const telemetry::SessionTelemetry session = LW_TRY(source->Load());

  detect::Options opts;
  opts.VideoUIHidden = videoUIHidden;
  opts.DriverName = driverName;
  opts.CarNum = carNum;
  opts.SubsessionID = subsessionID;
  detect::AnalysisResult analysis = LW_TRY(detect::Analyze(session, opts));
  // Refers into analysis, which must therefore live until the bundle is written. The summary gets
  // this same story by pointer and runs first, so BuildPublicStory sees it as the summary left it.
  story::Story& priv = analysis.Story;

  if (summarize) {
    const base::Context ctx = base::Context::WithTimeout(base::Context(), summaryTimeout);
    // The jobs tool runs in its own process group, out of reach of a Ctrl-C
    // at the terminal, and may wait minutes: an interrupt or termination
    // ends the summary through the context instead, so the tool is stopped
    // and its staging folder removed before the command fails.
    platform::SignalWatcher signals;
    // Shared with the watcher thread, which also uses signals and ctx by reference; all three are
    // declared before the thread and outlive it.
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
      if (signals.Wait([&] { return finished.load(); })) ctx.Cancel();
    });
    auto summarized = jobsrun::SummarizeStory(ctx, &runner, &priv, &analysis.Identities);
    // Must come before the join, since it is what ends the wait when no signal arrives. The join
    // must happen on success and failure alike, because destroying a joinable std::thread ends the
    // program.
    finished.store(true);
    watcher.join();
    ctx.Cancel();
    if (!summarized) {
      // A signal is looked at only after a failure; if the summary still succeeded, the command
      // goes on.
      if (signals.Received()) {
        return base::Fail(base::Wrapf(summarized.error(), "summarize via ordvik: {} ({})", summarized.error(),
                                      signals.SignalName()));
      }
      return base::Fail(base::Wrapf(summarized.error(), "summarize via ordvik: {}", summarized.error()));
    }
  }

  std::optional<story::Story> pub;
  // Any one of the three flags is enough to ask for a public story. Without them pub stays empty
  // and WriteBundle gets a null pointer.
  if (publicPreview || videoUIHidden || allowVisibleUI) {
    story::PublicOptions publicOpts;
    publicOpts.AllowVisibleUI = allowVisibleUI;
    pub = LW_TRY(story::BuildPublicStory(priv, publicOpts));
  }

  const detect::LapDocument laps = detect::BuildLapDocument(session);
  // The lap document does not pass through BuildPublicStory, so it is checked against the private
  // story separately, before anything is written.
  if (pub) LW_CHECK(detect::ScanLapDocumentForLeaks(laps, priv));
  const std::string lapsJSON = LW_TRY(detect::MarshalLapDocument(laps));

  render::Options renderOpts;
  // Follows --public-preview alone: with only --video-ui-hidden, pub is set while this stays
  // false.
  renderOpts.PublicOnly = publicPreview;
  renderOpts.LapsJSON = lapsJSON;
  LW_CHECK(render::WriteBundle(outDir, &priv, pub ? &*pub : nullptr, renderOpts));

  out << "Analyzed " << session.SourceKind << " -> " << outDir << " (" << CountOf(priv.moments) << " moments, "
      << CountOf(priv.corner_autopsies) << " corner autopsies, pedals=" << BoolText(session.HasPedalChannels)
      << ", public_exported=" << BoolText(pub.has_value()) << ")\n";
  return {};
}

}  // namespace detail

Result<void> runAnalyze(const Args& args, std::ostream& out, std::ostream& err) {
  jobsrun::CLIJobsRunner runner;
  return detail::runAnalyzeWith(args, out, err, runner,
                                std::chrono::duration_cast<std::chrono::milliseconds>(jobsrun::kSummaryTimeout));
}

}  // namespace lapwright::cli
