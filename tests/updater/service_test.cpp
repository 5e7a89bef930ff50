// The version and manifest requests against a real service on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "update_service.h"
#include "updater/updater.h"

namespace lapwright::updater {
namespace {

using testing::Reply;
using testing::UpdateService;

const std::string kVersionReply =
    R"({"latest_version":"0.2.0","MIN_CLIENT_VERSION":"0.1.0","download_url":"https://d.example/x",)"
    R"("manifest_url":"https://d.example/m","extra":{"a":[1,2]}})";

const std::string kManifest =
    R"({"version":"0.2.0","files":{"lapwright-linux-amd64":{"sha256":"00","size":1}}})";

// Fails with `message` once the reply has begun, as a connection dropped in
// the middle of the body would.
class BrokenBodyClient final : public HttpClient {
 public:
  explicit BrokenBodyClient(std::string message) : message_(std::move(message)) {}
  base::Result<void> Get(const base::Context&, const std::string&, const StatusFn& on_status,
                         const BodyFn& on_body) override {
    if (!on_status(200)) return {};
    (void)on_body("{\"latest");
    return base::Failf("{}", message_);
  }

 private:
  std::string message_;
};

void expectPrefix(const base::Error& e, const std::string& prefix) {
  EXPECT_TRUE(e.message().starts_with(prefix)) << e.message();
  EXPECT_GT(e.message().size(), prefix.size()) << e.message();
}

TEST(FetchVersionInfo, DecodesTheReplyForAnySpellingOfTheBase) {
  UpdateService service;
  service.SetReply("/api/version", Reply::Body(kVersionReply));
  const std::string bases[] = {service.BaseURL(), service.BaseURL() + "/", "  " + service.BaseURL() + "///  "};
  for (const std::string& base : bases) {
    SCOPED_TRACE(base);
    auto info = FetchVersionInfo(base::Context(), nullptr, base);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->LatestVersion, "0.2.0");
    EXPECT_EQ(info->MinClientVersion, "0.1.0");
    EXPECT_EQ(info->DownloadURL, "https://d.example/x");
    EXPECT_EQ(info->ManifestURL, "https://d.example/m");
  }
  EXPECT_EQ(service.Hits("/api/version"), 3);
}

TEST(FetchVersionInfo, ReplyLimitFromBothSides) {
  UpdateService service;
  std::string at_limit = kVersionReply;
  at_limit.resize(kMaxVersionInfoBytes, ' ');
  service.SetReply("/api/version", Reply::Body(at_limit));
  auto ok = FetchVersionInfo(base::Context(), nullptr, service.BaseURL());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->LatestVersion, "0.2.0");

  // 70000 bytes: cut at 65536, inside the padding string, so decoding fails.
  std::string over = R"({"latest_version":"0.2.0","pad":")" + std::string(70000, 'x') + "\"}";
  over.resize(70000);
  over.back() = '}';
  service.SetReply("/api/version", Reply::Body(over));
  auto cut = FetchVersionInfo(base::Context(), nullptr, service.BaseURL());
  ASSERT_FALSE(cut);
  expectPrefix(cut.error(), "decode version info: ");
}

TEST(FetchVersionInfo, Failures) {
  UpdateService service;
  service.SetReply("/api/version", Reply::Body(kVersionReply, 503));
  auto status = FetchVersionInfo(base::Context(), nullptr, service.BaseURL());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "fetch version info: HTTP 503");

  service.SetReply("/api/version", Reply::Body("[\"0.2.0\"]"));
  auto shape = FetchVersionInfo(base::Context(), nullptr, service.BaseURL());
  ASSERT_FALSE(shape);
  expectPrefix(shape.error(), "decode version info: ");

  service.SetReply("/api/version", Reply::Body(R"({"latest_version":2})"));
  auto type = FetchVersionInfo(base::Context(), nullptr, service.BaseURL());
  ASSERT_FALSE(type);
  expectPrefix(type.error(), "decode version info: ");

  auto refused = FetchVersionInfo(base::Context(), nullptr, "http://example.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "worker URL \"http://example.com\" must use https://");

  // Nothing listens on the port of a service that has gone away.
  std::string gone;
  {
    UpdateService stopped;
    gone = stopped.BaseURL();
  }
  auto transport = FetchVersionInfo(base::Context(), nullptr, gone);
  ASSERT_FALSE(transport);
  expectPrefix(transport.error(), "fetch version info: Get \"" + gone + "/api/version\": ");

  // An error while the body is read comes back as it is.
  BrokenBodyClient broken("unexpected EOF");
  auto read = FetchVersionInfo(base::Context(), &broken, service.BaseURL());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "unexpected EOF");
}

