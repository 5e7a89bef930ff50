// The update client's HTTP on Windows: WinHTTP, so TLS peers are checked
// against the Windows certificate store and requests take the user's proxy
// settings, as every other program on the machine does.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winhttp.h>

#include <climits>
#include <condition_variable>
#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/gofmt.h"
#include "updater/http_client.h"

namespace lapwright::updater {
namespace {

using base::Result;

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string winhttpError(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connection refused";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset by peer";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "no such host";
    case ERROR_WINHTTP_TIMEOUT:
      return "i/o timeout";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return fmt::format("tls: failed to verify certificate (WinHTTP error {})", code);
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "redirect refused (more than 10, or from https to http)";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "malformed HTTP response";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return "unsupported protocol scheme or malformed URL";
    default:
      break;
  }
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0,
                                 nullptr);
  std::string s;
  if (n > 0) {
    const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    s.resize(static_cast<std::size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), s.data(), len, nullptr, nullptr);
  }
  if (buf != nullptr) LocalFree(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s.empty() ? fmt::format("WinHTTP error {}", code) : s;
}

// One exchange, shared between the calling thread and the worker that makes
// the blocking WinHTTP calls. The caller hands the status and the body to
// its callbacks itself and can walk away at any moment (context ended,
// time-out): a blocking WinHTTP call is not reliably cut short from another
// thread (Wine ignores the closing of the handle), so the worker finishes
// on its own, bounded by the WinHTTP time-outs, and frees what it holds.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  // Worker to caller.
  std::optional<DWORD> status;
  std::string body;           // read, not yet handed on
  bool body_done = false;
  std::optional<DWORD> error;  // a WinHTTP failure
  bool content_length_known = false;
  std::uint64_t content_length = 0;
  std::uint64_t received = 0;
  // Caller to worker.
  bool go_on = false;    // the status was taken: read the body
  bool abandon = false;  // the caller left
};

constexpr std::size_t kMaxBuffered = 1 << 20;

void closeAll(HINTERNET request, HINTERNET connection, HINTERNET session) {
  if (request != nullptr) WinHttpCloseHandle(request);
  if (connection != nullptr) WinHttpCloseHandle(connection);
  if (session != nullptr) WinHttpCloseHandle(session);
}

struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;
  bool plain_http = false;
};

