// The connection rules of the studio's HTTP server: a deadline for a
// request's headers however slowly they trickle in, idle connections let
// go, and slow clients never hold up anyone else.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <algorithm>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "base/json_writer.h"
#include "common/capture_json.h"
#include "detect/detect.h"
#include "harness.h"
#include "platform/platform.h"

namespace lapwright::localui::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// True once the server has closed the connection (end of stream or reset);
// whatever it sent before is read past.
bool Closed(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

HttpServerOptions Quick() {
  HttpServerOptions o;
  o.readHeaderTimeout = 400ms;
  o.readTimeout = 2s;
  o.keepAliveTimeout = 300ms;
  return o;
}

TEST(StudioConnections, HeadersThatTrickleInAreCutAtTheDeadline) {
  Studio studio({}, Quick());
  const int fd = Connect(studio.port());
  ASSERT_GE(fd, 0);
  const std::string head = "GET /api/status HTTP/1.1\r\nHost: " + studio.Host() + "\r\nX-Slow: ";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // One byte every 50 ms: each read is quick, the headers never end.
  const auto start = Clock::now();
  bool closed = false;
  while (Clock::now() - start < 10s && !closed) {
    (void)::send(fd, "a", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(50ms);
    closed = Closed(fd);
  }
  const auto took = Clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 6s);  // per-read time-outs alone would never end it
}

TEST(StudioConnections, SilentAndIdleConnectionsAreLetGo) {
  Studio studio({}, Quick());
  // Connected, nothing sent: dropped after the header time-out.
  const int silent = Connect(studio.port());
  // One request, then idle: dropped after the keep-alive time-out.
  const int idle = Connect(studio.port());
  const std::string req = "GET /api/status HTTP/1.1\r\nHost: " + studio.Host() +
                          "\r\nCookie: lapwright_session=" + studio.Session() + "\r\n\r\n";
  ASSERT_EQ(::send(idle, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[4096];
  ASSERT_GT(::recv(idle, buf, sizeof buf, 0), 0);
  std::this_thread::sleep_for(900ms);
  EXPECT_TRUE(Closed(silent));
  EXPECT_TRUE(Closed(idle));
  ::close(silent);
  ::close(idle);
}

TEST(StudioConnections, SlowClientsDoNotHoldUpOthers) {
  Studio studio;  // the real time-outs: slow clients stay for seconds
  std::vector<int> slow;
  for (int i = 0; i < 100; ++i) {
    const int fd = Connect(studio.port());
    ASSERT_GE(fd, 0);
    (void)::send(fd, "GET /api/status HTTP/1.1\r\nHost: 127", 35, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(studio.Get("/api/status").status, 200);
    EXPECT_LT(Clock::now() - start, 3s);
  }
  for (int fd : slow) ::close(fd);
}

// A status request on a fresh connection, and how long its reply took.
std::pair<int, Clock::duration> TimedStatus(const Studio& studio) {
  const auto start = Clock::now();
  const int status = studio.Get("/api/status").status;
  return {status, Clock::now() - start};
}

// The process's resident set in KiB, from /proc/self/status.
long ResidentKiB() {
  const std::string text = platform::ReadFile("/proc/self/status").value_or("");
  const std::size_t at = text.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 6);
}

TEST(StudioConnections, OversizedRequestHeadsAreRefusedWith431) {
  Studio studio;
  const std::string start = "GET /api/status HTTP/1.1\r\nHost: " + studio.Host() +
                            "\r\nConnection: close\r\nCookie: lapwright_session=" + studio.Session() + "\r\n";
  auto lines = [](int n, std::size_t width) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "X-Pad-" + std::to_string(i) + ": " + std::string(width, 'a') + "\r\n";
    return h;
  };
  struct Row {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Row> rows = {
      {"just under both limits", start + lines(150, 380) + "\r\n", 200},
      {"a request line of 70 KiB", "GET /api/status?" + std::string(70 << 10, 'q') + " HTTP/1.1\r\n\r\n", 431},
      {"one header of 70 KiB", start + "X-Big: " + std::string(70 << 10, 'b') + "\r\n\r\n", 431},
      {"80 KiB in lines of 2 KiB", start + lines(40, 2048) + "\r\n", 431},
      {"300 short lines", start + lines(300, 1) + "\r\n", 431},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply r = RawRequest(studio.port(), row.request);
    EXPECT_EQ(r.status, row.status) << r.raw.substr(0, 200);
    if (row.status == 431) {
      EXPECT_EQ(r.Error(), "request header fields too large");
      EXPECT_EQ(r.Header("connection"), "close");
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
      EXPECT_EQ(r.Header("cache-control"), "no-store");
    }
  }
}

TEST(StudioConnections, HeaderFloodStaysSmallAndOthersAreServed) {
  Studio studio;
  const long before = ResidentKiB();
  std::atomic<int> running{8};
  std::atomic<long> refused{0};
  // Eight clients at once, each sending 16 MiB of header lines.
  std::vector<std::thread> flood;
  for (int c = 0; c < 8; ++c) {
    flood.emplace_back([&] {
      const std::string line = "X-Flood: " + std::string(990, 'f') + "\r\n";
      std::string block;
      while (block.size() < (256u << 10)) block += line;
      const int fd = Connect(studio.port());
      if (fd >= 0) {
        const std::string head = "GET /api/status HTTP/1.1\r\nHost: " + studio.Host() + "\r\n";
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        // The server stops reading once it has refused; what is still in
        // flight may then sit in the system's buffers with nobody to take it.
        timeval sendLimit{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        for (int i = 0; i < 64; ++i) {
          if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
        }
        char buf[512];
        timeval tv{15, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got > 0 && std::string_view(buf, static_cast<std::size_t>(got)).starts_with("HTTP/1.1 431 ")) ++refused;
        ::close(fd);
      }
      --running;
    });
  }
  std::vector<Clock::duration> took;
  const auto least = Clock::now() + 1s;
  while (running.load() > 0 || Clock::now() < least) {
    const auto [status, t] = TimedStatus(studio);
    EXPECT_EQ(status, 200);
    took.push_back(t);
    std::this_thread::sleep_for(20ms);
  }
  for (std::thread& t : flood) t.join();
  const long after = ResidentKiB();
  std::sort(took.begin(), took.end());
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "header flood: " << refused.load() << " of 8 refused with 431, "
            << took.size() << " normal requests, median " << ms(took[took.size() / 2]) << " ms, max "
            << ms(took.back()) << " ms; resident " << before / 1024 << " -> " << after / 1024 << " MiB\n";
  // How many flooders read the 431 before the connection went is up to
  // timing (a close with their bytes unread resets it); the reply itself is
  // checked above.
  // Generous bounds: kept whole, the 128 MiB of headers grew the studio by
  // more than that.
  EXPECT_LT(ms(took[took.size() / 2]), 100);
  EXPECT_LT(ms(took.back()), 1500);
  EXPECT_LT(after - before, 48 * 1024);
}

TEST(StudioConnections, AnIdleFloodGivesWayOldestFirst) {
  HttpServerOptions opts;
  opts.maxConnections = 32;
  Studio studio({}, opts);
  std::vector<int> idle;
  for (int i = 0; i < 120; ++i) {
    const int fd = Connect(studio.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    if (i % 20 == 19) std::this_thread::sleep_for(20ms);  // let the server take them in order
  }
  std::this_thread::sleep_for(200ms);
  std::vector<Clock::duration> took;
  for (int i = 0; i < 10; ++i) {
    const auto [status, t] = TimedStatus(studio);
    EXPECT_EQ(status, 200);
    took.push_back(t);
  }
  std::sort(took.begin(), took.end());
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "idle flood of 120 over a cap of 32: median " << ms(took[took.size() / 2]) << " ms, max "
            << ms(took.back()) << " ms\n";
  // Without a bound each request waited for a silent client's header
  // time-out (10 s).
  EXPECT_LT(ms(took[took.size() / 2]), 100);
  EXPECT_LT(ms(took.back()), 1500);
  std::this_thread::sleep_for(100ms);
  int closed = 0;
  for (int fd : idle) closed += Closed(fd) ? 1 : 0;
  EXPECT_GE(closed, 120 - 32);  // the server holds no more than its cap
  EXPECT_TRUE(Closed(idle.front()));  // the oldest went first
  EXPECT_FALSE(Closed(idle.back()));
  for (int fd : idle) ::close(fd);
}

// A studio serving on loopback with `runner` as its jobs tool, and one
// summarised analysis of the demo capture sent to it.
class SummaryInFlight {
 public:
  explicit SummaryInFlight(std::shared_ptr<jobsrun::Runner> runner) {
    const std::string capture = data_.path() + "/race.telemetry.json";
    {
      std::string json;
      EXPECT_TRUE(testdata::WriteCaptureJSON(detect::BuildWatkinsGlenDemo(), &json).has_value());
      auto f = platform::CreateFile(capture, 0600, false);
      EXPECT_TRUE(f && f->WriteAll(json) && f->Close());
    }
    server = NewServer(Config{.OutDir = data_.path(), .JobsRunner = std::move(runner)});
    server->Handler(http.http());
    auto l = platform::ListenTCP("127.0.0.1", "0");
    EXPECT_TRUE(l.has_value());
    if (!l) return;
    const int port = std::atoi(l->address.substr(l->address.rfind(':') + 1).c_str());
    serving_ = std::thread([this, l = *l] { (void)http.Serve(l); });

    const std::string session = OpenSession(port, server->LaunchToken());
    std::string body = "{\"summarize\":true,\"file_path\":";
    base::AppendJsonString(body, capture);
    body += "}";
    reply = std::async(std::launch::async, [this, port, body, session] {
      return RawRequest(port, "POST /api/analyze HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: lapwright_session=" +
                                  session + "\r\nX-Lapwright-CSRF: " + server->CSRFToken() +
                                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
    });
  }
  // Waits for the serving loop, which ends with the shutdown.
  void JoinServing() {
    if (serving_.joinable()) serving_.join();
  }
  ~SummaryInFlight() {
    if (serving_.joinable()) (void)http.Shutdown(0ms);  // a test that stopped early
    JoinServing();
  }

 private:
  TempDir data_;  // declared first: outlives the server that reads from it

 public:
  std::unique_ptr<Server> server;
  HttpServer http;
  std::future<Reply> reply;

 private:
  std::thread serving_;
};

// A runner that keeps the request busy for a while after the shutdown gave
// up on it, whatever its context says.
class SlowRunner final : public jobsrun::Runner {
 public:
  base::Result<jobsrun::SubmitResult> RunPrompt(const base::Context&, const jobsrun::SubmitRequest&) override {
    {
      std::lock_guard lock(mu);
      entered = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(800ms);
    finished.store(true);
    return base::Failf("tool stopped");
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  std::atomic<bool> finished{false};
};

TEST(StudioConnections, ShutdownThatGivesUpReturnsAfterTheCutRequestsUnwound) {
  auto runner = std::make_shared<SlowRunner>();
  SummaryInFlight flight(runner);
  {
    std::unique_lock lock(runner->mu);
    ASSERT_TRUE(runner->cv.wait_for(lock, 60s, [&] { return runner->entered; }));
  }
  auto shutdown = flight.http.Shutdown(100ms);
  ASSERT_FALSE(shutdown.has_value());
  EXPECT_TRUE(shutdown.error().Is(base::ErrDeadlineExceeded));
  // The request that outlived the grace period has ended by the time the
  // shutdown returns.
  EXPECT_TRUE(runner->finished.load());
  flight.JoinServing();
  EXPECT_EQ(flight.reply.get().status, 0);  // its connection was cut
}

// A runner that works until its context ends, as the jobs tool does.
class UntilCancelledRunner final : public jobsrun::Runner {
 public:
  base::Result<jobsrun::SubmitResult> RunPrompt(const base::Context& ctx, const jobsrun::SubmitRequest&) override {
    entered.store(true);
    const auto until = Clock::now() + 60s;
    while (!ctx.Done() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    cancelled.store(ctx.Done());
    return base::Failf("tool stopped");
  }
  std::atomic<bool> entered{false}, cancelled{false};
};

TEST(StudioConnections, WorkCancelledWhenTheGracePeriodEndsUnwindsBeforeTheShutdownReturns) {
  auto runner = std::make_shared<UntilCancelledRunner>();
  SummaryInFlight flight(runner);
  for (int i = 0; i < 6000 && !runner->entered.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(runner->entered.load());
  bool gaveUp = false;
  auto shutdown = flight.http.Shutdown(100ms, [&] {
    gaveUp = true;
    flight.server->AbandonRequests();
  });
  ASSERT_FALSE(shutdown.has_value());
  EXPECT_TRUE(gaveUp);
  EXPECT_TRUE(runner->cancelled.load());  // cancelled at the end of the grace period, ended within the wait
  flight.JoinServing();
  (void)flight.reply.get();
}

// Runs nothing; when the accept loop ends it opens a file, which takes the
// lowest free descriptor number: the listening socket's, if it was closed.
class ReusingQueue final : public httplib::TaskQueue {
 public:
  explicit ReusingQueue(int& opened) : opened_(opened) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { opened_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

 private:
  int& opened_;
};

TEST(StudioConnections, AcceptFailureEndsServingAndClosesNothingElse) {
  HttpServer http;
  int opened = -1;
  http.http().new_task_queue = [&] { return new ReusingQueue(opened); };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not listening: accept fails
  ASSERT_GE(fd, 0);
  auto served = http.Serve(platform::TcpListener{fd, "127.0.0.1:9"});
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().message(), "accept tcp 127.0.0.1:9: accept failed");
  EXPECT_EQ(opened, fd);  // the accept loop closed the socket itself
  EXPECT_NE(::fcntl(opened, F_GETFD), -1) << "the file that took the socket's number was closed";
  EXPECT_TRUE(http.Shutdown(100ms).has_value());
  EXPECT_NE(::fcntl(opened, F_GETFD), -1);
  ::close(opened);
}

}  // namespace
}  // namespace lapwright::localui::testing
