// Construction, the request guard, the route table, the studio page and the
// status endpoint.

#include "localui/server.h"

#include <sodium.h>

#include <array>
#include <exception>
#include <utility>

#include <boost/url/parse.hpp>
#include <httplib.h>

#include "localui/addr.h"
#include "localui/internal.h"
#include "render/render.h"
#include "studio_assets.h"
#include "version/version.h"

namespace lapwright::localui {

namespace {

using httplib::Request;
using httplib::Response;

constexpr std::string_view kSessionCookie = "lapwright_session";
constexpr std::string_view kCSRFHeader = "X-Lapwright-CSRF";
constexpr std::string_view kDefaultOutDir = "out/bundles";
constexpr std::size_t kMaxIgnoredBody = 64 << 10;
constexpr std::string_view kLaunchLinkUsed =
    "launch link already used (restart lapwright studio for a new one)";

// Whether any cookie named `name`, over all Cookie headers, holds `secret`:
// pairs split on ";", blanks trimmed, one pair of surrounding double quotes
// removed from the value. Every one is looked at, not only the first: a page
// on another port of this host can set a cookie of the same name with a
// longer path, which the browser then sends first.
bool anyCookieHolds(const Request& req, std::string_view name, std::string_view secret) {
  bool found = false;
  const std::size_t n = req.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < n; ++i) {
    const std::string line = req.get_header_value("Cookie", i);
    std::string_view rest = line;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      std::string_view part = internal::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // No early return: the time taken does not tell which one matched.
      if (internal::tokenEquals(internal::TrimSpace(value), secret)) found = true;
    }
  }
  return found;
}

