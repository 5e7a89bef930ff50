#pragma once
// The HTTP server the studio runs in: cpp-httplib serving on a listener the
// caller opened, one thread per connection (up to a cap) so that a slow client
// never holds up another, read time-outs against clients that stall, and a
// shutdown that lets running requests finish within a grace period.
//
// Against clients that mean harm: a request line and headers of more than
// 64 KiB or 200 lines are answered 431 as they arrive, before more is kept;
// when every connection is taken, the one idle longest (between requests or
// still sending its headers) is let go for the newcomer.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "platform/platform.h"

namespace httplib {
class Server;
}

namespace lapwright::localui {

// Go's http.ErrServerClosed: what Serve returns after Shutdown. Never
// destroyed, so a serving thread still ending while the process exits can
// return it.
extern const base::Error& ErrServerClosed;  // "http: Server closed"

struct HttpServerOptions {
  // A request line and its headers must be in within this time, counted
  // from the connection (first request) or the request's first byte.
  std::chrono::milliseconds readHeaderTimeout{10000};
  // Each read of a body and each write of a reply.
  std::chrono::milliseconds readTimeout{30000};
  std::chrono::milliseconds writeTimeout{30000};
  // How long an idle kept-alive connection waits for its next request.
  std::chrono::milliseconds keepAliveTimeout{5000};
  // At most this many connections at once (and never more than half the
  // process's open-file limit); when all are taken, the one idle longest is
  // let go for a new one.
  std::size_t maxConnections = 256;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions opts = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The server to install handlers on, before Serve.
  httplib::Server& http();

  // Serves on the listener (taking it over) until Shutdown; then returns
  // ErrServerClosed. Any other result is a failure of the accept loop.
  [[nodiscard]] base::Result<void> Serve(platform::TcpListener listener);

  // Stops accepting, lets idle connections go, and waits for running
  // requests and the serving loop to end, at most `grace`. After that it cuts
  // the connections still open (their requests fail their next read or write)
  // and fails with context deadline exceeded; work that reads nothing more
  // goes on in the background. `onGiveUp`, when given, runs once the grace
  // period has passed, before the cut: the place to cancel such work, so it
  // can unwind within the same wait.
  [[nodiscard]] base::Result<void> Shutdown(std::chrono::milliseconds grace,
                                            const std::function<void()>& onGiveUp = {});

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lapwright::localui
