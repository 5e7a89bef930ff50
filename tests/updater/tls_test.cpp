// The libcurl client's TLS checks against a real TLS server on loopback,
// directly and through an HTTPS proxy.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "update_service.h"
#include "updater/updater.h"

namespace lapwright::updater {
namespace {

const std::string kVersionReply = R"({"latest_version":"0.2.0"})";

void expectPrefix(const base::Error& e, const std::string& prefix) {
  EXPECT_TRUE(e.message().starts_with(prefix)) << e.message();
  EXPECT_GT(e.message().size(), prefix.size()) << e.message();
}

// An HTTPS proxy on loopback: answers CONNECT and relays the tunnel's bytes
// both ways, one tunnel at a time.
class ConnectProxy {
 public:
  ConnectProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot start the proxy");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(c)) Tunnel(c);
    });
  }
  ~ConnectProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> RequestLines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Tunnel(int c) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    }
    // "CONNECT 127.0.0.1:<port> HTTP/1.1"
    const auto colon = line.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1)));
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return;
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      const std::string ok = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n";
      ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
      pollfd fds[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      for (bool open = true; open && ::poll(fds, 2, 10000) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          if (fds[i].revents == 0) continue;
          const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          open = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    ::close(s);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sends HTTPS requests of this process through `proxy` while it lives.
class HttpsProxyEnv {
 public:
  explicit HttpsProxyEnv(const std::string& proxy) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    ::setenv("https_proxy", proxy.c_str(), 1);
  }
  ~HttpsProxyEnv() {
    ::unsetenv("https_proxy");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A TLS server whose certificate no authority signed: the client must refuse
// it before any request reaches the handler, also when it is reached through
// an HTTPS proxy (whose own CONNECT reply is no answer of the service).
TEST(HttpClient, RefusesAnUntrustedCertificate) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  ASSERT_NE(pkey, nullptr);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, pkey);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, pkey, EVP_sha256()), 0);

  for (const bool via_proxy : {false, true}) {
    SCOPED_TRACE(via_proxy ? "through an HTTPS proxy" : "direct");
    std::atomic<int> handled{0};
    httplib::SSLServer server(cert, pkey);
    ASSERT_TRUE(server.is_valid());
    server.Get("/api/version", [&](const httplib::Request&, httplib::Response& res) {
      ++handled;
      res.set_content(kVersionReply, "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::optional<ConnectProxy> proxy;
    std::optional<HttpsProxyEnv> env;
    if (via_proxy) {
      proxy.emplace();
      env.emplace(proxy->URL());
    }
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    auto info = FetchVersionInfo(base::Context(), nullptr, base);
    env.reset();
    server.stop();
    t.join();
    ASSERT_FALSE(info);
    expectPrefix(info.error(), "fetch version info: Get \"" + base + "/api/version\": ");
    EXPECT_NE(info.error().message().find("certificate"), std::string::npos) << info.error().message();
    EXPECT_EQ(handled.load(), 0);
    if (proxy) {
      EXPECT_EQ(proxy->RequestLines(),
                std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1"});
    }
  }
  X509_free(cert);
  EVP_PKEY_free(pkey);
}

}  // namespace
}  // namespace lapwright::updater