TEST(FetchVersionInfo, ConcurrentCalls) {
  UpdateService service;
  service.SetReply("/api/version", Reply::Body(kVersionReply));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (FetchVersionInfo(base::Context(), nullptr, service.BaseURL())) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST(FetchManifest, VerifiesTheServedManifest) {
  UpdateService service;
  service.ServeManifest(kManifest);
  auto m = FetchManifest(base::Context(), nullptr, service.BaseURL() + "//", {service.key().pub});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "0.2.0");
  EXPECT_EQ(service.Hits("/downloads/manifest.json"), 1);

  testing::KeyPair stranger;
  auto wrong = FetchManifest(base::Context(), nullptr, service.BaseURL(), {stranger.pub});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "manifest Ed25519 signature verification failed");
}

TEST(FetchManifest, Failures) {
  UpdateService service;
  const std::string signed_doc = testing::SignedManifestJSON(kManifest, service.key().Sign(kManifest));
  const auto keys = std::vector<Ed25519PublicKey>{service.key().pub};
  const std::string url = service.BaseURL() + "/downloads/manifest.json";

  service.SetReply("/downloads/manifest.json", Reply::Body(signed_doc, 404));
  auto status = FetchManifest(base::Context(), nullptr, service.BaseURL(), keys);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "fetch manifest: HTTP 404");

  // Padding after the document pushes it past 256 KiB: cut, and no longer JSON.
  std::string big = signed_doc;
  big.insert(big.size() - 1, std::string(kMaxManifestBytes, ' '));
  service.SetReply("/downloads/manifest.json", Reply::Body(big));
  auto over = FetchManifest(base::Context(), nullptr, service.BaseURL(), keys);
  ASSERT_FALSE(over);
  expectPrefix(over.error(), "decode signed manifest: ");

  // Padding up to exactly 256 KiB is still read whole.
  std::string at_limit = signed_doc;
  at_limit.resize(kMaxManifestBytes, '\n');
  service.SetReply("/downloads/manifest.json", Reply::Body(at_limit));
  EXPECT_TRUE(FetchManifest(base::Context(), nullptr, service.BaseURL(), keys));

  service.SetReply("/downloads/manifest.json", Reply::Cut(signed_doc, 20));
  auto cut = FetchManifest(base::Context(), nullptr, service.BaseURL(), keys);
  ASSERT_FALSE(cut);
  expectPrefix(cut.error(), "read manifest: Get \"" + url + "\": ");

  const int hits = service.Hits("/downloads/manifest.json");
  auto invalid = FetchManifest(base::Context(), nullptr, "not a url", keys);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid worker URL");
  EXPECT_EQ(service.Hits("/downloads/manifest.json"), hits);
}

TEST(FetchManifest, StalledServiceEndsWhenTheContextIsCancelled) {
  UpdateService service;
  service.SetReply("/downloads/manifest.json", Reply::Stall());
  const base::Context ctx = base::Context::WithCancel(base::Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto m = FetchManifest(ctx, nullptr, service.BaseURL(), {service.key().pub});
  canceller.join();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "fetch manifest: Get \"" + service.BaseURL() + "/downloads/manifest.json\": context canceled");
  EXPECT_TRUE(m.error().Is(base::ErrCanceled));
}

TEST(FetchManifest, DeadlineOfTheContextBoundsTheRequest) {
  UpdateService service;
  service.SetReply("/api/version", Reply::Stall());
  const auto ctx = base::Context::WithTimeout(base::Context(), std::chrono::milliseconds(200));
  auto info = FetchVersionInfo(ctx, nullptr, service.BaseURL());
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Is(base::ErrDeadlineExceeded)) << info.error().message();
}

}  // namespace
}  // namespace lapwright::updater
