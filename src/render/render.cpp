// The storyboard page and the bundle folder: the viewer's style sheet,
// markup and script (its files joined at build time) put together with the
// embedded story and lap data under a policy that admits exactly that one
// style sheet and one script, and the bundle's files written with the modes
// their contents call for.

#include "render/render.h"

#include <sodium.h>

#include <array>
#include <cstddef>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "viewer_assets.h"

namespace lapwright::render {

namespace {

// Turns up to two stories and the lap JSON into one HTML page, and writes that page with its JSON
// files into a folder. WriteBundle prepares the folder, removes leftovers, calls RenderHTML and
// hands each result to writeFileMode, which replaces files by rename. RenderHTML marshals the
// stories, hashes the viewer's script and style for the policy, and escapes all embedded JSON.
// Both entry points work out separately, by the same test, whether the private story takes part,
// so those two tests must stay alike. No mutable state is shared between calls.
constexpr unsigned kPrivateDirMode = 0700;
constexpr unsigned kPublicDirMode = 0755;
constexpr unsigned kPrivateFileMode = 0600;
constexpr unsigned kPublicFileMode = 0644;

// A folder name typed as a full-width or no-break blank is as empty as one
// of ASCII blanks.
bool isBlank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

void appendDataElement(std::string& out, std::string_view id, std::string_view json) {
  out += "<script id=\"";
  out += id;
  out += "\" type=\"application/json\">";
  out += escapeEmbeddedJSON(json);
  out += "</script>\n";
}

// Deletes a file of an earlier export that this export does not write; a file
// that is not there is what we want anyway.
base::Result<void> removeStale(const std::string& dir, const char* name) {
  auto removed = platform::Remove(platform::JoinPath(dir, name));
  if (!removed && !removed.error().Is(platform::ErrNotExist)) {
    return base::Fail(base::Wrapf(removed.error(), "remove stale {}: {}", name, removed.error()));
  }
  return {};
}

}  // namespace

// The digest is 32 bytes, which Base64 turns into 44 characters including one "=" of padding.
std::string sha256Base64(std::string_view s) {
  // sodium_init is idempotent and thread-safe; it picks the fastest code path.
  static const bool sodiumReady = sodium_init() >= 0;
  (void)sodiumReady;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(s.data()), s.size());
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  // ENCODED_LEN counts the terminating NUL, so the buffer holds 45 bytes. sodium_bin2base64 writes
  // that NUL, and the return statement relies on it to find the end of the text.
  std::array<char, sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, kVariant)> text{};
  sodium_bin2base64(text.data(), text.size(), digest.data(), digest.size(), kVariant);
  return std::string(text.data());
}

