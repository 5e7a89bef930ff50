#pragma once
// Self-update: the update service client with signed-manifest verification,
// and the replacement of the running executable by a verified release.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "updater/http_client.h"

namespace lapwright::updater {

// What the service's version endpoint says (all members text).
struct VersionInfo {
  std::string LatestVersion;     // latest_version
  std::string MinClientVersion;  // min_client_version
  std::string DownloadURL;       // download_url
  std::string ManifestURL;       // manifest_url (not used: the manifest path is fixed)
};

struct FileEntry {
  std::string SHA256;     // sha256: hex digest, either case
  std::int64_t Size = 0;  // size: bytes; 0 or less means unknown
};

// The signed release manifest, after verification.
struct Manifest {
  std::string Version;                     // version
  std::string PublishedAt;                 // published_at (free text)
  std::map<std::string, FileEntry> Files;  // files: asset name -> entry
};

// An Ed25519 public key; only 32-byte keys are ever used.
using Ed25519PublicKey = std::vector<unsigned char>;

inline constexpr std::size_t kMaxVersionInfoBytes = 65536;
inline constexpr std::size_t kMaxManifestBytes = 262144;
inline constexpr std::int64_t kMaxBinaryBytes = 134217728;  // 128 MiB
inline constexpr std::chrono::seconds kVersionRequestTimeout{30};
inline constexpr std::chrono::seconds kManifestRequestTimeout{120};
inline constexpr std::chrono::seconds kSelfUpdateTimeout{300};

// Accepts https:// base URLs, and plain http:// only for a loopback host
// (127.0.0.1, localhost, ::1).
[[nodiscard]] base::Result<void> ValidateUpdateBaseURL(std::string_view base_url);
// The release keys built into the program, in order.
std::vector<Ed25519PublicKey> DefaultPublicKeys();

// `client` is not owned and may be null (a client with the request's default
// time-out is made for the call). ctx bounds the whole request.
[[nodiscard]] base::Result<VersionInfo> FetchVersionInfo(const base::Context& ctx, HttpClient* client,
                                                         std::string_view base_url);
[[nodiscard]] base::Result<Manifest> FetchManifest(const base::Context& ctx, HttpClient* client,
                                                   std::string_view base_url,
                                                   const std::vector<Ed25519PublicKey>& keys);
// Verifies the Ed25519 signature over the `manifest` member's bytes exactly as
// they stand in `raw`, then decodes it.
[[nodiscard]] base::Result<Manifest> VerifyManifest(std::string_view raw, const std::vector<Ed25519PublicKey>& keys);

// Input of SelfUpdate; every field may be left empty.
struct Options {
  std::string BaseURL;         // required
  std::string CurrentVersion;  // the version now running
  bool Force = false;          // install even when not newer
  bool CheckOnly = false;      // decide and report, download nothing
  HttpClient* HTTPClient = nullptr;  // not owned; null: a client with a 300 s time-out
  Ed25519PublicKey PublicKey;        // when set, the only key accepted; else DefaultPublicKeys()
  std::string ExecutablePath;  // empty: the running executable, links resolved
  std::string GOOS;            // empty: the system this program was built for
  std::string GOARCH;          // empty: the architecture this program was built for
};

struct UpdateResult {
  bool Updated = false;         // updated
  std::string CurrentVersion;   // current_version
  std::string TargetVersion;    // target_version
  std::string BinaryName;       // binary_name
  std::string ExecutablePath;   // executable_path
  std::string SHA256;           // sha256
  std::string DownloadURL;      // download_url
};

// Brings the executable to the release of the signed manifest. Nothing is
// written beside the executable before the version decision, nothing replaces
// it before size and digest match, and a failure leaves the old executable
// under its own name and no temporary file. Two updates of the same
// executable never run together: the second fails while the first holds the
// lock file beside the executable.
[[nodiscard]] base::Result<UpdateResult> SelfUpdate(const base::Context& ctx, const Options& opts);
// The shape of SelfUpdate, for callers that let it be replaced (the studio).
using UpdateFunc = std::function<base::Result<UpdateResult>(const base::Context&, const Options&)>;

// The names of this build's own system and architecture ("linux", "amd64").
std::string BuildGOOS();
std::string BuildGOARCH();

// Writes the result as one JSON object, members in declared order.
void WriteUpdateResult(base::JsonWriter& w, const UpdateResult& r);

}  // namespace lapwright::updater
