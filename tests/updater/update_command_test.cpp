// The update command against the loopback service, with the test's key and a
// copy of a small executable standing in for the running program.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <sstream>
#include <thread>

#include "base/flags.h"
#include "cli/cmd_update.h"
#include "update_service.h"
#include "version/version.h"

namespace lapwright::cli {

// The dispatcher's default is not part of this test binary.
std::string defaultWorkerURL() { return ""; }

namespace {

using updater::testing::ManifestFile;
using updater::testing::ManifestJSON;
using updater::testing::ReadOrDie;
using updater::testing::Reply;
using updater::testing::Sandbox;
using updater::testing::Sha256Hex;
using updater::testing::UpdateService;

const std::string kAsset = "lapwright-" + updater::BuildGOOS() + "-" + updater::BuildGOARCH() +
                           (updater::BuildGOOS() == "windows" ? ".exe" : "");
const std::string kNewer = "99.0.0";

// A path as a JSON string's content (Windows paths hold backslashes).
std::string JsonEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}
const std::string kOlder = "0.0.0";

class UpdateCommandTest : public ::testing::Test {
 protected:
  UpdateCommandTest() : release_(ReadOrDie(FAKE_RELEASE_NEW)), old_(box_.ExeBytes()) {
    service_.SetReply("/downloads/" + kAsset, Reply::Body(release_));
    Publish(kNewer);
  }
  void Publish(const std::string& version) {
    service_.ServeManifest(ManifestJSON(
        version, {ManifestFile{kAsset, Sha256Hex(release_), static_cast<std::int64_t>(release_.size())}}));
  }

  Result<void> Run(const Args& args, const std::string& default_url = "") {
    out_.str("");
    err_.str("");
    return detail::runUpdateWith(args, out_, err_, default_url,
                                 [this](const base::Context& ctx, const updater::Options& opts) {
                                   seen_ = opts;
                                   updater::Options o = opts;
                                   o.PublicKey = service_.key().pub;
                                   o.ExecutablePath = box_.exe();
                                   return updater::SelfUpdate(ctx, o);
                                 });
  }
  int Downloads() const { return service_.Hits("/downloads/" + kAsset); }