// Go's url.URL Host and Hostname for an Origin value, when it is an absolute
// http or https URL.
bool originAllowed(std::string_view origin, std::string_view host) {
  auto u = boost::urls::parse_uri(origin);
  if (!u) return false;
  const std::string scheme = internal::ToLower(u->scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (!u->has_authority()) return false;
  const std::string hostPort(u->encoded_host_and_port());
  if (internal::ToLower(hostPort) != internal::ToLower(host)) return false;
  return isLoopbackHostname(std::string_view(u->encoded_host()));
}

void replaceFirst(std::string& text, std::string_view placeholder, std::string_view value) {
  const std::size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

namespace internal {

std::string randomCSRFToken() {
  std::array<unsigned char, 16> raw{};
  randombytes_buf(raw.data(), raw.size());
  const std::string out = hexOf(raw.data(), raw.size());
  sodium_memzero(raw.data(), raw.size());
  return out;
}

std::string hexOf(const unsigned char* raw, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char b = raw[i];
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace internal

std::string MarshalStatus(const StatusResponse& s) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("version");
  w.String(s.version);
  w.Key("worker_url");
  w.String(s.worker_url);
  w.Key("default_out_dir");
  w.String(s.default_out_dir);
  w.Key("has_private");
  w.Bool(s.has_private);
  w.Key("has_public");
  w.Bool(s.has_public);
  auto optText = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  auto optInt = [&](std::string_view key, std::int64_t v) {
    if (v == 0) return;
    w.Key(key);
    w.Int(v);
  };
  optText("story_id", s.story_id);
  optText("track_name", s.track_name);
  optText("car_name", s.car_name);
  optInt("laps", s.laps);
  optInt("moments_count", s.moments_count);
  optInt("corner_autopsies_count", s.corner_autopsies_count);
  optText("source_kind", s.source_kind);
  w.Key("video_ui_hidden");
  w.Bool(s.video_ui_hidden);
  optText("public_blocked_reason", s.public_blocked_reason);
  w.EndObject();
  // Only texts, booleans and integers: nothing here can fail to encode.
  return std::move(w).Finish().value_or("{}");
}

Server::Server(Config cfg) : cfg_(std::move(cfg)) {
  std::string worker(internal::TrimSpace(cfg_.WorkerURL));
  if (worker.empty()) worker = std::string(internal::TrimSpace(version::DefaultWorkerURL));
  while (!worker.empty() && worker.back() == '/') worker.pop_back();
  cfg_.WorkerURL = worker;
  if (internal::TrimSpace(cfg_.OutDir).empty()) cfg_.OutDir = std::string(kDefaultOutDir);
  if (!cfg_.JobsRunner) cfg_.JobsRunner = std::make_shared<jobsrun::CLIJobsRunner>();
  if (!cfg_.UpdateFunc) cfg_.UpdateFunc = &updater::SelfUpdate;

  studioCSP_ = fmt::format(
      "default-src 'none'; script-src 'sha256-{}'; style-src 'sha256-{}'; img-src 'self' data:; "
      "connect-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'",
      render::sha256Base64(assets::studio_js), render::sha256Base64(assets::studio_css));

  // randombytes_buf needs sodium_init first; it is idempotent and thread-safe.
  if (sodium_init() < 0) std::terminate();
  launchToken_ = internal::randomCSRFToken();
  csrfToken_ = internal::randomCSRFToken();
  // The session secret is drawn on its own: the launch token travels on a
  // command line (the browser's), where other local users can read it; this
  // one only ever goes to the browser in the cookie.
  std::array<unsigned char, 32> raw{};
  randombytes_buf(raw.data(), raw.size());
  sessionSecret_ = internal::hexOf(raw.data(), raw.size());
  sodium_memzero(raw.data(), raw.size());
}

std::unique_ptr<Server> NewServer(Config cfg) { return std::make_unique<Server>(std::move(cfg)); }

void Server::Handler(httplib::Server& http) {
  // A POST goes on to the content-reader route, where its body can be
  // streamed; every other method is answered here, before httplib would read
  // or route anything.
  http.set_pre_routing_handler([this](const Request& req, Response& res) {
    if (req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
    guardAndRoute(req, res, nullptr);
    if (internal::hasBody(req)) internal::closeAfterReply(res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Any path at all: "." would not match a line break that a path such as
  // "/x%0A" decodes to, and httplib would answer it past the guard.
  http.Post("[\\s\\S]*", [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
    guardAndRoute(req, res, &reader);
  });
}

void Server::guardAndRoute(const Request& req, Response& res, Reader reader) {
  // Handlers that ignore the body (demo, install, refusals) leave it in the
  // stream, where it would be read as the next request on the connection.
  bool used = false;
  std::optional<httplib::ContentReader> tracked;
  if (reader != nullptr) {
    tracked.emplace(
        [&](httplib::ContentReceiver receiver) {
          used = true;
          return (*reader)(std::move(receiver));
        },
        [&](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
          used = true;
          return (*reader)(std::move(header), std::move(receiver));
        });
  }
  bool passed = false;
  try {
    passed = guard(req, res);
    if (passed) route(req, res, tracked ? &*tracked : nullptr);
  } catch (const std::exception&) {
    // Only allocation can throw below; the request ends, the studio goes on.
    res.headers.erase("Content-Type");
    internal::writeErr(res, 500, "internal error");
  }
  if (reader == nullptr || used || !internal::hasBody(req)) return;
  // A refused request's body is not read at all; a small ignored one is
  // skipped so the connection can serve the page's next request.
  if (!passed || !internal::discardBody(req, *reader, kMaxIgnoredBody)) internal::closeAfterReply(res);
}

bool Server::guard(const Request& req, Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Frame-Options", req.path.starts_with("/preview/") ? "SAMEORIGIN" : "DENY");

  const std::string hostHeader(internal::TrimSpace(req.get_header_value("Host")));
  std::string hostname = hostHeader;
  if (auto parts = splitHostPort(hostHeader)) hostname = parts->first;
  if (!isLoopbackHostname(hostname)) {
    internal::writeErr(res, 403, "forbidden Host header");
    return false;
  }

  if (req.has_header("Origin")) {
    const std::string origin(internal::TrimSpace(req.get_header_value("Origin")));
    if (!origin.empty() && !originAllowed(origin, hostHeader)) {
      internal::writeErr(res, 403, "forbidden Origin header");
      return false;
    }
  }

  if (internal::ToLower(internal::TrimSpace(req.get_header_value("Sec-Fetch-Site"))) == "cross-site") {
    internal::writeErr(res, 403, "forbidden cross-site request");
    return false;
  }

  const bool hasSession = anyCookieHolds(req, kSessionCookie, sessionSecret_);
  if (req.path == "/" && req.method == "GET") {
    const std::string token(internal::TrimSpace(req.get_param_value("token")));
    if (!token.empty()) {
      const bool right = internal::tokenEquals(token, launchToken_);
      // The first exchange spends the link; a copy of it seen elsewhere
      // (the browser's command line) is worthless from then on.
      bool expected = false;
      if (right && launchSpent_.compare_exchange_strong(expected, true)) {
        res.set_header("Set-Cookie",
                       fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kSessionCookie, sessionSecret_));
        res.set_header("Location", "/");
        res.status = 303;
      } else if (right && hasSession) {
        // The same browser opening the link again (a restored tab): its
        // cookie already holds the session.
        res.set_header("Location", "/");
        res.status = 303;
      } else if (right) {
        internal::writeErr(res, 403, kLaunchLinkUsed);
      } else {
        internal::writeErr(res, 403, "invalid launch token");
      }
      return false;
    }
  }

  if (!hasSession) {
    internal::writeErr(res, 403, "missing or invalid studio session");
    return false;
  }

  if (req.method == "POST") {
    const std::string csrf(internal::TrimSpace(req.get_header_value(std::string(kCSRFHeader).c_str())));
    if (!internal::tokenEquals(csrf, csrfToken_)) {
      internal::writeErr(res, 403, "missing or invalid CSRF token");
      return false;
    }
  }
  return true;
}

void Server::route(const Request& req, Response& res, Reader reader) {
  const std::string& p = req.path;
  if (p == "/api/status") return handleStatus(req, res);
  if (p == "/api/demo") return handleDemo(req, res);
  if (p == "/api/analyze") return handleAnalyze(req, res, reader);
  if (p == "/api/export") return handleExport(req, res, reader);
  if (p == "/api/update/check") return handleUpdateCheck(req, res);
  if (p == "/api/update/apply") return handleUpdateApply(req, res);
  if (p == "/preview/private") return handlePreviewPrivate(req, res);
  if (p == "/preview/public") return handlePreviewPublic(req, res);
  handleIndex(req, res);
}

void Server::handleIndex(const Request& req, Response& res) {
  if (req.path != "/") return internal::writeErr(res, 404, "not found");
  if (req.method != "GET") return internal::writeErr(res, 405, "method not allowed");

  base::JsonWriter w;
  w.BeginObject();
  w.Key("csrf_token");
  w.String(csrfToken_);
  w.Key("default_out_dir");
  w.String(cfg_.OutDir);
  w.Key("version");
  w.String(version::Version);
  w.Key("worker_url");
  w.String(cfg_.WorkerURL);
  w.EndObject();
  auto config = std::move(w).Finish();
  if (!config) return internal::writeErr(res, 500, "failed to render studio config");

  std::string page(assets::studio_html);
  replaceFirst(page, "__APP_VERSION__", version::Version);
  replaceFirst(page, "__STUDIO_CSS__", assets::studio_css);
  replaceFirst(page, "__STUDIO_CONFIG__", render::escapeEmbeddedJSON(*config));
  replaceFirst(page, "__STUDIO_JS__", assets::studio_js);
  res.status = 200;
  res.set_header("Content-Security-Policy", studioCSP_);
  res.set_content(page, "text/html; charset=utf-8");
}

void Server::handleStatus(const Request& req, Response& res) {
  if (req.method != "GET") return internal::writeErr(res, 405, "method not allowed");
  internal::writeJSON(res, 200, MarshalStatus(snapshotStatus()));
}

StatusResponse Server::snapshotStatus() const {
  StatusResponse s;
  s.version = version::Version;
  s.worker_url = cfg_.WorkerURL;
  s.default_out_dir = cfg_.OutDir;
  std::shared_lock lock(mu_);
  s.has_private = state_.priv != nullptr;
  s.has_public = state_.pub != nullptr;
  s.source_kind = state_.sourceKind;
  if (const story::Story* p = state_.priv.get()) {
    s.story_id = p->story_id;
    s.track_name = p->session.track_name;
    s.car_name = p->session.car_name;
    s.laps = p->session.laps;
    s.moments_count = p->moments ? static_cast<std::int64_t>(p->moments->size()) : 0;
    s.corner_autopsies_count = p->corner_autopsies ? static_cast<std::int64_t>(p->corner_autopsies->size()) : 0;
    s.video_ui_hidden = p->privacy.video_ui_hidden;
    s.public_blocked_reason = state_.pubBlocked;
  }
  return s;
}

void Server::store(StoryState next) {
  std::unique_lock lock(mu_);
  state_ = std::move(next);
}

Server::StoryState Server::copyState() const {
  std::shared_lock lock(mu_);
  return state_;
}

void Server::trackUpload(const std::string& path) {
  std::lock_guard lock(uploadsMu_);
  uploads_.insert(path);
}

void Server::untrackUpload(const std::string& path) {
  std::lock_guard lock(uploadsMu_);
  uploads_.erase(path);
}

}  // namespace lapwright::localui
