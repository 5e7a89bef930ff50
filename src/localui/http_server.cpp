#include "localui/http_server.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

namespace lapwright::localui {

const base::Error& ErrServerClosed = *new base::Error(base::Error::Sentinel("http: Server closed"));

namespace {

// One thread per connection, made when a connection arrives and no thread is
// free, up to a cap; beyond it connections wait their turn. Threads idle for
// a while end, so a burst leaves nothing behind. httplib's own pool is fixed
// at about the number of cores, where a few clients that send nothing would
// hold every thread.
//
// When every thread is taken, `onFull` runs for each connection that has to
// wait: the server then lets go of its oldest idle connection, whose thread
// takes the waiting one.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  ConnectionPool(std::size_t maxThreads, std::function<void()> onFull)
      : max_(std::max<std::size_t>(1, maxThreads)), onFull_(std::move(onFull)) {}
  ~ConnectionPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    bool full = false;
    {
      std::unique_lock lock(mu_);
      reapLocked();
      jobs_.push_back(std::move(fn));
      if (jobs_.size() > idle_ && live_ < max_) {
        ++live_;
        threads_.emplace_back([this] { work(); });
      } else {
        full = jobs_.size() > idle_;
        cv_.notify_one();
      }
    }
    if (full && onFull_) onFull_();
  }

  // True while a connection waits for a thread and none can be made (below
  // the cap a new thread is on its way to it).
  bool HasWaiting() {
    std::lock_guard lock(mu_);
    return jobs_.size() > idle_ && live_ >= max_;
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (;;) {
      std::list<std::thread> joining;
      {
        std::lock_guard lock(mu_);
        joining.swap(threads_);
        finished_.clear();
      }
      if (joining.empty()) return;
      for (std::thread& t : joining) t.join();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        if (stopping_) break;
        ++idle_;
        const bool got = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!got) break;
        continue;
      }
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    --live_;
    finished_.push_back(std::this_thread::get_id());
  }

  // Joins threads that have ended; they released the lock before we got it.
  void reapLocked() {
    if (finished_.empty()) return;
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end()) {
        it->join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    finished_.clear();
  }

  const std::size_t max_;
  const std::function<void()> onFull_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a shutdown that gave up waits for the cut requests to unwind.
// They need only a few system calls, but a loaded machine may not run them
// for a while; a thread still running when the process exits would race
// its exit.
constexpr milliseconds kUnwindTime{2000};

// Set by a reply that was sent before its request's body was read to the
// end (it says "Connection: close"); the connection then ends after it.
thread_local bool t_closeAfterReply = false;

struct ConnectionTimeouts {
  milliseconds header;
  milliseconds read;
  milliseconds write;
  milliseconds keepAlive;
};

// A request line and its headers together may hold this many bytes and
// lines; beyond either the request is refused as it arrives, before more of
// it is kept. httplib itself limits only each header line, after buffering
// it, and not their number.
constexpr std::size_t kMaxHeaderBytes = 64 << 10;
constexpr std::size_t kMaxHeaderLines = 200;

constexpr std::string_view kHeaderTooLargeBody = "{\"error\":\"request header fields too large\"}\n";

// What a connection is doing, for picking the one to let go when all are
// taken: between requests, or waiting for a request's headers, it is idle.
struct ConnectionState {
  std::atomic<bool> idle{true};
  std::atomic<Clock::rep> idleSince{Clock::now().time_since_epoch().count()};
  void SetIdle(bool v) {
    if (v) idleSince.store(Clock::now().time_since_epoch().count());
    idle.store(v);
  }
};

