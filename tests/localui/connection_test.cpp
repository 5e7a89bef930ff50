// The connection rules of the studio's HTTP server: a deadline for a
// request's headers however slowly they trickle in, idle connections let
// go, and slow clients never hold up anyone else.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "harness.h"

namespace lapwright::localui::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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
                          "\r\nCookie: lapwright_session=" + studio.server().LaunchToken() + "\r\n\r\n";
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

}  // namespace
}  // namespace lapwright::localui::testing
