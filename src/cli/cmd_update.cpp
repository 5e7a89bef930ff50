/*
 * Runs the update command: parse the flags, run the given update function, then report as JSON or
 * as a line of text. The update runs on the calling thread while a second thread waits for a
 * signal; the two share a cancellable context and a finished flag.
 */
#include <atomic>
#include <ostream>
#include <thread>

#include "base/flags.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "cli/cmd_update.h"
#include "cli/commands.h"
#include "platform/platform.h"
#include "version/version.h"

namespace lapwright::cli {
namespace detail {

Result<void> runUpdateWith(const Args& args, std::ostream& out, std::ostream& err,
                           const std::string& default_worker_url, const updater::UpdateFunc& update) {
  std::string worker_url = default_worker_url;
  bool check = false;
  bool force = false;
  bool json = false;
  base::FlagSet flags("update", err);
  flags.String(&worker_url, "worker-url", "Cloudflare Worker URL");
  flags.Bool(&check, "check", "Only check for updates without installing");
  flags.Bool(&force, "force", "Reinstall even if already on the latest version");
  flags.Bool(&json, "json", "Machine-readable JSON output");
  flags.RefuseArguments();
  LW_CHECK(flags.Parse(args));

  // Trimming comes first, so a URL of nothing but spaces is refused as missing.
  worker_url = std::string(base::TrimUnicodeSpace(worker_url));
  if (worker_url.empty()) return base::Failf("--worker-url (or LAPWRIGHT_WORKER_URL) is required");

  updater::Options opts;
  opts.BaseURL = worker_url;
  opts.CurrentVersion = version::Version;
  opts.Force = force;
  opts.CheckOnly = check;
  // No time limit, but an interrupt or termination ends the requests through
  // the context: the partial download beside the executable is removed, and
  // a swap already under way finishes instead of stopping between renames.
  const base::Context ctx = base::Context::WithCancel(base::Context());
  auto updated = [&] {
    platform::SignalWatcher signals;
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
      // Wait returns true on a signal and false once the predicate holds, so a normal finish does
      // not cancel here.
      if (signals.Wait([&] { return finished.load(); })) ctx.Cancel();
    });
    auto r = update(ctx, opts);
    // The flag must be set before the join, since without a signal it is what ends the watcher's
    // wait. The join must come before the return, because the thread uses these locals by
    // reference.
    finished.store(true);
    watcher.join();
    return r;
  }();
  ctx.Cancel();
  const updater::UpdateResult result = LW_TRY(std::move(updated));

  // JSON takes precedence: with both --json and --check the result is written as JSON and the text
  // branches are skipped.
  if (json) {
    base::JsonWriter w(base::JsonStyle::kIndented);
    updater::WriteUpdateResult(w, result);
    out << LW_TRY(std::move(w).Finish()) << "\n";
  } else if (check) {
    // A check installs nothing, so the message rests on comparing versions and not on
    // result.Updated.
    if (version::IsNewer(result.TargetVersion, version::Version)) {
      out << "lapwright " << version::Version << " -> " << result.TargetVersion
          << " available (run: lapwright update --worker-url " << worker_url << ")\n";
    } else {
      out << "lapwright " << version::Version << " is up to date\n";
    }
  } else if (result.Updated) {
    out << "Updated lapwright " << version::Version << " -> " << result.TargetVersion << " ("
        << result.ExecutablePath << ")\n";
  } else {
    out << "lapwright " << version::Version << " is already up to date\n";
  }
  return {};
}

}  // namespace detail

Result<void> runUpdate(const Args& args, std::ostream& out, std::ostream& err) {
  return detail::runUpdateWith(args, out, err, defaultWorkerURL(), &updater::SelfUpdate);
}

}  // namespace lapwright::cli