// A connection's bytes, received in blocks and handed to httplib a few at a
// time (its line reader asks for one byte per call). The request line and
// headers must all arrive before the header deadline; after them each read
// and each write has its own time-out.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t fd, const ConnectionTimeouts& t, ConnectionState& state)
      : fd_(fd), t_(t), state_(state) {}

  // The header deadline runs from here.
  void BeginRequest() {
    inHeader_ = true;
    tail_ = 0;
    headerBytes_ = 0;
    headerLines_ = 0;
    headerDeadline_ = Clock::now() + t_.header;
  }
  bool Buffered() const { return off_ < len_; }
  bool HeadersComplete() const { return !inHeader_; }
  bool Refused() const { return refused_; }

  // Reads and writes wait by themselves.
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == len_) {
      const ssize_t got = Fill();
      if (got <= 0) return got;
    }
    const std::size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    if (inHeader_) {
      for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(buf_[off_ + i]);
        tail_ = (tail_ << 8) | c;
        if (tail_ == 0x0d0a0d0au) {
          inHeader_ = false;
          // The request is in: from here until its reply has gone, the
          // connection is not one to let go.
          state_.SetIdle(false);
          break;
        }
        if (++headerBytes_ > kMaxHeaderBytes || (c == '\n' && ++headerLines_ > kMaxHeaderLines)) {
          Refuse();
          return -1;
        }
      }
    }
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (refused_) return -1;  // httplib's own 400 must not follow the 431
    std::size_t sent = 0;
    while (sent < size) {
      auto ready = platform::WaitSocket(fd_, true, t_.write);
      if (!ready || !*ready) return -1;
      auto n = platform::SocketSend(fd_, ptr + sent, size - sent);
      if (!n || *n == 0) return -1;
      sent += *n;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    (void)platform::SocketAddress(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    (void)platform::SocketAddress(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  // -1 on time-out or failure, 0 at the peer's end of stream.
  ssize_t Fill() {
    milliseconds wait = t_.read;
    if (inHeader_) {
      // However steadily bytes arrive, the headers must be complete in time.
      const auto left = std::chrono::duration_cast<milliseconds>(headerDeadline_ - Clock::now());
      if (left <= milliseconds(0)) return -1;
      wait = std::min(wait, left);
    }
    auto ready = platform::WaitSocket(fd_, false, wait);
    if (!ready || !*ready) return -1;
    auto n = platform::SocketRecv(fd_, buf_, sizeof buf_);
    if (!n) return -1;
    off_ = 0;
    len_ = *n;
    return static_cast<ssize_t>(*n);
  }

  // Answers 431 with the guard's headers (nothing of the request is
  // trusted) and ends the connection after it.
  void Refuse() {
    const std::string reply = fmt::format(
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Content-Length: {}\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\nCache-Control: no-store\r\nX-Frame-Options: DENY\r\n\r\n{}",
        kHeaderTooLargeBody.size(), kHeaderTooLargeBody);
    (void)write(reply.data(), reply.size());
    refused_ = true;
    // Half-closed, so what the client still sends does not reset the
    // connection before it has read the reply.
    platform::ShutdownSend(fd_);
  }

  socket_t fd_;
  ConnectionTimeouts t_;
  ConnectionState& state_;
  char buf_[16384];
  std::size_t off_ = 0, len_ = 0;
  bool inHeader_ = true;
  bool refused_ = false;
  std::uint32_t tail_ = 0;
  std::size_t headerBytes_ = 0;
  std::size_t headerLines_ = 0;
  Clock::time_point headerDeadline_;
};

// httplib's server, serving on a socket opened elsewhere, with its own
// connection loop: a deadline for each request's headers, idle connections
// let go as soon as a shutdown starts, and connections that can be cut when
// a shutdown gives up waiting.
class ListenerServer final : public httplib::Server {
 public:
  explicit ListenerServer(const ConnectionTimeouts& t) : timeouts_(t) {}

  // Takes the socket over; StopAccepting closes it from then on, even
  // before ServeSocket has begun.
  void Adopt(std::intptr_t fd) { svr_sock_ = static_cast<socket_t>(fd); }
  bool ServeSocket() {
    const bool ok = listen_after_bind();
    pool_.store(nullptr);  // gone with the accept loop
    return ok;
  }
  // Closing the listening socket wakes the accept loop, which then ends
  // after every connection thread has finished.
  void StopAccepting() {
    const socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) platform::CloseSocket(s);
  }
  // After the accept loop: httplib closes the socket itself when accept
  // fails (and keeps its number), so only a loop that ended well leaves it
  // to be closed here; a number the system may have handed out again is
  // never closed.
  void ReleaseAfterServing(bool loopEndedWell) {
    const socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (loopEndedWell && s != INVALID_SOCKET) platform::CloseSocket(s);
  }
  // Ends every open connection; the requests on them fail their next read
  // or write and unwind.
  void CutConnections() {
    std::lock_guard lock(connMu_);
    for (const auto& [fd, state] : conns_) platform::ShutdownSocket(fd);
  }

  // Ends the connection that has been idle longest (a client between
  // requests, or one that has not finished sending its headers), so that a
  // flood of connections that send nothing gives way to a new one. Nothing
  // happens when every connection is serving a request.
  void LetGoOldestIdle() {
    std::lock_guard lock(connMu_);
    socket_t oldest = INVALID_SOCKET;
    Clock::rep since = 0;
    for (const auto& [fd, state] : conns_) {
      if (!state->idle.load()) continue;
      const Clock::rep t = state->idleSince.load();
      if (oldest == INVALID_SOCKET || t < since) {
        oldest = fd;
        since = t;
      }
    }
    if (oldest == INVALID_SOCKET) return;
    // Not idle any more: the next connection to wait lets go of another.
    conns_.at(oldest)->idle.store(false);
    platform::ShutdownSocket(oldest);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    ConnectionState state;
    {
      std::lock_guard lock(connMu_);
      conns_.emplace(sock, &state);
    }
    GiveWayIfOthersWait();
    ConnectionStream strm(sock, timeouts_, state);
    strm.BeginRequest();
    bool ret = false;
    bool first = true;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!strm.Buffered() && !WaitForRequest(sock, first ? timeouts_.header : timeouts_.keepAlive)) break;
      if (!first) strm.BeginRequest();
      first = false;
      bool closed = false;
      t_closeAfterReply = false;
      ret = process_request(strm, left == 1, closed, nullptr);
      // A request whose headers never came in whole was answered 400, 431
      // or not at all; nothing after it on this connection can be trusted.
      if (!ret || closed || t_closeAfterReply || !strm.HeadersComplete()) break;
      state.SetIdle(true);
      GiveWayIfOthersWait();
    }
    {
      // Out of the set before the close, so that CutConnections never
      // touches a number the system has handed out again.
      std::lock_guard lock(connMu_);
      conns_.erase(sock);
    }
    if (strm.Refused()) LingerBriefly(sock);
    platform::CloseSocket(sock);
    return ret;
  }

  // A connection that turns idle while others wait for a thread lets the
  // oldest idle one go (perhaps itself). Without this a wait that began when
  // nothing was idle would last until some client's time-out.
  void GiveWayIfOthersWait() {
    ConnectionPool* pool = pool_.load();
    if (pool != nullptr && pool->HasWaiting()) LetGoOldestIdle();
  }

  // Reads and drops what a refused client still sends, for a moment, so
  // that closing with unread bytes does not reset the connection before the
  // client has read the reply. Bounded in time and bytes.
  static void LingerBriefly(socket_t sock) {
    char buf[16384];
    const auto end = Clock::now() + milliseconds(200);
    std::size_t dropped = 0;
    while (dropped < (256u << 10)) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      if (left <= milliseconds(0)) return;
      auto ready = platform::WaitSocket(sock, false, left);
      if (!ready || !*ready) return;
      auto n = platform::SocketRecv(sock, buf, sizeof buf);
      if (!n || *n == 0) return;
      dropped += *n;
    }
  }

  // Waits for the next request's first bytes; gives up at the time-out or
  // as soon as the server stops accepting.
  bool WaitForRequest(socket_t sock, milliseconds limit) const {
    const auto end = Clock::now() + limit;
    while (svr_sock_ != INVALID_SOCKET) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      if (left <= milliseconds(0)) return false;
      auto ready = platform::WaitSocket(sock, false, std::min(left, milliseconds(50)));
      if (!ready) return false;
      if (*ready) return true;
    }
    return false;
  }

  ConnectionTimeouts timeouts_;
  std::mutex connMu_;
  std::map<socket_t, ConnectionState*> conns_;

 public:
  // The accept loop's pool, set when it makes it; it outlives every
  // connection thread.
  std::atomic<ConnectionPool*> pool_{nullptr};
};

}  // namespace

