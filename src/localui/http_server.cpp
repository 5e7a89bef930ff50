#include "localui/http_server.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include <httplib.h>

namespace lapwright::localui {

const base::Error ErrServerClosed = base::Error::Sentinel("http: Server closed");

namespace {

// One thread per connection, made when a connection arrives and no thread is
// free, up to a cap; beyond it connections wait their turn. Threads idle for
// a while end, so a burst leaves nothing behind. httplib's own pool is fixed
// at about the number of cores, where a few clients that send nothing would
// hold every thread.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(std::size_t maxThreads) : max_(std::max<std::size_t>(1, maxThreads)) {}
  ~ConnectionPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    reapLocked();
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && live_ < max_) {
      ++live_;
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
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
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// httplib's server, serving on a socket opened elsewhere.
class ListenerServer final : public httplib::Server {
 public:
  bool ServeSocket(std::intptr_t fd) {
    svr_sock_ = static_cast<socket_t>(fd);
    return listen_after_bind();
  }
  // Closing the listening socket wakes the accept loop, which then ends
  // after every connection thread has finished.
  void StopAccepting() {
    const socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) platform::CloseSocket(s);
  }
};

}  // namespace

class HttpServer::Impl {
 public:
  explicit Impl(const HttpServerOptions& opts) {
    http.set_read_timeout(opts.readTimeout);
    http.set_write_timeout(opts.writeTimeout);
    http.set_keep_alive_timeout(opts.keepAliveTimeout.count());
    http.set_keep_alive_max_count(1000);
    const std::size_t cap = opts.maxConnections;
    http.new_task_queue = [cap] { return new ConnectionPool(cap); };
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
  }
  const bool ok = impl_->http.ServeSocket(listener.handle);
  bool stopped;
  {
    std::lock_guard lock(impl_->mu);
    impl_->served = true;
    stopped = impl_->stopped;
  }
  impl_->cv.notify_all();
  if (stopped) return base::Fail(ErrServerClosed);
  impl_->http.StopAccepting();
  if (!ok) return base::Failf("accept tcp {}: accept failed", listener.address);
  return base::Fail(ErrServerClosed);
}

base::Result<void> HttpServer::Shutdown(std::chrono::milliseconds grace) {
  std::unique_lock lock(impl_->mu);
  impl_->stopped = true;
  impl_->http.StopAccepting();
  if (!impl_->serving) return {};
  if (!impl_->cv.wait_for(lock, grace, [&] { return impl_->served; })) return base::Fail(base::ErrDeadlineExceeded);
  return {};
}

}  // namespace lapwright::localui