std::string escapeEmbeddedJSON(std::string_view raw) {
  std::string out;
  // The extra 1/64 is only an estimate: each "<" grows from one byte to six, and the string
  // reallocates if there are many.
  out.reserve(raw.size() + raw.size() / 64);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // U+2028 is the three bytes E2 80 A8. Two are skipped here and the loop's own increment
      // passes the third. An E2 without two bytes after it is copied as it stands.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A hash source matches only the exact bytes between the element's tags, so the caller must insert
// both texts unaltered, without even an added newline.
std::string ContentSecurityPolicy(std::string_view appJS, std::string_view styleCSS) {
  return fmt::format(
      "default-src 'none'; script-src 'sha256-{}'; style-src 'sha256-{}'; media-src 'self' https:; "
      "img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none';",
      sha256Base64(appJS), sha256Base64(styleCSS));
}

base::Result<std::string> RenderHTML(const story::Story* priv, const story::Story* pub, const Options& opts) {
  const bool includePrivate = priv != nullptr && !opts.PublicOnly;
  // PublicOnly discards the private story first, so a private story alone with PublicOnly set is
  // an error here.
  if (!includePrivate && pub == nullptr) {
    return base::Failf("at least one story (private or public) is required to render HTML");
  }
  std::string privJSON;
  if (includePrivate) {
    auto json = story::MarshalStory(*priv, story::JsonForm::kPage);
    if (!json) return base::Fail(base::Wrapf(json.error(), "marshal private story: {}", json.error()));
    privJSON = std::move(*json);
  }
  std::string pubJSON;
  if (pub != nullptr) {
    auto json = story::MarshalStory(*pub, story::JsonForm::kPage);
    if (!json) return base::Fail(base::Wrapf(json.error(), "marshal public story: {}", json.error()));
    pubJSON = std::move(*json);
  }
  const std::string policy = ContentSecurityPolicy(assets::viewer_js, assets::viewer_css);

  std::string page;
  page.reserve(assets::viewer_css.size() + assets::viewer_js.size() + assets::viewer_markup.size() +
               privJSON.size() + pubJSON.size() + opts.LapsJSON.size() + policy.size() + 512);
  page += "<!doctype html>\n<html lang=\"en\">\n<head>\n";
  page += "<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // A policy in a meta element governs only what follows it, so it must come before the style and
  // script. Its text holds single quotes but no double quotes, so it fits in the attribute
  // unescaped.
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  page += policy;
  page += "\">\n";
  page += "<title>lapwright \xC2\xB7 Interactive 3D Lapwrightboard</title>\n";
  // No newline may separate the tag from the style sheet, or its hash would no longer match; the
  // same holds for the script below.
  page += "<style>";
  page += assets::viewer_css;
  page += "</style>\n</head>\n<body>\n";
  page += assets::viewer_markup;
  // The data elements precede the viewer script because an inline script runs as soon as it is
  // parsed and can find only elements above it. Their JSON type makes them data that is not
  // executed, so they need no hash in the policy.
  if (includePrivate) appendDataElement(page, "story-data-private", privJSON);
  if (pub != nullptr) appendDataElement(page, "story-data-public", pubJSON);
  if (!opts.LapsJSON.empty()) appendDataElement(page, "lap-data", opts.LapsJSON);
  page += "<script>";
  page += assets::viewer_js;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

base::Result<void> WriteBundle(const std::string& outDir, const story::Story* priv, const story::Story* pub,
                               const Options& opts) {
  if (isBlank(outDir)) return base::Failf("output directory is required");
  const bool hasPrivate = priv != nullptr && !opts.PublicOnly;

  if (auto made = platform::MkdirAll(outDir, hasPrivate ? kPrivateDirMode : kPublicDirMode); !made) {
    return base::Fail(
        base::Wrapf(made.error(), "create output dir {}: {}", base::Quote(outDir), made.error()));
  }
  if (hasPrivate) {
    // MkdirAll leaves an existing folder as it was; a private bundle must not
    // sit in a folder others can list.
    if (auto restricted = platform::Chmod(outDir, kPrivateDirMode); !restricted) {
      return base::Fail(base::Wrapf(restricted.error(), "restrict output dir {} mode: {}", base::Quote(outDir),
                                    restricted.error()));
    }
  } else {
    // With PublicOnly set this runs even when a private story was passed, so an earlier private
    // export does not linger in a public folder.
    LW_CHECK(removeStale(outDir, "story.json"));
  }
  if (pub == nullptr) LW_CHECK(removeStale(outDir, "public_story.json"));
  if (opts.LapsJSON.empty()) LW_CHECK(removeStale(outDir, "laps.json"));

  // Rendering comes before any write, so a failure here leaves an existing index.html untouched.
  const std::string page = LW_TRY(RenderHTML(priv, pub, opts));
  // The page embeds the private story when there is one, so it takes the same mode as story.json.
  if (auto written = internal::writeFileMode(platform::JoinPath(outDir, "index.html"), page,
                                             hasPrivate ? kPrivateFileMode : kPublicFileMode);
      !written) {
    return base::Fail(base::Wrapf(written.error(), "write index.html: {}", written.error()));
  }

  if (hasPrivate) {
    auto json = story::MarshalStory(*priv, story::JsonForm::kFile);
    if (!json) return base::Fail(base::Wrapf(json.error(), "marshal story.json: {}", json.error()));
    if (auto written = internal::writeFileMode(platform::JoinPath(outDir, "story.json"), *json, kPrivateFileMode);
        !written) {
      return base::Fail(base::Wrapf(written.error(), "write story.json: {}", written.error()));
    }
  }
  // This file stays 0644 even in a private bundle, where the 0700 folder still keeps other users
  // out.
  if (pub != nullptr) {
    auto json = story::MarshalStory(*pub, story::JsonForm::kFile);
    if (!json) return base::Fail(base::Wrapf(json.error(), "marshal public_story.json: {}", json.error()));
    if (auto written =
            internal::writeFileMode(platform::JoinPath(outDir, "public_story.json"), *json, kPublicFileMode);
        !written) {
      return base::Fail(base::Wrapf(written.error(), "write public_story.json: {}", written.error()));
    }
  }
  // The lap document names nobody, so it goes with the page's own mode.
  if (!opts.LapsJSON.empty()) {
    if (auto written = internal::writeFileMode(platform::JoinPath(outDir, "laps.json"), opts.LapsJSON,
                                               hasPrivate ? kPrivateFileMode : kPublicFileMode);
        !written) {
      return base::Fail(base::Wrapf(written.error(), "write laps.json: {}", written.error()));
    }
  }
  return {};
}

namespace internal {

base::Result<void> writeFileMode(const std::string& path, std::string_view data, unsigned mode) {
  // The temporary file shares the target's folder because a rename replaces a file atomically only
  // within one file system. For "index.html" the pattern is ".index.html.tmp-*".
  const std::string dir = platform::DirName(path);
  const std::string tmpPattern = "." + platform::BaseName(path) + ".tmp-*";
  platform::File tmp = LW_TRY(platform::CreateTemp(dir, tmpPattern, mode));
  const std::string tmpPath = tmp.path();
  // Cleanup for failures while the file is still open. Its own results are dropped so that the
  // first error is the one reported.
  auto fail = [&](const base::Error& err) -> base::Result<void> {
    (void)tmp.Close();
    (void)platform::Remove(tmpPath);
    return base::Fail(err);
  };
  if (auto r = tmp.WriteAll(data); !r) return fail(r.error());
  // Syncing before the rename keeps a crash from leaving the real name on data that never reached
  // the disk.
  if (auto r = tmp.Sync(); !r) return fail(r.error());
  // Closing can report a delayed write error, so it is checked before the old file is replaced.
  // The lambda is not used from here on, since it would close the file again.
  if (auto r = tmp.Close(); !r) {
    (void)platform::Remove(tmpPath);
    return base::Fail(r.error());
  }
  // The creation mode passes through the umask; set the bits explicitly.
  if (auto r = platform::Chmod(tmpPath, mode); !r) {
    (void)platform::Remove(tmpPath);
    return base::Fail(r.error());
  }
  // Renaming comes last, so the file appears under its real name already complete and with its
  // final mode. Under a umask of 077, a requested 0644 would start as 0600 and be corrected before
  // this point.
  if (auto r = platform::Rename(tmpPath, path); !r) {
    (void)platform::Remove(tmpPath);
    return base::Fail(r.error());
  }
  return {};
}

}  // namespace internal

}  // namespace lapwright::render
