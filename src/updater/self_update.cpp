// Replacement of the running executable by a verified release.

#include <sodium.h>

#include <algorithm>
#include <optional>

#include "base/gofmt.h"
#include "platform/platform.h"
#include "updater/internal.h"
#include "updater/updater.h"
#include "version/version.h"

namespace lapwright::updater {
namespace {

using base::Result;

// Replaces an executable with the release named by the signed manifest. SelfUpdateWith fetches the
// manifest, picks the asset for the system and architecture, and decides by version whether to go
// on. It then streams the download into a temporary file beside the executable, hashing as it
// writes, and renames that file into place once digest and size agree. TempDownload owns the file,
// so an early return removes it, while a lock held until return keeps a second update out. The
// swap's renames and chmod go through SwapOps, which lets callers substitute them.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(x) == low(y);
  });
}

// The temporary download beside the executable: closed and removed on every
// path unless Keep() is called once it has become the executable.
class TempDownload {
 public:
  // path_ is initialised from file_, so file_ must stay declared first. The separate copy is
  // needed because the path is still used after Finish() has dropped the file.
  explicit TempDownload(platform::File file) : file_(std::move(file)), path_(file_->path()) {}
  TempDownload(const TempDownload&) = delete;
  TempDownload& operator=(const TempDownload&) = delete;
  ~TempDownload() {
    // Closing comes before removal, since Windows can refuse to delete a file that is still open.
    if (file_) (void)file_->Close();
    if (!keep_) (void)platform::Remove(path_);
  }
  // Valid only until Finish(), which empties the optional.
  platform::File& file() { return *file_; }
  const std::string& path() const { return path_; }
  // Flushes the data to disk before the file is renamed into place, so a
  // crash right after the swap cannot leave an empty executable behind.
  Result<void> Finish() {
    auto synced = file_->Sync();
    // Closes even when the sync failed, so the handle is released either way; the sync error is
    // the one reported.
    auto closed = file_->Close();
    file_.reset();
    if (!synced) return synced;
    return closed;
  }
  void Keep() { keep_ = true; }

 private:
  std::optional<platform::File> file_;
  std::string path_;
  bool keep_ = false;
};

