// The update endpoints: ask the update service for its latest version, and
// install a release through the update function.

#include <chrono>

#include <httplib.h>

#include "localui/internal.h"
#include "localui/server.h"
#include "version/version.h"

namespace lapwright::localui {

namespace {

constexpr std::chrono::seconds kCheckTimeout{15};
constexpr std::chrono::seconds kApplyTimeout{120};

}  // namespace

void Server::handleUpdateCheck(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET") return internal::writeErr(res, 405, "method not allowed");
  const base::Context ctx = base::Context::WithTimeout(root_, kCheckTimeout);
  auto info = updater::FetchVersionInfo(ctx, cfg_.HTTPClient, cfg_.WorkerURL);
  ctx.Cancel();

  // A service that cannot be reached is a normal answer the page shows as
  // offline, not an HTTP failure.
  base::JsonWriter w;
  w.BeginObject();
  w.Key("current_version");
  w.String(version::Version);
  if (info) {
    w.Key("download_url");
    w.String(info->DownloadURL);
    w.Key("latest_version");
    w.String(info->LatestVersion);
    w.Key("min_client_version");
    w.String(info->MinClientVersion);
  } else {
    w.Key("error");
    w.String(info.error().message());
  }
  w.Key("update_available");
  w.Bool(info && version::IsNewer(info->LatestVersion, version::Version));
  w.EndObject();
  internal::writeJSON(res, 200, std::move(w).Finish().value_or("{}"));
}

void Server::handleUpdateApply(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return internal::writeErr(res, 405, "method not allowed");
  // One install at a time: a second one would download the same release
  // again and swap the executable a second time under the first.
  if (applying_.exchange(true)) return internal::writeErr(res, 409, "an update is already being installed");
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{applying_};

  updater::Options opts;
  opts.BaseURL = cfg_.WorkerURL;
  opts.CurrentVersion = version::Version;
  opts.HTTPClient = cfg_.HTTPClient;
  const base::Context ctx = base::Context::WithTimeout(root_, kApplyTimeout);
  auto result = cfg_.UpdateFunc(ctx, opts);
  ctx.Cancel();
  if (!result) return internal::writeErr(res, 502, result.error().message());
  base::JsonWriter w;
  updater::WriteUpdateResult(w, *result);
  internal::writeJSON(res, 200, std::move(w).Finish().value_or("{}"));
}

}  // namespace lapwright::localui
