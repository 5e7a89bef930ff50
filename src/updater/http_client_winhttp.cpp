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

#include <atomic>
#include <condition_variable>
#include <mutex>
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

struct InternetHandle {
  HINTERNET h = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET v) : h(v) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// Ends a blocking exchange from the outside: WinHTTP aborts the synchronous
// call in progress on a request handle when that handle is closed. The
// watcher closes it when the context ends or the client's time-out passes.
class Watchdog {
 public:
  Watchdog(const base::Context& ctx, std::chrono::steady_clock::time_point deadline, HINTERNET request)
      : request_(request), thread_([this, &ctx, deadline] {
          std::unique_lock lock(mu_);
          while (!done_) {
            if (ctx.Done()) {
              reason_ = Reason::kContext;
            } else if (std::chrono::steady_clock::now() >= deadline) {
              reason_ = Reason::kTimeout;
            }
            if (reason_ != Reason::kNone) {
              WinHttpCloseHandle(request_);
              return;
            }
            cv_.wait_for(lock, std::chrono::milliseconds(20));
          }
        }) {}
  ~Watchdog() { Finish(); }

  enum class Reason { kNone, kContext, kTimeout };

  // Stops watching; closes the request unless the watcher already did.
  Reason Finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (reason_ == Reason::kNone && request_ != nullptr) WinHttpCloseHandle(request_);
    request_ = nullptr;
    return reason_;
  }

  // Whether the watcher has ended the exchange (so the handle is gone).
  Reason Fired() {
    std::lock_guard lock(mu_);
    return reason_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Reason reason_ = Reason::kNone;
  HINTERNET request_;
  std::thread thread_;
};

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
    const bool plain_http = parts.nScheme == INTERNET_SCHEME_HTTP;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    // The user's proxy settings (system-wide WinHTTP settings where the
    // automatic kind is not available).
    InternetHandle session(WinHttpOpen(L"lapwright", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.h == nullptr) {
      session.h = WinHttpOpen(L"lapwright", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (session.h == nullptr) return fail(winhttpError(GetLastError()));
    const int ms = static_cast<int>(std::min<long long>(timeout_.count(), INT_MAX));
    WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
    InternetHandle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
    if (connection.h == nullptr) return fail(winhttpError(GetLastError()));
    HINTERNET request = WinHttpOpenRequest(connection.h, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, plain_http ? 0 : WINHTTP_FLAG_SECURE);
    if (request == nullptr) return fail(winhttpError(GetLastError()));

    // At most 10 redirects; a plain-HTTP request (a loopback development
    // service) may be sent on to HTTPS, an HTTPS one never down to HTTP.
    DWORD policy = plain_http ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS
                              : WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD max_redirects = 10;
    WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max_redirects, sizeof max_redirects);
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);

    Watchdog watchdog(ctx, deadline, request);
    const auto transportFail = [&](DWORD code) -> Result<void> {
      switch (watchdog.Finish()) {
        case Watchdog::Reason::kContext:
          if (ctx.Err()) return ctxFail();
          break;
        case Watchdog::Reason::kTimeout:
          return fail("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
        case Watchdog::Reason::kNone:
          break;
      }
      return fail(winhttpError(code));
    };

    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request, nullptr)) {
      return transportFail(GetLastError());
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return transportFail(GetLastError());
    }
    if (watchdog.Fired() != Watchdog::Reason::kNone) return transportFail(ERROR_WINHTTP_OPERATION_CANCELLED);
    if (!on_status(static_cast<int>(status))) return {};

    std::string buf(64 * 1024, '\0');
    for (;;) {
      DWORD got = 0;
      if (!WinHttpReadData(request, buf.data(), static_cast<DWORD>(buf.size()), &got)) {
        return transportFail(GetLastError());
      }
      if (watchdog.Fired() != Watchdog::Reason::kNone) return transportFail(ERROR_WINHTTP_OPERATION_CANCELLED);
      if (got == 0) break;
      auto more = on_body(std::string_view(buf.data(), got));
      if (!more) return base::Fail(std::move(more).error());
      if (!*more) return {};
    }
    return {};
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout) {
  return std::make_unique<WinHttpClient>(timeout);
}

}  // namespace lapwright::updater
