#pragma once
// The HTTP client the update code talks through. One GET at a time per call;
// the body is pushed to the caller in pieces, so nothing forces a reply to be
// held in memory whole and the caller decides where to stop reading.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace lapwright::updater {

class HttpClient {
 public:
  // Called once, when the status line and headers are in. Returning false ends
  // the exchange there without reading the body (Get then succeeds).
  using StatusFn = std::function<bool(int status)>;
  // Called with each piece of the body. Returning false ends the transfer
  // early without an error (the caller has read all it wants); returning an
  // error aborts the transfer and Get returns that same error.
  using BodyFn = std::function<base::Result<bool>(std::string_view piece)>;

  virtual ~HttpClient() = default;

  // GET url with no extra headers. The exchange ends when ctx ends (its
  // error, context canceled / context deadline exceeded, is the cause), at the
  // client's own time-out, or on a transport failure. A failure reported
  // after on_status ran happened while the body was being read.
  [[nodiscard]] virtual base::Result<void> Get(const base::Context& ctx, const std::string& url,
                                               const StatusFn& on_status, const BodyFn& on_body) = 0;
};

// A libcurl client: TLS peers verified against the system's CA store, at most
// 10 redirects (to HTTPS only, unless the request itself was plain HTTP),
// `timeout` bounding each whole exchange including the body.
std::unique_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout);

}  // namespace lapwright::updater
