#pragma once
// A real update service on loopback for the tests: version replies, manifests
// signed with a key pair made for the run, and release files, each of which
// can be told to misbehave.

#include <sodium.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "updater/updater.h"

namespace lapwright::updater::testing {

// An Ed25519 key pair made with libsodium.
struct KeyPair {
  KeyPair();
  Ed25519PublicKey pub;
  std::vector<unsigned char> secret;
  // Lower-case hex of the detached signature over msg.
  std::string Sign(std::string_view msg) const;
};

std::string Sha256Hex(std::string_view data);
// SHA-256 of `size` zero bytes, computed in pieces.
std::string Sha256OfZeros(std::int64_t size);

struct ManifestFile {
  std::string name;
  std::string sha256;
  std::int64_t size = 0;
};
// A manifest document: {"version":..,"published_at":..,"files":{..}}.
std::string ManifestJSON(const std::string& version, const std::vector<ManifestFile>& files);
// {"manifest":<manifest>,"signature":"<hex>"} with the manifest embedded as
// is (not re-encoded).
std::string SignedManifestJSON(std::string_view manifest, std::string_view signature_hex);

// How the service answers one path.
struct Reply {
  int status = 200;
  std::string body;
  // When >= 0: stream this many zero bytes instead of `body`.
  std::int64_t zeros = -1;
  // When >= 0: declare the full length but close the connection after this
  // many bytes.
  std::int64_t cut_after = -1;
  // Send the first `stall_after` bytes (0: no headers at all), then hang
  // until the test releases the service.
  bool stall = false;
  std::int64_t stall_after = 0;
  // When set: answer 302 to this location.
  std::string redirect;

  static Reply Body(std::string body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply Zeros(std::int64_t n) {
    Reply r;
    r.zeros = n;
    return r;
  }
  static Reply Cut(std::string body, std::int64_t after) {
    Reply r = Body(std::move(body));
    r.cut_after = after;
    return r;
  }
  static Reply Redirect(std::string location) {
    Reply r;
    r.redirect = std::move(location);
    return r;
  }
  static Reply Stall(std::string body = "", std::int64_t after = 0) {
    Reply r = Body(std::move(body));
    r.stall = true;
    r.stall_after = after;
    return r;
  }
};

class UpdateService {
 public:
  UpdateService();
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Replies for "/api/version", "/downloads/manifest.json" and
  // "/downloads/<name>"; unknown paths get 404.
  void SetReply(const std::string& path, Reply reply);
  // Serves `manifest` signed with the service key under the manifest path.
  void ServeManifest(const std::string& manifest);
  // Number of requests that reached a path.
  int Hits(const std::string& path) const;

  const KeyPair& key() const { return key_; }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  void Stall() const;

  KeyPair key_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> released_{false};
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
};

}  // namespace lapwright::updater::testing

namespace lapwright::updater::testing {

// A temporary folder holding a copy of the old fake release as the
// executable to be replaced.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  const std::string& dir() const { return dir_; }
  const std::string& exe() const { return exe_; }
  std::string ExeBytes() const;
  // Names in the folder that start with ".lapwright-update-".
  std::vector<std::string> TempFiles() const;
  // Every name in the folder except the lock file.
  std::vector<std::string> Names() const;
  // Runs the executable and returns what it printed.
  std::string Run() const;

 private:
  std::string dir_;
  std::string exe_;
};

std::string ReadOrDie(const std::string& path);

}  // namespace lapwright::updater::testing
