/*
 * Supplies the build's version settings and compares version strings. IsNewer asks Compare,
 * Compare runs Parse on both sides, and Parse hands each part to parsePart. A failure at any depth
 * comes back up as nullopt, which IsNewer alone turns into a yes or no.
 */
#include "version/version.h"

#include "base/utf8.h"
#include "version/build_settings.h"

namespace lapwright::version {

const std::string Version = build::kVersion;
const std::string DefaultWorkerURL = build::kDefaultWorkerURL;

std::vector<std::string> ReleasePublicKeysHex() {
  std::vector<std::string> keys;
  std::string current;
  // The terminating NUL also acts as a separator, so the last key is pushed before the break.
  // Empty pieces and spaces are dropped: "ab; cd,," gives "ab" and "cd".
  for (const char* p = build::kReleasePublicKeysHex;; ++p) {
    if (*p == ';' || *p == ',' || *p == '\0') {
      if (!current.empty()) keys.push_back(current);
      current.clear();
      if (*p == '\0') break;
    } else if (*p != ' ') {
      current.push_back(*p);
    }
  }
  return keys;
}

}  // namespace lapwright::version

namespace lapwright::version {
namespace {

std::optional<std::int64_t> parsePart(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tested before multiplying, because signed overflow is undefined. After 922337203685477580 a
    // 7 still fits, but an 8 lowers the limit to 922337203685477579 and is refused.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<Parts> Parse(std::string_view text) {
  std::string_view s = base::TrimUnicodeSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  if (s.starts_with('V')) s.remove_prefix(1);
  if (const auto cut = s.find_first_of("-+"); cut != std::string_view::npos) s = s.substr(0, cut);
  Parts parts{};
  for (int i = 0; i < 3; ++i) {
    const auto dot = s.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto part = parsePart(s.substr(0, dot));
    if (!part) return std::nullopt;
    parts[i] = *part;
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  return parts;
}

std::optional<int> Compare(std::string_view a, std::string_view b) {
  const auto pa = Parse(a);
  const auto pb = Parse(b);
  if (!pa || !pb) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if ((*pa)[i] != (*pb)[i]) return (*pa)[i] < (*pb)[i] ? -1 : 1;
  }
  return 0;
}

bool IsNewer(std::string_view candidate, std::string_view current) {
  if (const auto c = Compare(candidate, current)) return *c > 0;
  return Parse(candidate).has_value() && !Parse(current).has_value();
}

}  // namespace lapwright::version
