#include <curl/curl.h>

#include <mutex>
#include <optional>

#include "base/gofmt.h"
#include "updater/http_client.h"

namespace lapwright::updater {
namespace {

using base::Error;
using base::Result;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared with libcurl's callbacks for one exchange.
struct Exchange {
  const base::Context* ctx = nullptr;
  const HttpClient::StatusFn* on_status = nullptr;
  const HttpClient::BodyFn* on_body = nullptr;
  CURL* curl = nullptr;
  bool status_seen = false;
  bool location_seen = false;       // in the response now being received
  bool stopped = false;             // the caller asked to stop: not an error
  std::optional<Error> body_error;  // the caller's own error
};

bool reportStatus(Exchange& ex) {
  if (ex.status_seen) return !ex.stopped;
  ex.status_seen = true;
  long code = 0;
  curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &code);
  if (!(*ex.on_status)(static_cast<int>(code))) ex.stopped = true;
  return !ex.stopped;
}

// The status is reported at the blank line ending the headers of the final
// response: interim (1xx) responses and redirects that libcurl follows are
// passed over.
size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * nmemb;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    ex.location_seen = false;
  } else if (line.size() > 9 && curl_strnequal(data, "location:", 9)) {
    ex.location_seen = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code >= 100 && code < 200;
    const bool followed = code >= 300 && code < 400 && ex.location_seen;
    if (!interim && !followed && !reportStatus(ex)) return 0;
  }
  return n;
}

size_t writeBody(char* data, size_t size, size_t nmemb, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * nmemb;
  if (!reportStatus(ex)) return CURL_WRITEFUNC_ERROR;
  auto more = (*ex.on_body)(std::string_view(data, n));
  if (!more) {
    ex.body_error = std::move(more).error();
    return CURL_WRITEFUNC_ERROR;
  }
  if (!*more) {
    ex.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  return ex.ctx->Done() ? 1 : 0;
}

// Runs the transfer in small steps so that the end of ctx is noticed within
// a few tens of milliseconds, even while the peer sends nothing (libcurl's
// progress callback alone may wait a second between calls).
CURLcode perform(const base::Context& ctx, CURL* h) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return curl_easy_perform(h);
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
      }
      break;
    }
    if (ctx.Done()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  return rc;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) { globalInit(); }

  Result<void> Get(const base::Context& ctx, const std::string& url, const StatusFn& on_status,
                   const BodyFn& on_body) override {
    // Go's url.Error form, which the service's callers quote in their messages.
    const auto fail = [&](const std::string& why) { return base::Failf("Get {}: {}", base::Quote(url), why); };
    if (auto err = ctx.Err()) return base::Fail(base::Wrapf(*err, "Get {}: {}", base::Quote(url), *err));

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return fail("cannot start an HTTP transfer");
    Exchange ex;
    ex.ctx = &ctx;
    ex.on_status = &on_status;
    ex.on_body = &on_body;
    ex.curl = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    const bool plain_http = url.size() >= 7 && curl_strnequal(url.c_str(), "http://", 7);
    if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK) return fail("malformed URL");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, plain_http ? "http,https" : "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#if defined(_WIN32)
    // Trust what the system trusts rather than a bundle shipped beside us.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    // Through an HTTPS proxy the proxy's own CONNECT reply would otherwise
    // reach onHeader, and its blank line would be taken for the end of the
    // service's headers (with no status yet).
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = perform(ctx, h);
    if (ex.body_error) return base::Fail(*ex.body_error);
    if (ex.stopped) return {};
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      if (auto err = ctx.Err()) return base::Fail(base::Wrapf(*err, "Get {}: {}", base::Quote(url), *err));
    }
    if (rc != CURLE_OK) return fail(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
    reportStatus(ex);
    return {};
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout) {
  return std::make_unique<CurlClient>(timeout);
}

}  // namespace lapwright::updater
