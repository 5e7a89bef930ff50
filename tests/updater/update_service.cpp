/*
 * Answers HTTP requests on loopback from a table of canned replies, and sets up a temporary folder
 * with an executable for update tests. SetReply and ServeManifest fill the table; the server side
 * runs Handle, which copies the reply under the mutex, then sends, cuts or stalls it. Manifests
 * are signed and embedded as the same text, so the signature matches the bytes a client receives.
 * The destructor must release stalled requests before it stops the server.
 */
#include "update_service.h"

#include <chrono>
#include <stdexcept>

#include "base/json_writer.h"

namespace lapwright::updater::testing {

// The buffers get their full size first because libsodium writes through raw pointers. sodium_init
// returns 1 when already initialised, so only negative values mean failure.
KeyPair::KeyPair() : pub(crypto_sign_PUBLICKEYBYTES), secret(crypto_sign_SECRETKEYBYTES) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  crypto_sign_keypair(pub.data(), secret.data());
}

std::string KeyPair::Sign(std::string_view msg) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                       secret.data());
  char hex[2 * crypto_sign_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, sig, sizeof sig);
  return hex;
}

namespace {
std::string hexOf(const unsigned char* d, std::size_t n) {
  // The extra byte takes the NUL that sodium_bin2hex writes: a 32-byte digest needs 65 characters,
  // and pop_back leaves 64.
  std::string out(2 * n + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), d, n);
  out.pop_back();
  return out;
}
}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hexOf(d, sizeof d);
}

std::string Sha256OfZeros(std::int64_t size) {
  static const std::string zeros(1 << 20, '\0');
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // A size of 2.5 MiB takes updates of 1 MiB, 1 MiB and 512 KiB from the shared buffer. Zero or
  // less skips the loop and gives the hash of empty input.
  for (std::int64_t left = size; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(zeros.size())));
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(zeros.data()), n);
    left -= static_cast<std::int64_t>(n);
  }
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, d);
  return hexOf(d, sizeof d);
}

std::string ManifestJSON(const std::string& version, const std::vector<ManifestFile>& files) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("version");
  w.String(version);
  w.Key("published_at");
  w.String("2026-12-01T10:00:00Z");
  w.Key("files");
  w.BeginObject();
  for (const ManifestFile& f : files) {
    w.Key(f.name);
    w.BeginObject();
    w.Key("sha256");
    w.String(f.sha256);
    w.Key("size");
    w.Int(f.size);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return *std::move(w).Finish();
}

std::string SignedManifestJSON(std::string_view manifest, std::string_view signature_hex) {
  std::string out = "{\"manifest\": ";
  out.append(manifest);
  out += ", \"signature\": ";
  base::AppendJsonString(out, signature_hex);
  out += "}";
  return out;
}

UpdateService::UpdateService() {
  server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
  // Binding comes before the thread starts, so BaseURL has its final port when the constructor
  // returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test update service");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is a no-op until the server runs; waiting here keeps the
  // destructor from hanging on a server that has not started yet.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateService::~UpdateService() {
  // Set first: a handler waiting in Stall would otherwise never return, and the join would hang.
  // The join must finish before mu_, replies_ and hits_ are destroyed, since handlers use them.
  released_ = true;
  server_.stop();
  thread_.join();
}

void UpdateService::SetReply(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[path] = std::move(reply);
}

void UpdateService::ServeManifest(const std::string& manifest) {
  SetReply("/downloads/manifest.json", Reply::Body(SignedManifestJSON(manifest, key_.Sign(manifest))));
}