class HttpServer::Impl {
 public:
  explicit Impl(const HttpServerOptions& opts)
      : http(ConnectionTimeouts{opts.readHeaderTimeout, opts.readTimeout, opts.writeTimeout, opts.keepAliveTimeout}) {
    // httplib puts these on every accepted socket as its own last resort.
    http.set_read_timeout(opts.readTimeout);
    http.set_write_timeout(opts.writeTimeout);
    http.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(opts.keepAliveTimeout).count());
    http.set_keep_alive_max_count(1000);
    // Each connection holds a descriptor; half of the process's allowance
    // is left for the files and pipes the requests themselves open.
    std::size_t cap = opts.maxConnections;
    if (auto limit = platform::OpenFileLimit()) cap = std::min(cap, std::max<std::size_t>(*limit / 2, 8));
    http.new_task_queue = [this, cap] {
      auto* pool = new ConnectionPool(cap, [this] { http.LetGoOldestIdle(); });
      http.pool_.store(pool);
      return pool;
    };
    // A reply sent before its request body was read ends the connection;
    // it must not also offer to keep it.
    http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.get_header_value("Connection") == "close") {
        res.headers.erase("Keep-Alive");
        t_closeAfterReply = true;
      }
    });
  }

  ListenerServer http;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool serving = false;
  bool served = false;
};

