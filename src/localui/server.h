#pragma once
// The studio: a small web application served on a loopback address. Every
// request passes the guard (loopback Host, no foreign Origin, no cross-site
// fetch, the session cookie handed out once for the launch token, and the CSRF
// header on POST) before it reaches the route table.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "jobsrun/jobsrun.h"
#include "story/story.h"
#include "updater/http_client.h"
#include "updater/updater.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace lapwright::localui {

namespace internal {
class UploadFile;
}

// Every field is optional; NewServer fills the defaults.
struct Config {
  std::string WorkerURL;  // update service base address
  std::string OutDir;     // base folder of exports
  // Client for update requests; not owned, may be null (the updater's own).
  updater::HttpClient* HTTPClient = nullptr;
  // Runner for narrative summaries; null: the ordvik jobs tool.
  std::shared_ptr<jobsrun::Runner> JobsRunner;
  // Performs a self-update; empty: updater::SelfUpdate.
  updater::UpdateFunc UpdateFunc;
};

// The reply of the status endpoint and of the analysis and demo endpoints.
struct StatusResponse {
  std::string version;
  std::string worker_url;
  std::string default_out_dir;
  bool has_private = false;
  bool has_public = false;
  std::string story_id;                   // omitted when empty
  std::string track_name;                 // omitted when empty
  std::string car_name;                   // omitted when empty
  std::int64_t laps = 0;                  // omitted when 0
  std::int64_t moments_count = 0;         // omitted when 0
  std::int64_t corner_autopsies_count = 0;  // omitted when 0
  std::string source_kind;                // omitted when empty
  bool video_ui_hidden = false;
  std::string public_blocked_reason;      // omitted when empty
};
std::string MarshalStatus(const StatusResponse& s);

class Server {
 public:
  // NewServer; never fails. Tokens come from the system's cryptographic
  // random source and live only in memory.
  explicit Server(Config cfg);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Installs the request guard, ending in the route table, as the only
  // handler of `http` (an HttpServer's, which ends connections whose reply
  // went out before their body was read). The Server must outlive the
  // HTTP server's serving.
  void Handler(httplib::Server& http);

  // The one-time launch token: the first GET /?token=... that names it
  // spends it and receives the session cookie.
  const std::string& LaunchToken() const { return launchToken_; }
  const std::string& CSRFToken() const { return csrfToken_; }
  const Config& config() const { return cfg_; }
  const std::string& studioCSP() const { return studioCSP_; }

  StatusResponse snapshotStatus() const;

  // For a shutdown that stopped waiting: ends the work of requests still
  // running (summaries, downloads) and deletes the files they uploaded, so
  // nothing is left behind when the process exits.
  void AbandonRequests();

 private:
  struct StoryState {
    std::shared_ptr<const story::Story> priv;
    std::shared_ptr<const story::Story> pub;
    std::string sourceKind;
    std::string pubBlocked;
    // The lap document's JSON; null when there is none.
    std::shared_ptr<const std::string> laps;
  };
  using Reader = const httplib::ContentReader*;

  void guardAndRoute(const httplib::Request& req, httplib::Response& res, Reader reader);
  bool guard(const httplib::Request& req, httplib::Response& res);
  void route(const httplib::Request& req, httplib::Response& res, Reader reader);

  void handleIndex(const httplib::Request& req, httplib::Response& res);
  void handleStatus(const httplib::Request& req, httplib::Response& res);
  void handleDemo(const httplib::Request& req, httplib::Response& res);
  void handleAnalyze(const httplib::Request& req, httplib::Response& res, Reader reader);
  void handleExport(const httplib::Request& req, httplib::Response& res, Reader reader);
  void handleUpdateCheck(const httplib::Request& req, httplib::Response& res);
  void handleUpdateApply(const httplib::Request& req, httplib::Response& res);
  void handlePreviewPrivate(const httplib::Request& req, httplib::Response& res);
  void handlePreviewPublic(const httplib::Request& req, httplib::Response& res);

  struct AnalyzeInput;
  void analyzeAndStore(const AnalyzeInput& in, httplib::Response& res);
  bool receiveUpload(const httplib::Request& req, Reader reader, httplib::Response& res, AnalyzeInput& in,
                     internal::UploadFile& upload);
  void store(StoryState next);
  StoryState copyState() const;

  void trackUpload(const std::string& path);
  void untrackUpload(const std::string& path);

  Config cfg_;
  std::string launchToken_;
  std::atomic<bool> launchSpent_{false};
  // The session cookie's value: never printed, never in a URL.
  std::string sessionSecret_;
  std::string csrfToken_;
  std::string studioCSP_;

  mutable std::shared_mutex mu_;
  StoryState state_;

  // Cancelled when a shutdown gives up on running requests.
  base::Context root_ = base::Context::WithCancel(base::Context());
  std::atomic<bool> applying_{false};
  std::mutex uploadsMu_;
  std::set<std::string> uploads_;
};

std::unique_ptr<Server> NewServer(Config cfg);

namespace internal {

// 16 bytes of cryptographic randomness as 32 lower-case hex characters.
std::string randomCSRFToken();
// Lower-case hex, two characters per byte, high nibble first.
std::string hexOf(const unsigned char* raw, std::size_t n);

// The export folder for a name below baseDir (the story id when the name is
// blank); refuses names that are not one plain folder name and targets that
// would leave baseDir.
[[nodiscard]] base::Result<std::string> sanitizeExportDir(const std::string& baseDir, std::string_view rawSubdir,
                                                          const std::string& fallback);

// True exactly for "1", "on", "yes", "true" after trimming, in any case.
bool parseBoolForm(std::string_view v);

}  // namespace internal

}  // namespace lapwright::localui
