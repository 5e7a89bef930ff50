/*
 * Picks the command from the first word and hands it the remaining words and both writers. Help
 * and version are answered here, and the other commands' results are returned unchanged for main
 * to report.
 */
#include <ostream>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "cli/commands.h"
#include "platform/platform.h"
#include "version/version.h"

namespace lapwright::cli {

// The stream is a parameter because requested help goes to out, while the text for an unknown
// command goes to err.
void printUsage(std::ostream& w) {
  w << "Usage:\n"
       "  lapwright                                  Launch local Lapwright Studio in browser\n"
       "  lapwright studio [--addr 127.0.0.1:0] [--open=true] [--worker-url URL] [--out DIR]\n"
       "  lapwright demo --out <dir> [--public-preview]\n"
       "  lapwright analyze (--ktb <file> | --telemetry-json <file>) --out <dir> [options]\n"
       "  lapwright update [--worker-url URL] [--check] [--force] [--json]\n"
       "  lapwright version\n"
       "\n"
       "Analyze options:\n"
       "  --driver-name string      Override focal driver name (private view only)\n"
       "  --car-num string          Override focal car number\n"
       "  --subsession-id int64     Override subsession ID (private view only)\n"
       "  --video-ui-hidden         Mark clips as captured with replay HUD hidden (default false)\n"
       "  --allow-visible-ui        Acknowledge risk and export public preview without video_ui_hidden\n"
       "  --summarize               Run pre-tokenized ordvik llm-prompt-no-tools summarizer\n"
       "  --public-preview          Render bundle containing only PII-scrubbed public_story.json\n";
}

// A variable that is set but blank counts as unset. Commands use the result as the starting value
// of --worker-url, so the flag overrides both sources.
std::string defaultWorkerURL() {
  if (auto v = platform::Getenv("LAPWRIGHT_WORKER_URL")) {
    const std::string_view s = base::TrimUnicodeSpace(*v);
    if (!s.empty()) return std::string(s);
  }
  return version::DefaultWorkerURL;
}

Result<void> run(const Args& args, std::ostream& out, std::ostream& err) {
  // This test must stay ahead of args[0] and begin() + 1, which need at least one word.
  if (args.empty()) return runStudio({}, out, err);
  const std::string& cmd = args[0];
  const Args rest(args.begin() + 1, args.end());
  // Only the first word is compared, so in "demo --help" the flag goes to the demo command's own
  // parser.
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    printUsage(out);
    return {};
  }
  if (cmd == "version") {
    out << "lapwright " << version::Version << "\n";
    return {};
  }
  if (cmd == "demo") return runDemo(rest, out, err);
  if (cmd == "studio") return runStudio(rest, out, err);
  if (cmd == "update") return runUpdate(rest, out, err);
  if (cmd == "analyze") return runAnalyze(rest, out, err);
  printUsage(err);
  return base::Failf("unknown subcommand {} (expected 'studio', 'demo', 'analyze', 'update', or 'version')",
                     base::Quote(cmd));
}

}  // namespace lapwright::cli