int UpdateService::Hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void UpdateService::Stall() const {
  while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void UpdateService::Handle(const httplib::Request& req, httplib::Response& res) {
  Reply reply;
  {
    // Held through a stall, the lock would block SetReply, Hits and other requests, so it covers
    // only the count and the copy. Counting precedes the lookup, so Hits includes 404s.
    std::lock_guard<std::mutex> lock(mu_);
    ++hits_[req.path];
    auto it = replies_.find(req.path);
    if (it == replies_.end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    reply = it->second;
  }
  if (!reply.redirect.empty()) {
    res.set_redirect(reply.redirect, 302);
    return;
  }
  // No header leaves until Handle returns, so the client sees nothing while this waits; the 503 is
  // set only after release.
  if (reply.stall && reply.stall_after == 0) {
    Stall();
    res.status = 503;
    return;
  }
  res.status = reply.status;
  const std::int64_t length =
      reply.zeros >= 0 ? reply.zeros : static_cast<std::int64_t>(reply.body.size());
  // A 10-byte body cut after 4 declares length 10 with stop_at 4: the first call sends 4 bytes,
  // the next sees offset 4 and returns false. With -1 nothing stops early. A stall takes
  // precedence over cut_after.
  const std::int64_t stop_at = reply.stall ? reply.stall_after : reply.cut_after;
  // The provider runs after Handle has returned, so the body needs an owner that outlives reply.
  // The length above must be read before this move.
  auto body = std::make_shared<std::string>(std::move(reply.body));
  const bool zeros = reply.zeros >= 0;
  const bool stall = reply.stall;
  res.set_content_provider(
      static_cast<std::size_t>(length), "application/octet-stream",
      [this, body, zeros, stop_at, stall](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
        static const std::string kZeros(1 << 16, '\0');
        if (stop_at >= 0 && static_cast<std::int64_t>(offset) >= stop_at) {
          if (stall) Stall();
          return false;  // drops the connection mid-body
        }
        // At most 64 KiB goes out per call; the library calls again with a higher offset until the
        // declared length is reached.
        std::size_t n = std::min<std::size_t>(want, kZeros.size());
        if (stop_at >= 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(stop_at) - offset);
        sink.write(zeros ? kZeros.data() : body->data() + offset, n);
        return true;
      });
}

}  // namespace lapwright::updater::testing

#include "platform/platform.h"

namespace lapwright::updater::testing {

std::string ReadOrDie(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) throw std::runtime_error(data.error().message());
  return *data;
}

Sandbox::Sandbox() {
  auto dir = platform::MakeTempDir("", "updater-test-");
  if (!dir) throw std::runtime_error(dir.error().message());
  dir_ = *dir;
  exe_ = platform::JoinPath(dir_, "lapwright");
  const std::string bytes = ReadOrDie(FAKE_RELEASE_OLD);
  auto f = platform::CreateFile(exe_, 0755, true);
  // Close is checked too because a write error can surface there, and Linux refuses to execute a
  // file still open for writing.
  if (!f || !f->WriteAll(bytes) || !f->Close()) throw std::runtime_error("cannot copy the fake release");
}

Sandbox::~Sandbox() { (void)platform::RemoveAll(dir_); }

std::string Sandbox::ExeBytes() const { return ReadOrDie(exe_); }

std::vector<std::string> Sandbox::TempFiles() const {
  std::vector<std::string> out;
  for (const std::string& p : platform::Glob(platform::JoinPath(dir_, ".lapwright-update-*"))) {
    out.push_back(platform::BaseName(p));
  }
  return out;
}

std::vector<std::string> Sandbox::Names() const {
  std::vector<std::string> out;
  for (const std::string& p : platform::Glob(platform::JoinPath(dir_, "*"))) out.push_back(platform::BaseName(p));
  // A shell-style * passes over names with a leading dot, so these need a second pass, which can
  // also match the two directory entries.
  for (const std::string& p : platform::Glob(platform::JoinPath(dir_, ".*"))) {
    const std::string name = platform::BaseName(p);
    if (name != "." && name != "..") out.push_back(name);
  }
  std::erase(out, "lapwright.update.lock");
  return out;
}

std::string Sandbox::Run() const {
  platform::ProcessOptions opts;
  opts.argv = {exe_};
  auto res = platform::RunProcess(opts, base::Context());
  if (!res) return "run failed: " + res.error().message();
  return res->stdout_text;
}

}  // namespace lapwright::updater::testing
