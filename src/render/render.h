#pragma once
// The storyboard page and the bundle folder. A page is self-contained: the
// viewer style sheet, script and story data are inline, and its
// content-security policy admits exactly that one style sheet and one script
// by their SHA-256 hashes.

#include <string>
#include <string_view>

#include "base/error.h"
#include "story/story.h"

namespace lapwright::render {

struct Options {
  // Keeps the private story out of the page and the folder even when given.
  bool PublicOnly = false;
  // The lap document's JSON (detect::MarshalLapDocument), embedded as the
  // lap-data element and written as laps.json; empty: the page has no lap
  // tab and the bundle no laps.json. Must outlive the call.
  std::string_view LapsJSON = {};
};

// Builds the page for the given stories (either may be null; at least one
// must remain once PublicOnly is applied). The stories are only read.
[[nodiscard]] base::Result<std::string> RenderHTML(const story::Story* priv, const story::Story* pub,
                                                   const Options& opts);

// Writes index.html, story.json and/or public_story.json, and laps.json
// when a lap document is given, into outDir, creating it (0700 when the
// private story is written, else 0755) and removing a stale file of a kind
// not written this time.
[[nodiscard]] base::Result<void> WriteBundle(const std::string& outDir, const story::Story* priv,
                                             const story::Story* pub, const Options& opts);

// SHA-256 of the bytes of s in standard Base64 with padding (44 characters),
// the form a content-security policy hash source takes.
std::string sha256Base64(std::string_view s);

// Makes JSON text safe inside a script element: every "<" becomes \u003c and
// raw U+2028 / U+2029 become \u2028 / \u2029.
std::string escapeEmbeddedJSON(std::string_view raw);

// The policy text for a page whose only inline script is appJS and only
// inline style sheet is styleCSS.
std::string ContentSecurityPolicy(std::string_view appJS, std::string_view styleCSS);

namespace internal {

// Replaces path with data and leaves it with exactly `mode`, also when it
// existed before. The bytes go to a temporary file beside path that is renamed
// over it, so a failure never leaves a truncated file under the real name.
[[nodiscard]] base::Result<void> writeFileMode(const std::string& path, std::string_view data, unsigned mode);

}  // namespace internal

}  // namespace lapwright::render
