/*
 * Runs a studio inside the test process on a free loopback port and talks to it through raw
 * sockets. Compose turns a Request into HTTP text, RawRequest sends it on a new connection and
 * reads until the server closes, and ParseReply takes the result apart. That read is why Compose
 * asks for Connection: close; on a connection kept alive it would wait for the server to give up
 * or for its own time-out. Client functions report failure as an empty value, -1 or status 0,
 * while the constructors of Studio and TempDir throw.
 */
#include "harness.h"

#if defined(_WIN32)
#include "platform/platform.h"  // Winsock before <windows.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <stdexcept>

#include "base/json_read.h"
#include "common/shared_fixtures.h"
#include "platform/platform.h"

namespace lapwright::localui::testing {

// ParseReply lower-cases the names it stores, so a name passed with capitals finds nothing. An
// absent header and an empty one both give "".
std::string Reply::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

std::string Reply::Error() const {
  auto v = base::ParseJson(body);
  if (!v || !v->is_object()) return "";
  const auto* e = v->as_object().if_contains("error");
  return e && e->is_string() ? std::string(e->as_string()) : "";
}

Reply ParseReply(const std::string& text) {
  Reply r;
  // Set before the checks, so that text which does not parse can still be printed by a failing
  // test.
  r.raw = text;
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos || text.compare(0, 5, "HTTP/") != 0) return r;
  const std::string head = text.substr(0, end);
  std::size_t pos = head.find("\r\n");
  const std::string statusLine = head.substr(0, pos);
  // In "HTTP/1.1 403 Forbidden" the blank is at 8, so atoi starts at 9 and stops after 403.
  // Without a blank, npos + 1 wraps to 0 and atoi gives 0 for the leading letter.
  r.status = std::atoi(statusLine.c_str() + statusLine.find(' ') + 1);
  // pos stands on the line end before the next header, hence the + 2 below. The last header has no
  // line end left in head, so next becomes npos and the loop stops.
  while (pos != std::string::npos && pos < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    pos = next;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(name, value);
  }
  r.body = text.substr(end + 4);
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    // Cuts off what follows the body, such as a second pipelined reply. The min keeps resize from
    // padding with zero bytes when less arrived than was announced.
    r.body.resize(std::min<std::size_t>(r.body.size(), std::strtoull(it->second.c_str(), nullptr, 10)));
  }
  return r;
}

namespace {

#if defined(_WIN32)
constexpr int kNoSignal = 0;
void closeSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
bool socketsReady() {
  // A static local is initialised once even with several threads, as when the racing launch test
  // connects from eight.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}
#else
// Without this flag, sending to a connection the server has closed would raise SIGPIPE and end the
// test process.
constexpr int kNoSignal = MSG_NOSIGNAL;
void closeSocket(int fd) { ::close(fd); }
bool socketsReady() { return true; }
#endif

}  // namespace

int Connect(int port) {
  if (!socketsReady()) return -1;
#if defined(_WIN32)
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return -1;
  const int fd = static_cast<int>(s);
#else
  // Close-on-exec keeps the socket out of started programs, where a copy would hold the connection
  // open after the test closes its own.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    closeSocket(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::send(fd, data.data(), static_cast<int>(data.size()), kNoSignal);
    if (n <= 0) return;  // the server may answer and close before the body is all in
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

Reply RawRequest(int port, const std::string& raw) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  SendAll(fd, raw);
#if defined(_WIN32)
  const DWORD tv = 30000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
#else
  // Bounds each recv and not the whole read; a time-out ends the loop, and what had arrived is
  // still parsed.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
  std::string text;
  char buf[65536];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  closeSocket(fd);
  return ParseReply(text);
}

Studio::Studio(Config cfg, HttpServerOptions opts, bool openSession) : server_(NewServer(std::move(cfg))), http_(opts) {
  server_->Handler(http_.http());
  auto l = platform::ListenTCP("127.0.0.1", "0");
  if (!l) throw std::runtime_error(l.error().message());
  port_ = std::atoi(l->address.substr(l->address.rfind(':') + 1).c_str());
  // The listener is already open, so the session request below can connect before the thread gets
  // to Serve. The lambda holds its own copy of l, which ends with the constructor.
  serving_ = std::thread([this, l = *l] { (void)http_.Serve(l); });
  if (openSession) session_ = OpenSession(port_, server_->LaunchToken());
}

std::string OpenSession(int port, const std::string& launchToken) {
  const Reply r = RawRequest(port, "GET /?token=" + launchToken + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  const std::string cookie = r.Header("set-cookie");
  const std::string prefix = "lapwright_session=";
  if (r.status != 303 || !cookie.starts_with(prefix)) return "";
  return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
}

Studio::~Studio() {
  (void)http_.Shutdown(std::chrono::seconds(10));
  // Joined while http_ still exists, because the thread runs in it; destroying a thread that is
  // still joinable would end the program.
  serving_.join();
}

std::string Studio::Compose(const Request& r) const {
  std::string s = r.method + " " + r.target + " HTTP/1.1\r\n";
  if (r.host) s += "Host: " + Host() + "\r\n";
  if (r.cookie) s += "Cookie: lapwright_session=" + session_ + "\r\n";
  if (r.csrf && r.method == "POST") s += "X-Lapwright-CSRF: " + server_->CSRFToken() + "\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : r.headers) {
    s += k + ": " + v + "\r\n";
    // A test that gives its own length or encoding, spelled exactly like this, gets no second one
    // and can so send a false length.
    if (k == "Content-Length" || k == "Transfer-Encoding") hasLength = true;
  }
  if (!hasLength && (!r.body.empty() || r.method == "POST")) s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  s += "Connection: close\r\n\r\n";
  s += r.body;
  return s;
}

Reply Studio::PostJSON(const std::string& target, const std::string& json) const {
  return Send(Request{.method = "POST", .target = target, .headers = {{"Content-Type", "application/json"}}, .body = json});
}

// Contents go in unescaped, so the boundary must not occur in them.
std::string Studio::MultipartBody(const std::string& boundary, const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

Reply Studio::PostForm(const std::string& target, const std::vector<Part>& parts) const {
  const std::string boundary = "----lapwrightTestBoundary7MA4YWxkTrZu0gW";
  return Send(Request{.method = "POST",
                      .target = target,
                      .headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                      .body = MultipartBody(boundary, parts)});
}

TempDir::TempDir() {
  auto d = platform::MakeTempDir("", "lapwright-localui-test-*");
  if (!d) throw std::runtime_error(d.error().message());
  path_ = *d;
}

TempDir::~TempDir() { (void)platform::RemoveAll(path_); }

std::string FixturePath(const std::string& rel) { return testdata::SharedFixture(rel); }

}  // namespace lapwright::localui::testing