HttpServer::HttpServer(HttpServerOptions opts) : impl_(std::make_unique<Impl>(opts)) {}

HttpServer::~HttpServer() = default;

httplib::Server& HttpServer::http() { return impl_->http; }

base::Result<void> HttpServer::Serve(platform::TcpListener listener) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped || impl_->serving) {
      platform::CloseSocket(listener.handle);
      return base::Fail(ErrServerClosed);
    }
    impl_->serving = true;
    // Under the lock: a Shutdown from now on finds the socket to close,
    // and the accept loop then ends at once instead of serving on.
    impl_->http.Adopt(listener.handle);
  }
  const bool ok = impl_->http.ServeSocket();
  impl_->http.ReleaseAfterServing(ok);
  bool stopped;
  {
    std::lock_guard lock(impl_->mu);
    impl_->served = true;
    stopped = impl_->stopped;
  }
  impl_->cv.notify_all();
  if (stopped) return base::Fail(ErrServerClosed);
  if (!ok) return base::Failf("accept tcp {}: accept failed", listener.address);
  return base::Fail(ErrServerClosed);
}

base::Result<void> HttpServer::Shutdown(std::chrono::milliseconds grace, const std::function<void()>& onGiveUp) {
  std::unique_lock lock(impl_->mu);
  impl_->stopped = true;
  impl_->http.StopAccepting();
  if (!impl_->serving) return {};
  if (impl_->cv.wait_for(lock, grace, [&] { return impl_->served; })) return {};
  if (onGiveUp) {
    lock.unlock();
    onGiveUp();
    lock.lock();
  }
  // Requests blocked on their connection fail at once when it is cut and
  // unwind (removing what they made); the wait ends as soon as they have.
  impl_->http.CutConnections();
  impl_->cv.wait_for(lock, kUnwindTime, [&] { return impl_->served; });
  return base::Fail(base::ErrDeadlineExceeded);
}

}  // namespace lapwright::localui