void runExchange(const std::shared_ptr<Exchange>& ex, const Target& t, int timeout_ms) {
  const auto fail = [&](DWORD code, HINTERNET r, HINTERNET c, HINTERNET s) {
    closeAll(r, c, s);
    std::lock_guard lock(ex->mu);
    ex->error = code;
    ex->cv.notify_all();
  };
  // The user's proxy settings (the system-wide WinHTTP ones where the
  // automatic kind is not available).
  HINTERNET session = WinHttpOpen(L"lapwright", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) {
    session = WinHttpOpen(L"lapwright", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (session == nullptr) return fail(GetLastError(), nullptr, nullptr, nullptr);
  WinHttpSetTimeouts(session, timeout_ms, timeout_ms, timeout_ms, timeout_ms);
  HINTERNET connection = WinHttpConnect(session, t.host.c_str(), t.port, 0);
  if (connection == nullptr) return fail(GetLastError(), nullptr, nullptr, session);
  HINTERNET request = WinHttpOpenRequest(connection, L"GET", t.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, t.plain_http ? 0 : WINHTTP_FLAG_SECURE);
  if (request == nullptr) return fail(GetLastError(), nullptr, connection, session);

  // At most 10 redirects; a plain-HTTP request (a loopback development
  // service) may be sent on to HTTPS, an HTTPS one never down to HTTP.
  DWORD policy = t.plain_http ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS
                              : WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD max_redirects = 10;
  WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max_redirects, sizeof max_redirects);
  // One request per session: a kept-alive connection would only make the
  // server wait for a next request that never comes.
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION | WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);

  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request, nullptr)) {
    return fail(GetLastError(), request, connection, session);
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(GetLastError(), request, connection, session);
  }
  wchar_t length_text[32] = {};
  DWORD length_size = sizeof length_text;
  const bool has_length = WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                                              length_text, &length_size, WINHTTP_NO_HEADER_INDEX);
  {
    std::unique_lock lock(ex->mu);
    ex->status = status;
    if (has_length) {
      ex->content_length_known = true;
      ex->content_length = std::wcstoull(length_text, nullptr, 10);
    }
    ex->cv.notify_all();
    ex->cv.wait(lock, [&] { return ex->go_on || ex->abandon; });
    if (ex->abandon) {
      lock.unlock();
      return closeAll(request, connection, session);
    }
  }
  std::string buf(64 * 1024, '\0');
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(request, buf.data(), static_cast<DWORD>(buf.size()), &got)) {
      return fail(GetLastError(), request, connection, session);
    }
    std::unique_lock lock(ex->mu);
    if (got == 0) {
      ex->body_done = true;
      ex->cv.notify_all();
      break;
    }
    ex->body.append(buf.data(), got);
    ex->received += got;
    ex->cv.notify_all();
    ex->cv.wait(lock, [&] { return ex->body.size() < kMaxBuffered || ex->abandon; });
    if (ex->abandon) break;
  }
  closeAll(request, connection, session);
}

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Result<void> Get(const base::Context& ctx, const std::string& url, const StatusFn& on_status,
                   const BodyFn& on_body) override {
    // Go's url.Error form, which the service's callers quote in their messages.
    const auto fail = [&](const std::string& why) { return base::Failf("Get {}: {}", base::Quote(url), why); };
    const auto ctxFail = [&] {
      const base::Error err = *ctx.Err();
      return base::Fail(base::Wrapf(err, "Get {}: {}", base::Quote(url), err));
    };
    if (ctx.Err()) return ctxFail();
    const auto deadline = std::chrono::steady_clock::now() + timeout_;

    const std::wstring wurl = wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (wurl.empty() || !WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts)) {
      return fail("malformed URL");
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return fail("unsupported protocol scheme");
    }
    Target t;
    t.plain_http = parts.nScheme == INTERNET_SCHEME_HTTP;
    t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    t.port = parts.nPort;
    t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (t.path.empty()) t.path = L"/";

    auto ex = std::make_shared<Exchange>();
    const int ms = static_cast<int>(std::min<long long>(timeout_.count(), INT_MAX));
    std::thread(runExchange, ex, t, ms).detach();

    // Leaves the worker to finish alone.
    const auto abandon = [&] {
      std::lock_guard lock(ex->mu);
      ex->abandon = true;
      ex->cv.notify_all();
    };
    bool status_taken = false;
    for (;;) {
      std::unique_lock lock(ex->mu);
      ex->cv.wait_for(lock, std::chrono::milliseconds(20), [&] {
        return (!status_taken && ex->status) || !ex->body.empty() || ex->body_done || ex->error;
      });
      if (ctx.Done()) {
        lock.unlock();
        abandon();
        return ctxFail();
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        lock.unlock();
        abandon();
        return fail(status_taken ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                                 : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
      }
      if (!status_taken && ex->status) {
        const int status = static_cast<int>(*ex->status);
        lock.unlock();
        status_taken = true;
        if (!on_status(status)) {
          abandon();
          return {};
        }
        std::lock_guard relock(ex->mu);
        ex->go_on = true;
        ex->cv.notify_all();
        continue;
      }
      if (!ex->body.empty()) {
        std::string piece = std::move(ex->body);
        ex->body.clear();
        ex->cv.notify_all();
        lock.unlock();
        auto more = on_body(piece);
        if (!more) {
          abandon();
          return base::Fail(std::move(more).error());
        }
        if (!*more) {
          abandon();
          return {};
        }
        continue;
      }
      if (ex->error) {
        const DWORD code = *ex->error;
        lock.unlock();
        return fail(winhttpError(code));
      }
      if (ex->body_done) {
        // A connection that ends before the announced length is a broken
        // reply, even where WinHTTP reports a plain end of data.
        if (ex->content_length_known && ex->received < ex->content_length) return fail("unexpected EOF");
        return {};
      }
    }
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout) {
  return std::make_unique<WinHttpClient>(timeout);
}

}  // namespace lapwright::updater
