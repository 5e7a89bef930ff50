// SelfUpdate end to end: a real service on loopback, a copy of a small
// executable in a temporary folder, and every refusal leaving it untouched.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "update_service.h"
#include "updater/internal.h"
#include "updater/updater.h"

namespace lapwright::updater {
namespace {

using testing::ManifestFile;
using testing::ManifestJSON;
using testing::ReadOrDie;
using testing::Reply;
using testing::Sandbox;
using testing::Sha256Hex;
using testing::UpdateService;

// Follows the system the test is built for, as the updater does when GOOS and GOARCH are not set
// in the options. kAssetPath is built from this constant and must stay below it, because
// initialization runs in order of definition.
const std::string kAsset = "lapwright-" + BuildGOOS() + "-" + BuildGOARCH() +
                           (BuildGOOS() == "windows" ? ".exe" : "");
const std::string kAssetPath = "/downloads/" + kAsset;

// Gives each test its own service, a sandbox with the old executable, and a published 0.2.0 that
// is ready to install. A test changes the one thing it is about, calls SelfUpdate with Opts(), and
// ends in ExpectUntouched or ExpectUpdated.
class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest() : release_(ReadOrDie(FAKE_RELEASE_NEW)), old_(box_.ExeBytes()) {
    service_.SetReply(kAssetPath, Reply::Body(release_));
    Publish("0.2.0");
  }

  // Publishes `version` whose only file is `asset` with the release's digest.
  void Publish(const std::string& version, const std::string& asset = kAsset) {
    // Digest and size are taken from release_ whatever the version, so a manifest can announce
    // 0.1.0 and still match the bytes served.
    PublishFile(version, ManifestFile{asset, Sha256Hex(release_), static_cast<std::int64_t>(release_.size())});
  }
  void PublishFile(const std::string& version, const ManifestFile& file) {
    service_.ServeManifest(ManifestJSON(version, {file}));
  }

  Options Opts() const {
    Options o;
    o.BaseURL = service_.BaseURL();
    o.CurrentVersion = "0.1.1";
    // The service signs with its own key, so the updater has to be told to accept that one.
    o.PublicKey = service_.key().pub;
    o.ExecutablePath = box_.exe();
    return o;
  }

  // The executable is as it was and nothing was left beside it.
  void ExpectUntouched() {
    // Compared inside EXPECT_TRUE so that a failure does not print two whole executables.
    EXPECT_TRUE(box_.ExeBytes() == old_) << "executable changed";
    EXPECT_EQ(box_.TempFiles(), std::vector<std::string>{});
    EXPECT_EQ(box_.Names(), std::vector<std::string>{"lapwright"});
    // Running the file shows that it is still executable, which equal bytes alone would not.
    EXPECT_EQ(box_.Run(), "fake-release 0.1.1\n");
  }

  void ExpectUpdated(const base::Result<UpdateResult>& r) {
    // On failure this returns from the helper before r is dereferenced below.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Updated);
    EXPECT_TRUE(box_.ExeBytes() == release_);
    // The version printed belongs to the release's bytes, not to the manifest, so it reads 0.2.0
    // even in tests that publish 0.1.0 or 0.1.1.
    EXPECT_EQ(box_.Run(), "fake-release 0.2.0\n");
    EXPECT_EQ(box_.TempFiles(), std::vector<std::string>{});
    EXPECT_EQ(box_.Names(), std::vector<std::string>{"lapwright"});
  }

