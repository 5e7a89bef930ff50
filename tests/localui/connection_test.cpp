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
