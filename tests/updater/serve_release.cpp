// A loopback update service over a release folder, for the release test
// (tests/release/release_test.sh): GET /downloads/<name> serves the file of
// that name from the folder (manifest.json among them). Prints its base
// URL, then serves until its standard input ends.
#include <httplib.h>

#include <iostream>
#include <string>
#include <thread>

#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: serve_release DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  httplib::Server server;
  server.Get(R"(/downloads/([A-Za-z0-9._-]+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    auto data = lapwright::platform::ReadFile(lapwright::platform::JoinPath(dir, name));
    if (name.starts_with(".") || !data) {
      res.status = 404;
      return;
    }
    res.set_content(*data, "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::thread serving([&] { server.listen_after_bind(); });
  std::cout << "http://127.0.0.1:" << port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  serving.join();
  return 0;
}