  // Members are initialized in this order, and old_ reads the sandbox's executable, so box_ has to
  // stay above it.
  UpdateService service_;
  Sandbox box_;
  std::string release_;
  std::string old_;
};

TEST_F(SelfUpdateTest, ReplacesTheExecutableWithTheVerifiedRelease) {
  auto r = SelfUpdate(base::Context(), Opts());
  ExpectUpdated(r);
  EXPECT_EQ(r->CurrentVersion, "0.1.1");
  EXPECT_EQ(r->TargetVersion, "0.2.0");
  EXPECT_EQ(r->BinaryName, kAsset);
  EXPECT_EQ(r->ExecutablePath, box_.exe());
  EXPECT_EQ(r->SHA256, Sha256Hex(release_));
  EXPECT_EQ(r->DownloadURL, service_.BaseURL() + kAssetPath);
  auto info = platform::Stat(box_.exe());
  ASSERT_TRUE(info);
#if defined(_WIN32)
  EXPECT_NE(info->mode & 0077, 0u);  // no longer the download's owner-only DACL
#else
  // The installed file must be readable and executable by everyone, whatever permissions the
  // temporary download had.
  EXPECT_EQ(info->mode & 0777, 0755u);
#endif
  EXPECT_EQ(service_.Hits(kAssetPath), 1);
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(r->BinaryName, "lapwright-linux-amd64");
#endif
}

TEST_F(SelfUpdateTest, VersionDecisions) {
  struct Row {
    const char* name;
    std::string manifest_version;
    std::string current;
    bool force;
    bool check_only;
    bool want_update;
  };
  // In the second row the leading v and the -dev suffix are ignored, so v0.1.1-dev counts as
  // 0.1.1. The last row shows that a check alone reports an older version and changes nothing,
  // even when forced.
  const Row rows[] = {
      {"same version: nothing to do", "0.1.1", "0.1.1", false, false, false},
      {"same version with a suffix", "0.1.1", "v0.1.1-dev", false, false, false},
      {"check only", "0.2.0", "0.1.1", false, true, false},
      {"check only, forced older", "0.1.0", "0.1.1", true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Publish(row.manifest_version);
    Options o = Opts();
    o.CurrentVersion = row.current;
    o.Force = row.force;
    o.CheckOnly = row.check_only;
    // The service keeps counting across rows, so each row compares with the count before its own
    // call.
    const int downloads = service_.Hits(kAssetPath);
    auto r = SelfUpdate(base::Context(), o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Updated, row.want_update);
    EXPECT_EQ(r->TargetVersion, row.manifest_version);
    // Nothing is downloaded in these rows, so the digest reported must be the manifest's.
    EXPECT_EQ(r->SHA256, Sha256Hex(release_));
    if (!row.want_update) {
      EXPECT_EQ(service_.Hits(kAssetPath), downloads) << "nothing downloaded";
      ExpectUntouched();
    }
  }
}

TEST_F(SelfUpdateTest, FollowsARedirectedDownload) {
  // The manifest still names the first path; the bytes come from the second and must pass the same
  // size and digest checks.
  service_.SetReply(kAssetPath, Reply::Redirect("/storage/blob-1"));
  service_.SetReply("/storage/blob-1", Reply::Body(release_));
  ExpectUpdated(SelfUpdate(base::Context(), Opts()));
  EXPECT_EQ(service_.Hits("/storage/blob-1"), 1);
}

TEST_F(SelfUpdateTest, UnparsableCurrentVersionIsUpdated) {
  Options o = Opts();
  // A version that cannot be parsed cannot be compared, so the update goes ahead instead of
  // stopping with an error.
  o.CurrentVersion = "dev";
  ExpectUpdated(SelfUpdate(base::Context(), o));
}

TEST_F(SelfUpdateTest, EmptyCurrentVersionIsUpdated) {
  Options o = Opts();
  o.CurrentVersion.clear();
  ExpectUpdated(SelfUpdate(base::Context(), o));
}

TEST_F(SelfUpdateTest, DowngradeIsRefusedUnlessForced) {
  // Only the announced version is older; the bytes served are still the release, which is what
  // lets ExpectUpdated be used after forcing.
  Publish("0.1.0");
  auto refused = SelfUpdate(base::Context(), Opts());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing downgrade from 0.1.1 to 0.1.0 (pass --force to override)");
  ExpectUntouched();

  Options o = Opts();
  o.Force = true;
  ExpectUpdated(SelfUpdate(base::Context(), o));
}

TEST_F(SelfUpdateTest, ForceReinstallsTheSameVersion) {
  Publish("0.1.1");
  Options o = Opts();
  // Without Force an equal version ends before the download, as the first row of VersionDecisions
  // shows.
  o.Force = true;
  ExpectUpdated(SelfUpdate(base::Context(), o));
}

TEST_F(SelfUpdateTest, UpperCaseDigestAndUnknownSize) {
  std::string sha = Sha256Hex(release_);
  for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A size of 0 means the manifest gives none, so only the digest, compared without regard to
  // letter case, vouches for the bytes.
  PublishFile("0.2.0", ManifestFile{kAsset, sha, 0});
  ExpectUpdated(SelfUpdate(base::Context(), Opts()));
}

TEST_F(SelfUpdateTest, RefusalsLeaveTheExecutableUntouched) {
  testing::KeyPair stranger;
  const std::string good = ManifestJSON(
      "0.2.0", {ManifestFile{kAsset, Sha256Hex(release_), static_cast<std::int64_t>(release_.size())}});
  // The space goes right after the opening brace: still the same JSON, but no longer the signed
  // bytes.
  std::string spaced = good;
  spaced.insert(1, " ");
  // A well-formed digest of other data, so the comparison fails and not the format.
  const std::string wrong_sha = Sha256Hex("something else");
  struct Row {
    const char* name;
    std::function<void()> setup;
    std::string want;  // exact, or a prefix when ending in "…"
  };
  // Each setup breaks one link in the chain from manifest to installed file, roughly in the order
  // the updater reaches them. The exact messages also show which check stopped it.
  const Row rows[] = {
      {"manifest HTTP 500", [&] { service_.SetReply("/downloads/manifest.json", Reply::Body("oops", 500)); },
       "fetch manifest: HTTP 500"},
      {"manifest changed by one space after signing",
       [&] {
         service_.SetReply("/downloads/manifest.json",
                           Reply::Body(testing::SignedManifestJSON(spaced, service_.key().Sign(good))));
       },
       "manifest Ed25519 signature verification failed"},
      {"manifest signed by another key",
       [&] {
         service_.SetReply("/downloads/manifest.json",
                           Reply::Body(testing::SignedManifestJSON(good, stranger.Sign(good))));
       },
       "manifest Ed25519 signature verification failed"},
      {"over-long manifest reply",
       [&] {
         std::string doc = testing::SignedManifestJSON(good, service_.key().Sign(good));
         // The padding goes in before the document's last character, so a reader that stops at the
         // limit never gets that far and is left with unfinished JSON.
         doc.insert(doc.size() - 1, std::string(kMaxManifestBytes, ' '));
         service_.SetReply("/downloads/manifest.json", Reply::Body(doc));
       },
       "decode signed manifest: …"},
      {"manifest version not semver", [&] { Publish("banana"); },
       "manifest version \"banana\" is not valid semver"},
      {"release without this platform", [&] { Publish("0.2.0", "lapwright-plan9-mips"); },
       "release 0.2.0 does not include " + kAsset},
      {"download HTTP 404", [&] { service_.SetReply(kAssetPath, Reply::Body("gone", 404)); },
       "download " + kAsset + ": HTTP 404"},
      {"truncated download", [&] { service_.SetReply(kAssetPath, Reply::Cut(release_, 100)); },
       "write " + kAsset + ": Get \"" + service_.BaseURL() + kAssetPath + "\": …"},
      {"tampered download",
       [&] {
         std::string bad = release_;
         // Flips a single bit and keeps the length, so the size check passes and only the digest
         // can notice.
         bad[bad.size() / 2] ^= 1;
         service_.SetReply(kAssetPath, Reply::Body(bad));
       },
       "SHA-256 mismatch for " + kAsset + ": got …"},
      {"digest does not match",
       [&] { PublishFile("0.2.0", ManifestFile{kAsset, wrong_sha, static_cast<std::int64_t>(release_.size())}); },
       "SHA-256 mismatch for " + kAsset + ": got " + Sha256Hex(release_) + ", want " + wrong_sha},
      {"size does not match",
       [&] {
         // The digest is right and the size is one too large, so the size must be checked on its
         // own.
         PublishFile("0.2.0", ManifestFile{kAsset, Sha256Hex(release_), static_cast<std::int64_t>(release_.size()) + 1});
       },
       "size mismatch for " + kAsset + ": got " + std::to_string(release_.size()) + ", want " +
           std::to_string(release_.size() + 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Restores a working service first, as the previous row's replies would otherwise remain;
    // setup must run after both lines to have its effect.
    service_.SetReply(kAssetPath, Reply::Body(release_));
    Publish("0.2.0");
    row.setup();
    auto r = SelfUpdate(base::Context(), Opts());
    ASSERT_FALSE(r) << "updated";
    const std::string& msg = r.error().message();
    if (row.want.ends_with("…")) {
      EXPECT_TRUE(msg.starts_with(row.want.substr(0, row.want.size() - std::string("…").size()))) << msg;
    } else {
      EXPECT_EQ(msg, row.want);
    }
    // Checked for every row, so a refusal after the download must also remove its temporary file.
    ExpectUntouched();
  }
}

TEST_F(SelfUpdateTest, SizeLimitFromBothSides) {
  // Zero bytes streamed by the service; the test never holds them in memory.
  service_.SetReply(kAssetPath, Reply::Zeros(kMaxBinaryBytes + 1));
  // The manifest states no size and the correct digest, so only counting the bytes as they arrive
  // can stop this download.
  PublishFile("0.2.0", ManifestFile{kAsset, testing::Sha256OfZeros(kMaxBinaryBytes + 1), 0});
  auto over = SelfUpdate(base::Context(), Opts());
  ASSERT_FALSE(over);
  // 134217728 is 128 * 1024 * 1024.
  EXPECT_EQ(over.error().message(), kAsset + " exceeds maximum binary size (134217728 bytes)");
  ExpectUntouched();

  service_.SetReply(kAssetPath, Reply::Zeros(kMaxBinaryBytes));
  // Exactly the limit is accepted; together with the case above this pins the comparison to one
  // byte. ExpectUpdated would not fit here, since the zeros are neither release_ nor a program
  // that runs.
  PublishFile("0.2.0", ManifestFile{kAsset, testing::Sha256OfZeros(kMaxBinaryBytes), kMaxBinaryBytes});
  auto at_limit = SelfUpdate(base::Context(), Opts());
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_TRUE(at_limit->Updated);
  auto info = platform::Stat(box_.exe());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, static_cast<std::uint64_t>(kMaxBinaryBytes));
  EXPECT_EQ(box_.TempFiles(), std::vector<std::string>{});
}

TEST_F(SelfUpdateTest, StalledDownloadEndsWhenCancelled) {
  // The reply stops partway and never finishes, so without the cancellation the call would depend
  // on some timeout to end.
  service_.SetReply(kAssetPath, Reply::Stall(release_, 1000));
  const base::Context ctx = base::Context::WithCancel(base::Context());
  // Cancelled once the first part of the body has arrived.
  std::thread canceller([&] {
    while (service_.Hits(kAssetPath) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The hit shows only that the request arrived; the pause gives the first bytes time to reach
    // the updater, so that cancelling strikes during the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto r = SelfUpdate(ctx, Opts());
  // Joined before the first assertion, because an early return with a joinable thread would end
  // the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "write " + kAsset + ": Get \"" + service_.BaseURL() + kAssetPath + "\": context canceled");
  // The cause must remain recognisable through the text wrapped around it, so callers can tell a
  // cancellation from a failed download.
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  ExpectUntouched();
}

TEST_F(SelfUpdateTest, TransportFailureOfTheDownload) {
  // Fails the download before any reply; the manifest comes from the service.
  class FailingDownloads final : public HttpClient {
   public:
    // Owns the real client. The options hold only a pointer to this object, so it has to outlive
    // the SelfUpdate call.
    explicit FailingDownloads(std::unique_ptr<HttpClient> real) : real_(std::move(real)) {}
    base::Result<void> Get(const base::Context& ctx, const std::string& url, const StatusFn& s,
                           const BodyFn& b) override {
      // The manifest must arrive intact, or the update would stop before it asks for the binary.
      if (url.ends_with("manifest.json")) return real_->Get(ctx, url, s, b);
      // Fails without calling either callback, so no status or body is seen. That gives the
      // "download" prefix, where a break in the middle of the body gives "write".
      return base::Failf("connection reset by peer");
    }
    std::unique_ptr<HttpClient> real_;
  };
  FailingDownloads client(NewHttpClient(std::chrono::seconds(10)));
  Options o = Opts();
  o.HTTPClient = &client;
  auto r = SelfUpdate(base::Context(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download " + kAsset + ": connection reset by peer");
  ExpectUntouched();
}

TEST_F(SelfUpdateTest, TempFileCannotBeCreated) {
  Options o = Opts();
  // The temporary file is created in the executable's own folder, and this one does not exist.
  o.ExecutablePath = platform::JoinPath(box_.dir(), "missing/lapwright");
  auto r = SelfUpdate(base::Context(), o);
  ASSERT_FALSE(r);
  const std::string prefix = "create temp file in " + platform::JoinPath(box_.dir(), "missing") + ": ";
  EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  // The file is created before the request, so a folder that cannot be written costs no download.
  EXPECT_EQ(service_.Hits(kAssetPath), 0);
  ExpectUntouched();
}

TEST_F(SelfUpdateTest, SecondUpdateOfTheSameExecutableIsRefused) {
  // Held until the test ends. Both holders are in one process here, so the lock has to exclude a
  // second attempt from the same process too.
  auto held = platform::FileLock::TryLock(box_.exe() + ".update.lock");
  ASSERT_TRUE(held) << held.error().message();
  auto r = SelfUpdate(base::Context(), Opts());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("another update of " + box_.exe() + " may be running: "))
      << r.error().message();
  // The lock is taken before the download, so a refused update does not fetch the release.
  EXPECT_EQ(service_.Hits(kAssetPath), 0);
  ExpectUntouched();
}

// Wine cannot make symbolic links; the Windows lock opens a reparse point as
// itself (platform tests).
#if !defined(_WIN32)
TEST_F(SelfUpdateTest, LinkPlantedAsTheLockIsNotFollowed) {
  // The executable's folder may be writable by others; a link there in the
  // lock's place must not have the update create or hold what it names.
  const std::string target = platform::JoinPath(box_.dir(), "planted-target");
  // The target does not exist, so opening the lock through the link with creation allowed would
  // make that file, which is checked for below.
  ASSERT_EQ(::symlink(target.c_str(), (box_.exe() + ".update.lock").c_str()), 0);
  auto r = SelfUpdate(base::Context(), Opts());
  ASSERT_FALSE(r);
  // The message names the lock's path, so a user can find what is in the way.
  EXPECT_NE(r.error().message().find(box_.exe() + ".update.lock"), std::string::npos) << r.error().message();
  EXPECT_FALSE(platform::Exists(target));
  EXPECT_EQ(service_.Hits(kAssetPath), 0);
  ExpectUntouched();
}
#endif

TEST_F(SelfUpdateTest, UpdateStartedDuringAnotherFailsWithoutTouchingIt) {
  // The first update stalls in its download while holding the lock.
  service_.SetReply(kAssetPath, Reply::Stall(release_, 1000));
  const base::Context ctx = base::Context::WithCancel(base::Context());
  // Result needs a value before the thread assigns the real one; it is read again only after the
  // join.
  base::Result<UpdateResult> first = base::Failf("not run");
  std::thread a([&] { first = SelfUpdate(ctx, Opts()); });
  while (service_.Hits(kAssetPath) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto second = SelfUpdate(base::Context(), Opts());
  // Cancelling and joining come before the assertions, so a failed one cannot leave the thread
  // running on this function's variables.
  ctx.Cancel();
  a.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("another update of " + box_.exe() + " may be running: "))
      << second.error().message();
  EXPECT_EQ(service_.Hits(kAssetPath), 1) << "the second update downloaded nothing";
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(base::ErrCanceled)) << first.error().message();
  ExpectUntouched();

  // Once the first has given up, the next one may run.
  service_.SetReply(kAssetPath, Reply::Body(release_));
  // Succeeds only if the cancelled update released its lock and left nothing behind that blocks a
  // new one.
  ExpectUpdated(SelfUpdate(base::Context(), Opts()));
}

TEST_F(SelfUpdateTest, DefaultExecutableIsTheRunningOneResolved) {
  Options o = Opts();
  o.ExecutablePath.clear();
  // The path now stands for the test program itself, which must not be replaced, so the call only
  // checks.
  o.CheckOnly = true;
  auto r = SelfUpdate(base::Context(), o);
  ASSERT_TRUE(r) << r.error().message();
  auto running = platform::ExecutablePath();
  ASSERT_TRUE(running);
  // Links are resolved, so an update would replace the real file and not the link that leads to
  // it.
  EXPECT_EQ(r->ExecutablePath, *platform::RealPath(*running));
}

// The move-aside swap used where a running image cannot be overwritten,
// exercised here through the same file operations.
class WindowsSwapTest : public SelfUpdateTest {
 protected:
  WindowsSwapTest() {
    service_.SetReply(kWinPath, Reply::Body(release_));
    Publish("0.2.0", kWinAsset);
  }
  Options WinOpts() const {
    Options o = Opts();
    o.GOOS = "windows";
    o.GOARCH = "amd64";
    return o;
  }
  // Both names have initializers here, so they are set before the constructor's body uses them.
  const std::string kWinAsset = "lapwright-windows-amd64.exe";
  const std::string kWinPath = "/downloads/lapwright-windows-amd64.exe";
};

TEST_F(WindowsSwapTest, MovesTheOldFileAsideAndRemovesIt) {
  auto r = SelfUpdate(base::Context(), WinOpts());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->BinaryName, kWinAsset);
  EXPECT_TRUE(box_.ExeBytes() == release_);
  // Nothing but the executable may remain, so the old file moved aside has to be deleted after a
  // successful swap.
  EXPECT_EQ(box_.Names(), std::vector<std::string>{"lapwright"});
}

TEST_F(WindowsSwapTest, FailedSwapRestoresTheOldExecutable) {
  // The aside name contains the process id, and the swap runs in this process, so the test can
  // work it out.
  const std::string aside = box_.exe() + ".old." + std::to_string(platform::ProcessID());
  struct Row {
    const char* name;
    int fail_call;  // which rename fails: 1 moving aside, 2 putting the new file in place
    std::string want_prefix;
  };
  const Row rows[] = {
      {"moving aside fails", 1, "move running executable aside: injected"},
      {"putting in place fails", 2, "replace executable: injected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    internal::SwapOps ops = internal::DefaultSwapOps();
    int calls = 0;
    auto real = ops.rename;
    ops.rename = [&](const std::string& from, const std::string& to) -> base::Result<void> {
      // Only the chosen call fails and later ones reach the real rename. When the second fails,
      // the old file is already aside, and moving it back must still be possible.
      if (++calls == row.fail_call) return base::Failf("injected");
      return real(from, to);
    };
    auto r = internal::SelfUpdateWith(base::Context(), WinOpts(), ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.want_prefix);
    // The old file has to be back under its own name, not merely kept as a copy beside it.
    EXPECT_FALSE(platform::Exists(aside));
    ExpectUntouched();
  }
}

TEST_F(SelfUpdateTest, FailedPosixSwapLeavesTheOldExecutable) {
  // (The same asset name on every system the test runs on.)
  service_.SetReply("/downloads/lapwright-linux-amd64", Reply::Body(release_));
  Publish("0.2.0", "lapwright-linux-amd64");
  struct Row {
    const char* name;
    bool fail_chmod;
    std::string want;
  };
  const Row rows[] = {
      {"chmod fails", true, "chmod temp binary: injected"},
      {"rename fails", false, "replace executable: injected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    internal::SwapOps ops = internal::DefaultSwapOps();
    if (row.fail_chmod) {
      // The mode is set on the temporary file before the rename, so a failure here comes while the
      // old executable is still in place.
      ops.chmod = [](const std::string&, unsigned) -> base::Result<void> { return base::Failf("injected"); };
    } else {
      // One rename puts the new file over the old, so a failure needs no restoring, only the
      // removal of the temporary file.
      ops.rename = [](const std::string&, const std::string&) -> base::Result<void> { return base::Failf("injected"); };
    }
    Options o = Opts();
    // Selects the direct replacement on any host, as WinOpts selects the move-aside swap.
    o.GOOS = "linux";
    auto r = internal::SelfUpdateWith(base::Context(), o, ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.want);
    ExpectUntouched();
  }
}

TEST_F(SelfUpdateTest, InvalidBaseURLFailsBeforeAnyRequest) {
  Options o = Opts();
  // Plain http to a host that is not loopback; the service's own http address passes only because
  // it is on loopback.
  o.BaseURL = "http://updates.example.com";
  auto r = SelfUpdate(base::Context(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "worker URL \"http://updates.example.com\" must use https://");
  o.BaseURL = "  ";
  // The same error as for an empty URL, because blanks are removed before the check.
  EXPECT_EQ(SelfUpdate(base::Context(), o).error().message(), "worker URL is required");
  EXPECT_EQ(service_.Hits("/downloads/manifest.json"), 0);
  ExpectUntouched();
}

}  // namespace
}  // namespace lapwright::updater
