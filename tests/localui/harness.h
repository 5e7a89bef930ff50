#pragma once
// A real studio on 127.0.0.1 with an ephemeral port, and raw HTTP requests
// to it, so that Host, Origin and cookies can be anything a hostile client
// would send.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "localui/http_server.h"
#include "localui/server.h"

namespace lapwright::localui::testing {

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;  // everything read off the connection
  std::string Header(const std::string& lowerName) const;
  // The `error` member of a JSON reply, or "" when there is none.
  std::string Error() const;
};

// A connection to the loopback port, or -1.
int Connect(int port);
// Sends all of data, or as much as the peer takes before it closes.
void SendAll(int fd, std::string_view data);

// Sends `raw` as it stands on a fresh connection and reads the reply to the
// end. A connection that fails or is closed early gives status 0.
Reply RawRequest(int port, const std::string& raw);
// Parses one HTTP reply (status line, headers, Content-Length body).
Reply ParseReply(const std::string& text);
// Trades the launch token for the session cookie as a browser does; the
// cookie's value, or "" when no cookie came back.
std::string OpenSession(int port, const std::string& launchToken);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string target = "/";
  Headers headers;  // sent after the defaults below
  std::string body;
  bool host = true;     // send Host: 127.0.0.1:<port>
  bool cookie = true;   // send the session cookie
  bool csrf = true;     // send the CSRF header (POST only)
};

class Studio {
 public:
  // Unless told otherwise, opens the session through the launch link at once.
  explicit Studio(Config cfg = {}, HttpServerOptions opts = {}, bool openSession = true);
  ~Studio();
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;

  int port() const { return port_; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  Server& server() { return *server_; }
  // The session cookie's value, got through the launch link at start (which
  // spends it).
  const std::string& Session() const { return session_; }

  std::string Compose(const Request& r) const;
  Reply Send(const Request& r) const { return RawRequest(port_, Compose(r)); }
  Reply Get(const std::string& target) const { return Send(Request{.target = target}); }
  Reply PostJSON(const std::string& target, const std::string& json) const;
  // A multipart/form-data POST of the given parts.
  struct Part {
    std::string name;
    std::string content;
    std::optional<std::string> filename;
  };
  Reply PostForm(const std::string& target, const std::vector<Part>& parts) const;
  static std::string MultipartBody(const std::string& boundary, const std::vector<Part>& parts);

 private:
  std::unique_ptr<Server> server_;
  HttpServer http_;
  std::thread serving_;
  int port_ = 0;
  std::string session_;
};

// A fresh folder in the temp directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string FixturePath(const std::string& rel);

}  // namespace lapwright::localui::testing
