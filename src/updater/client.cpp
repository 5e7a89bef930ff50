// The update service client: base URL check, built-in keys, and the version
// and manifest requests.

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include <boost/url/parse.hpp>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "updater/internal.h"
#include "updater/updater.h"
#include "version/build_settings.h"
#include "version/version.h"

namespace lapwright::updater {
namespace {

using base::Result;

// Every built-in key must be 64 hex digits; a wrong value set in the build
// configuration stops the build here rather than the program later.
constexpr bool builtInKeysWellFormed(const char* list) {
  int digits = 0;
  for (const char* p = list;; ++p) {
    const char c = *p;
    if (c == ';' || c == ',' || c == '\0') {
      if (digits != 0 && digits != 64) return false;
      digits = 0;
      if (c == '\0') return true;
    } else if (c == ' ') {
      continue;
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      ++digits;
    } else {
      return false;
    }
  }
}
static_assert(builtInKeysWellFormed(version::build::kReleasePublicKeysHex),
              "LAPWRIGHT_RELEASE_PUBLIC_KEYS must hold 64-digit hex keys separated by ';' or ','");

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host of a URL that parsed, taken from the authority as RFC 3986 reads
// it: up to the first "/", "?" or "#", without user information and port.
// Boost.URL 1.81 ends the authority early when the host begins like an IP
// address ("127.0.0.1.example.com" comes out as host 127.0.0.1 and path
// ".example.com"), so its host is not trusted for the loopback decision.
std::string_view authorityHost(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (auth.starts_with('[')) {
    // Only a port may follow an IP literal.
    const auto close = auth.find(']');
    if (close == std::string_view::npos || (close + 1 < auth.size() && auth[close + 1] != ':')) return {};
    return auth.substr(1, close - 1);
  }
  return auth.substr(0, auth.rfind(':'));
}

struct Reply {
  bool responded = false;  // the status line arrived
  int status = 0;
  std::string body;
};

// GETs url, keeping at most `limit` bytes of a 200 reply's body; the rest of
// a longer body is never read. A failure with `responded` set happened while
// reading the body.
Result<void> getLimited(const base::Context& ctx, HttpClient& client, const std::string& url, std::size_t limit,
                        Reply& reply) {
  return client.Get(
      ctx, url,
      [&](int status) {
        reply.responded = true;
        reply.status = status;
        return status == 200;
      },
      [&](std::string_view piece) -> Result<bool> {
        reply.body.append(piece.substr(0, limit - reply.body.size()));
        return reply.body.size() < limit;
      });
}

}  // namespace

namespace internal {

std::string_view TrimSpace(std::string_view s) { return base::TrimUnicodeSpace(s); }

std::string TrimBaseURL(std::string_view base_url) {
  std::string_view s = TrimSpace(base_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace internal

Result<void> ValidateUpdateBaseURL(std::string_view base_url) {
  const std::string_view trimmed = internal::TrimSpace(base_url);
  if (trimmed.empty()) return base::Failf("worker URL is required");
  auto parsed = boost::urls::parse_uri(boost::core::string_view(trimmed.data(), trimmed.size()));
  const std::string_view raw_host = authorityHost(trimmed);
  if (!parsed || parsed->scheme().empty() || !parsed->has_authority() || raw_host.empty()) {
    return base::Failf("invalid worker URL");
  }
  const std::string scheme = lower(parsed->scheme());
  if (scheme == "https") return {};
  if (scheme == "http") {
    const std::string host = lower(raw_host);
    if (host == "127.0.0.1" || host == "localhost" || host == "::1") return {};
  }
  return base::Failf("worker URL {} must use https://", base::Quote(trimmed));
}

std::vector<Ed25519PublicKey> DefaultPublicKeys() {
  std::vector<Ed25519PublicKey> keys;
  for (const std::string& hex : version::ReleasePublicKeysHex()) {
    Ed25519PublicKey key(crypto_sign_PUBLICKEYBYTES);
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &len, &end) != 0 ||
        len != key.size() || end != hex.data() + hex.size()) {
      // A defect of the build itself (the static_assert above keeps it from
      // shipping); nothing sensible can run with a wrong trust anchor.
      std::fputs("invalid baked-in ReleasePublicKeysHex entry\n", stderr);
      std::abort();
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

Result<VersionInfo> FetchVersionInfo(const base::Context& ctx, HttpClient* client, std::string_view base_url) {
  LW_CHECK(ValidateUpdateBaseURL(base_url));
  std::unique_ptr<HttpClient> own;
  if (client == nullptr) {
    own = NewHttpClient(kVersionRequestTimeout);
    client = own.get();
  }
  Reply reply;
  auto got = getLimited(ctx, *client, internal::TrimBaseURL(base_url) + "/api/version", kMaxVersionInfoBytes, reply);
  if (!got) {
    if (reply.responded) return base::Fail(got.error());
    return base::Fail(base::Wrapf(got.error(), "fetch version info: {}", got.error()));
  }
  if (reply.status != 200) return base::Failf("fetch version info: HTTP {}", reply.status);
  auto info = internal::DecodeVersionInfo(reply.body);
  if (!info) return base::Fail(base::Wrapf(info.error(), "decode version info: {}", info.error()));
  return info;
}

Result<Manifest> FetchManifest(const base::Context& ctx, HttpClient* client, std::string_view base_url,
                               const std::vector<Ed25519PublicKey>& keys) {
  LW_CHECK(ValidateUpdateBaseURL(base_url));
  std::unique_ptr<HttpClient> own;
  if (client == nullptr) {
    own = NewHttpClient(kManifestRequestTimeout);
    client = own.get();
  }
  Reply reply;
  auto got = getLimited(ctx, *client, internal::TrimBaseURL(base_url) + "/downloads/manifest.json",
                        kMaxManifestBytes, reply);
  if (!got) {
    if (reply.responded) return base::Fail(base::Wrapf(got.error(), "read manifest: {}", got.error()));
    return base::Fail(base::Wrapf(got.error(), "fetch manifest: {}", got.error()));
  }
  if (reply.status != 200) return base::Failf("fetch manifest: HTTP {}", reply.status);
  return VerifyManifest(reply.body, keys);
}

}  // namespace lapwright::updater