  UpdateService service_;
  Sandbox box_;
  std::string release_;
  std::string old_;
  std::ostringstream out_, err_;
  updater::Options seen_;
};

TEST_F(UpdateCommandTest, InstallsANewerRelease) {
  auto r = Run({"--worker-url", " " + service_.BaseURL() + "/ "});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out_.str(), "Updated lapwright " + version::Version + " -> " + kNewer + " (" + box_.exe() + ")\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(box_.Run(), "fake-release 0.2.0\n");
  EXPECT_EQ(box_.TempFiles(), std::vector<std::string>{});
  // Only these four options come from the command.
  EXPECT_EQ(seen_.BaseURL, service_.BaseURL() + "/");
  EXPECT_EQ(seen_.CurrentVersion, version::Version);
  EXPECT_FALSE(seen_.Force);
  EXPECT_FALSE(seen_.CheckOnly);
  EXPECT_EQ(seen_.HTTPClient, nullptr);
  EXPECT_TRUE(seen_.PublicKey.empty());
  EXPECT_TRUE(seen_.ExecutablePath.empty());
  EXPECT_TRUE(seen_.GOOS.empty() && seen_.GOARCH.empty());
}

TEST_F(UpdateCommandTest, OutputLines) {
  const std::string url = service_.BaseURL();
  struct Row {
    const char* name;
    std::string published;
    Args args;
    std::string want;
  };
  const Row rows[] = {
      {"check, newer", kNewer, {"-check", "-worker-url=" + url + "  "},
       "lapwright " + version::Version + " -> " + kNewer + " available (run: lapwright update --worker-url " + url +
           ")\n"},
      {"check, same", version::Version, {"--check", "--worker-url", url}, "lapwright " + version::Version + " is up to date\n"},
      {"check and force, older", kOlder, {"--check", "--force", "--worker-url", url},
       "lapwright " + version::Version + " is up to date\n"},
      {"install, same", version::Version, {"--worker-url", url}, "lapwright " + version::Version + " is already up to date\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Publish(row.published);
    auto r = Run(row.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(out_.str(), row.want);
    EXPECT_EQ(Downloads(), 0);
    EXPECT_TRUE(box_.ExeBytes() == old_);
  }
}

TEST_F(UpdateCommandTest, JsonOutput) {
  auto r = Run({"--json", "--check"}, service_.BaseURL());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out_.str(), "{\n"
                        "  \"updated\": false,\n"
                        "  \"current_version\": \"" + version::Version + "\",\n"
                        "  \"target_version\": \"" + kNewer + "\",\n"
                        "  \"binary_name\": \"" + kAsset + "\",\n"
                        "  \"executable_path\": \"" + JsonEscaped(box_.exe()) + "\",\n"
                        "  \"sha256\": \"" + Sha256Hex(release_) + "\",\n"
                        "  \"download_url\": \"" + service_.BaseURL() + "/downloads/" + kAsset + "\"\n"
                        "}\n");
  EXPECT_EQ(Downloads(), 0);

  ASSERT_TRUE(Run({"--json"}, service_.BaseURL()));
  EXPECT_NE(out_.str().find("\"updated\": true,"), std::string::npos) << out_.str();
  EXPECT_EQ(box_.Run(), "fake-release 0.2.0\n");
}

TEST_F(UpdateCommandTest, Failures) {
  const std::string url = service_.BaseURL();
  struct Row {
    const char* name;
    std::string published;
    Args args;
    std::string default_url;
    std::string want;
  };
  const Row rows[] = {
      {"no worker url", kNewer, {}, "", "--worker-url (or LAPWRIGHT_WORKER_URL) is required"},
      {"blank worker url", kNewer, {"--worker-url", "   "}, url, "--worker-url (or LAPWRIGHT_WORKER_URL) is required"},
      {"plain http elsewhere", kNewer, {"--worker-url", "http://updates.example.com"}, "",
       "worker URL \"http://updates.example.com\" must use https://"},
      {"downgrade with check", kOlder, {"--check", "--worker-url", url}, "",
       "refusing downgrade from " + version::Version + " to " + kOlder + " (pass --force to override)"},
      {"downgrade", kOlder, {}, url,
       "refusing downgrade from " + version::Version + " to " + kOlder + " (pass --force to override)"},
      {"unknown flag", kNewer, {"--bogus"}, url, "flag provided but not defined: -bogus"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Publish(row.published);
    const int manifests = service_.Hits("/downloads/manifest.json");
    auto r = Run(row.args, row.default_url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.want);
    EXPECT_EQ(out_.str(), "");
    if (row.want.starts_with("--worker-url") || row.want.starts_with("worker URL")) {
      EXPECT_EQ(service_.Hits("/downloads/manifest.json"), manifests) << "no request before the URL is checked";
    }
    EXPECT_TRUE(box_.ExeBytes() == old_);
    EXPECT_EQ(box_.TempFiles(), std::vector<std::string>{});
  }
}

TEST_F(UpdateCommandTest, ForcedDowngradeInstalls) {
  Publish(kOlder);
  auto r = Run({"--force", "--worker-url", service_.BaseURL()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out_.str(), "Updated lapwright " + version::Version + " -> " + kOlder + " (" + box_.exe() + ")\n");
  EXPECT_EQ(box_.Run(), "fake-release 0.2.0\n");
}

#if !defined(_WIN32)
// A signal to the process itself; see the console-event test below for Windows.
// Ctrl-C in the middle of a download: the command fails, and neither the
// partial file nor any change to the executable stays behind.
TEST_F(UpdateCommandTest, InterruptDuringTheDownloadLeavesNothingBehind) {
  service_.SetReply("/downloads/" + kAsset, Reply::Stall(release_, 1000));
  std::thread interrupter([&] {
    while (Downloads() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first bytes are written
    ::kill(::getpid(), SIGINT);
  });
  auto r = Run({"--worker-url", service_.BaseURL()});
  interrupter.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "write " + kAsset + ": Get \"" + service_.BaseURL() + "/downloads/" + kAsset + "\": context canceled");
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(box_.ExeBytes() == old_);
  EXPECT_EQ(box_.TempFiles(), std::vector<std::string>{});
}
#endif  // !_WIN32

TEST_F(UpdateCommandTest, HelpListsTheFlags) {
  auto r = Run({"-h"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrHelp));
  for (const char* help : {"Cloudflare Worker URL", "Only check for updates without installing",
                           "Reinstall even if already on the latest version", "Machine-readable JSON output"}) {
    EXPECT_NE(err_.str().find(help), std::string::npos) << help;
  }
}

}  // namespace
}  // namespace lapwright::cli
