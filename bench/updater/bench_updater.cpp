// VerifyManifest against a plain parse of the same text, and a release
// download through the HTTP client against hashing the same bytes in memory.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sodium.h>

#include <boost/json/parse.hpp>
#include <thread>

#include "updater/updater.h"

namespace {

using namespace lapwright;

// The document text together with the public key that matches its signature; the secret key is
// dropped once makeDoc returns.
struct SignedDoc {
  std::string text;
  updater::Ed25519PublicKey key;
};

// Builds a signed document a little larger than target, under a key pair generated afresh on each
// call.
SignedDoc makeDoc(std::size_t target) {
  std::vector<unsigned char> pk(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(pk.data(), sk.data());
  std::string files;
  // Entries are appended until fewer than 64 bytes of room remain, so the list may overshoot: at
  // 113 to 115 bytes per entry, a target of 4096 stops after 36 entries with 4129 bytes. The index
  // keeps the names distinct.
  for (int i = 0; files.size() + 64 < target; ++i) {
    if (i > 0) files += ',';
    files.append("\"lapwright-os").append(std::to_string(i)).append("-amd64\":{\"sha256\":\"");
    files.append(64, 'a').append("\",\"size\":123456}");
  }
  const std::string m = "{\"version\":\"1.2.3\",\"files\":{" + files + "}}";
  unsigned char sig[crypto_sign_BYTES];
  // The signature covers the exact bytes of m, and the return statement embeds those same bytes.
  // Reformatting m in between would break the match.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk.data());
  // Two hex digits per signature byte, plus the terminating NUL that sodium_bin2hex writes.
  char hex[2 * crypto_sign_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, sig, sizeof sig);
  return {"{\"manifest\":" + m + ",\"signature\":\"" + hex + "\"}", pk};
}

void BM_VerifyManifest(benchmark::State& state) {
  // Built outside the loop so that key generation and signing are not timed.
  const SignedDoc doc = makeDoc(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto m = updater::VerifyManifest(doc.text, {doc.key});
    if (!m) state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m);
  }
  // Counts the real text size, not the requested target, so the rate stays comparable with the
  // parse baseline.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.text.size()));
}
BENCHMARK(BM_VerifyManifest)->Arg(4 << 10)->Arg(64 << 10)->Arg(256 << 10)->Unit(benchmark::kMicrosecond);

// Baseline: one Boost.JSON parse of the same document.
void BM_ParseOnlyBaseline(benchmark::State& state) {
  const SignedDoc doc = makeDoc(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(doc.text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.text.size()));
}
// Keep these sizes equal to those of BM_VerifyManifest, or the two sets of results no longer line
// up.
BENCHMARK(BM_ParseOnlyBaseline)->Arg(4 << 10)->Arg(64 << 10)->Arg(256 << 10)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kDownload = 64 << 20;

// A 64 MiB body over loopback through the client, hashed as SelfUpdate does.
void BM_DownloadAndHash(benchmark::State& state) {
  // Static storage lets the captureless content provider below use it by name.
  static const std::string chunk(1 << 16, 'x');
  httplib::Server server;
  server.Get("/blob", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kDownload, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // Sends at most one chunk per call and relies on being called again
                               // with a higher offset, so a full body takes 1024 calls of 65536
                               // bytes.
                               sink.write(chunk.data(), std::min({length, chunk.size(), kDownload - offset}));
                               return true;
                             });
  });
  // Binding before the thread starts makes the port known here, ready for the URL.
  const int port = server.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until the server is stopped, so it needs a thread of its own.
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto client = updater::NewHttpClient(std::chrono::seconds(60));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob";
  for (auto _ : state) {
    crypto_hash_sha256_state sha;
    crypto_hash_sha256_init(&sha);
    auto r = client->Get(
        base::Context(), url, [](int s) { return s == 200; },
        [&](std::string_view piece) -> base::Result<bool> {
          // Hashes each piece as it arrives, so the benchmark itself never holds the whole body.
          crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
          return true;
        });
    if (!r) state.SkipWithError(r.error().message().c_str());
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sha, d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownload));
  // Stopping has to come before the join, which would otherwise wait forever on the listening
  // thread.
  server.stop();
  t.join();
}
BENCHMARK(BM_DownloadAndHash)->Unit(benchmark::kMillisecond);

// Baseline: hashing the same number of bytes already in memory.
void BM_HashOnlyBaseline(benchmark::State& state) {
  const std::string chunk(1 << 16, 'x');
  for (auto _ : state) {
    crypto_hash_sha256_state sha;
    crypto_hash_sha256_init(&sha);
    // The chunk size divides kDownload exactly, giving 1024 updates and no excess bytes. A size
    // that does not divide it would hash more than the rate below reports.
    for (std::size_t done = 0; done < kDownload; done += chunk.size()) {
      crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    }
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sha, d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownload));
}
BENCHMARK(BM_HashOnlyBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