std::string hexLower(const unsigned char* bytes, std::size_t n) {
  // sodium_bin2hex also writes a terminating NUL: a 32-byte digest needs 65 characters, and
  // pop_back leaves 64.
  std::string out(2 * n + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

// Derived from the executable's path, so updates of different executables do not block each other.
std::string lockPath(const std::string& exe) { return exe + ".update.lock"; }

}  // namespace

std::string BuildGOOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

// Settled at compile time: a 386 build on a 64-bit Linux machine still asks for
// lapwright-linux-386.
std::string BuildGOARCH() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

void WriteUpdateResult(base::JsonWriter& w, const UpdateResult& r) {
  // Every key is written even when its value is empty, so readers see the same shape whether or
  // not an update took place.
  w.BeginObject();
  w.Key("updated");
  w.Bool(r.Updated);
  w.Key("current_version");
  w.String(r.CurrentVersion);
  w.Key("target_version");
  w.String(r.TargetVersion);
  w.Key("binary_name");
  w.String(r.BinaryName);
  w.Key("executable_path");
  w.String(r.ExecutablePath);
  w.Key("sha256");
  w.String(r.SHA256);
  w.Key("download_url");
  w.String(r.DownloadURL);
  w.EndObject();
}

namespace internal {

SwapOps DefaultSwapOps() {
  return SwapOps{
      .rename = [](const std::string& from, const std::string& to) { return platform::Rename(from, to); },
      .chmod = [](const std::string& path, unsigned mode) { return platform::Chmod(path, mode); },
  };
}

Result<UpdateResult> SelfUpdateWith(const base::Context& ctx, const Options& opts, const SwapOps& ops) {
  LW_CHECK(ValidateUpdateBaseURL(opts.BaseURL));
  const std::string base = TrimBaseURL(opts.BaseURL);

  std::vector<Ed25519PublicKey> keys = DefaultPublicKeys();
  // A key given in the options replaces the built-in list instead of joining it.
  if (!opts.PublicKey.empty()) keys = {opts.PublicKey};
  // Keeps a client made here alive until the function returns; client is just a borrowed pointer
  // in both cases.
  std::unique_ptr<HttpClient> own_client;
  HttpClient* client = opts.HTTPClient;
  if (client == nullptr) {
    own_client = NewHttpClient(kSelfUpdateTimeout);
    client = own_client.get();
  }
  const std::string goos = opts.GOOS.empty() ? BuildGOOS() : opts.GOOS;
  const std::string goarch = opts.GOARCH.empty() ? BuildGOARCH() : opts.GOARCH;

  std::string exe = opts.ExecutablePath;
  if (exe.empty()) {
    auto running = platform::ExecutablePath();
    if (!running) return base::Fail(base::Wrapf(running.error(), "resolve executable: {}", running.error()));
    // Resolving links makes the swap replace the real file rather than the link to it. If that
    // fails the unresolved path is used; a path given in the options is taken as it is.
    auto resolved = platform::RealPath(*running);
    exe = resolved ? *resolved : *running;
  }

  const Manifest manifest = LW_TRY(FetchManifest(ctx, client, base, keys));
  if (!version::Parse(manifest.Version)) {
    return base::Failf("manifest version {} is not valid semver", base::Quote(manifest.Version));
  }
  // For example, "windows" and "amd64" give lapwright-windows-amd64.exe.
  const std::string asset = "lapwright-" + goos + "-" + goarch + (goos == "windows" ? ".exe" : "");
  const auto entry = manifest.Files.find(asset);
  if (entry == manifest.Files.end()) return base::Failf("release {} does not include {}", manifest.Version, asset);

  // Filled in before the version decision so that the early returns can report the target too.
  // SHA256 is the manifest's expected digest, and the URL is built from the validated base.
  UpdateResult result{
      .Updated = false,
      .CurrentVersion = opts.CurrentVersion,
      .TargetVersion = manifest.Version,
      .BinaryName = asset,
      .ExecutablePath = exe,
      .SHA256 = entry->second.SHA256,
      .DownloadURL = base + "/downloads/" + asset,
  };

  if (!opts.Force) {
    if (const auto cmp = version::Compare(manifest.Version, opts.CurrentVersion)) {
      if (*cmp == 0) return result;
      // Negative means the manifest is older: running 1.3.0 against a manifest of 1.2.0 is an
      // error, also under CheckOnly.
      if (*cmp < 0) {
        return base::Failf("refusing downgrade from {} to {} (pass --force to override)", opts.CurrentVersion,
                           manifest.Version);
      }
    } else if (!opts.CurrentVersion.empty() && opts.CurrentVersion == manifest.Version) {
      // Without an ordering, only identical text counts as up to date; an empty or differing
      // current version goes on to the update.
      return result;
    }
  }
  if (opts.CheckOnly) return result;

  // The download shares the executable's directory so that the final rename stays within one file
  // system.
  const std::string dir = platform::DirName(exe);
  auto created = platform::CreateTemp(dir, ".lapwright-update-*", 0600);
  if (!created) return base::Fail(base::Wrapf(created.error(), "create temp file in {}: {}", dir, created.error()));
  TempDownload temp(std::move(*created));

  // Two updates of one executable (two studio requests, two processes) would
  // swap files under each other; the second one gives up instead.
  auto lock = platform::FileLock::TryLock(lockPath(exe));
  if (!lock) {
    return base::Fail(base::Wrapf(lock.error(), "another update of {} may be running: {}", exe, lock.error()));
  }

  bool responded = false;
  int status = 0;
  std::int64_t copied = 0;
  if (sodium_init() < 0) return base::Failf("initialise libsodium failed");
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  // One byte above the maximum, so that an oversized body can be told from one of exactly the
  // maximum size.
  constexpr std::int64_t kReadLimit = kMaxBinaryBytes + 1;
  auto got = client->Get(
      ctx, result.DownloadURL,
      [&](int s) {
        responded = true;
        status = s;
        return s == 200;
      },
      [&](std::string_view piece) -> Result<bool> {
        // Cuts the piece at the limit: with 134217720 bytes copied, 9 of a 16384-byte piece are
        // kept. The difference cannot go negative, as copied stops at the limit.
        piece = piece.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(
                                    static_cast<std::int64_t>(piece.size()), kReadLimit - copied)));
        LW_CHECK(temp.file().WriteAll(piece));
        crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
        copied += static_cast<std::int64_t>(piece.size());
        return copied < kReadLimit;
      });
  if (!got && !responded) {
    return base::Fail(base::Wrapf(got.error(), "download {}: {}", asset, got.error()));
  }
  if (got && status != 200) return base::Failf("download {}: HTTP {}", asset, status);
  // Runs before got is examined so the file is closed on both outcomes; a transfer error is
  // reported ahead of a flush or close error.
  auto finished = temp.Finish();
  if (!got) return base::Fail(base::Wrapf(got.error(), "write {}: {}", asset, got.error()));
  if (!finished) return base::Fail(base::Wrapf(finished.error(), "write {}: {}", asset, finished.error()));

  if (copied > kMaxBinaryBytes) return base::Failf("{} exceeds maximum binary size ({} bytes)", asset, kMaxBinaryBytes);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, digest);
  const std::string got_sha = hexLower(digest, sizeof digest);
  // The computed digest is lower case, while the manifest may use either case.
  if (!equalFoldASCII(got_sha, entry->second.SHA256)) {
    return base::Failf("SHA-256 mismatch for {}: got {}, want {}", asset, got_sha, entry->second.SHA256);
  }
  // A size of 0 or less means the manifest gives none, and the digest alone decides.
  if (entry->second.Size > 0 && entry->second.Size != copied) {
    return base::Failf("size mismatch for {}: got {}, want {}", asset, copied, entry->second.Size);
  }

  // Follows the chosen goos, so the option can select this branch whatever system the program was
  // built for.
  if (goos == "windows") {
    // The download was made owner-only; the installed program gets the
    // access the folder gives (on Windows: the owner-only DACL is dropped).
    if (auto mode = ops.chmod(temp.path(), platform::ExecutableMode()); !mode) {
      return base::Fail(base::Wrapf(mode.error(), "chmod temp binary: {}", mode.error()));
    }
    // A running image cannot be overwritten there, only renamed.
    const std::string aside = exe + ".old." + std::to_string(platform::ProcessID());
    (void)platform::Remove(aside);
    if (auto moved = ops.rename(exe, aside); !moved) {
      return base::Fail(base::Wrapf(moved.error(), "move running executable aside: {}", moved.error()));
    }
    // Between the two renames the executable's path names nothing, so a failure here tries to move
    // the old image back.
    if (auto replaced = ops.rename(temp.path(), exe); !replaced) {
      (void)ops.rename(aside, exe);
      return base::Fail(base::Wrapf(replaced.error(), "replace executable: {}", replaced.error()));
    }
    (void)platform::Remove(aside);
  } else {
    // Done before the rename, so the path does not name a file that still has the owner-only mode.
    if (auto mode = ops.chmod(temp.path(), platform::ExecutableMode()); !mode) {
      return base::Fail(base::Wrapf(mode.error(), "chmod temp binary: {}", mode.error()));
    }
    // rename() replaces the target in one step: the path always names a
    // complete executable, old or new.
    if (auto replaced = ops.rename(temp.path(), exe); !replaced) {
      return base::Fail(base::Wrapf(replaced.error(), "replace executable: {}", replaced.error()));
    }
  }
  // Placed after the last failing return; until here the destructor would delete the download.
  temp.Keep();
  result.Updated = true;
  return result;
}

}  // namespace internal

Result<UpdateResult> SelfUpdate(const base::Context& ctx, const Options& opts) {
  return internal::SelfUpdateWith(ctx, opts, internal::DefaultSwapOps());
}

}  // namespace lapwright::updater
