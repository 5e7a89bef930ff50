// Identity tokens, private labels, the leak scanner and the public story.

#include "story/privacy.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "story/text.h"
#include "story/validate.h"

namespace lapwright::story {

const base::Error ErrVisibleUINotAllowed = base::Error::Sentinel(
    "cannot build public story without video_ui_hidden=true (HUD driver names may be burned into video)");
const base::Error ErrPublicPIILeak = base::Error::Sentinel("pii leak detected in sanitized payload");

namespace {

using internal::CleanCarNum;
using internal::ToLower;
using internal::TrimSpace;

constexpr const char* kSelfToken = "{{SELF}}";
constexpr std::size_t kMinForbiddenBytes = 3;
constexpr std::size_t kMaxSlugBytes = 64;

// Compiled once; RE2 objects are safe to share between threads.
const RE2& EmailRegex() {
  static const RE2 re(R"((?i)\b[a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,}\b)");
  return re;
}
const RE2& LabelSuffixRegex() {
  static const RE2 re(R"(\s*\(#[^)]*\)\s*$)");
  return re;
}
const RE2& SlugSanitizeRegex() {
  static const RE2 re(R"([^a-z0-9-]+)");
  return re;
}

bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view TrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

Actor MakeActor(const DriverIdentity& d, const std::string& token, const char* color) {
  Actor a;
  a.label = formatPrivateLabel(d.Name, d.CarNum, token);
  a.car_num = CleanCarNum(d.CarNum);
  a.car_class = std::string(TrimSpace(d.CarClass));
  a.color = color;
  a.member_id = d.MemberID;
  a.RawName = std::string(TrimSpace(d.Name));
  return a;
}

// The forbidden values that the scanner looks for, trimmed, lower-cased and
// with the values it passes over (short ones, neutral labels, tokens)
// already left out, so that scanning many fields prepares them only once.
std::vector<std::string> PrepareForbidden(const std::vector<std::string>& forbidden) {
  std::vector<std::string> out;
  out.reserve(forbidden.size());
  for (const std::string& raw : forbidden) {
    std::string_view value = TrimSpace(raw);
    if (value.size() < kMinForbiddenBytes) continue;
    std::string lower = ToLower(value);
    if (lower.starts_with("focal driver") || lower.starts_with("car #") || lower.starts_with("rival car")) continue;
    if (IsIdentityToken(std::string(value))) continue;
    out.push_back(std::move(lower));
  }
  return out;
}

std::vector<std::string> ScanPrepared(std::string_view text, const std::vector<std::string>& lowered) {
  std::vector<std::string> kinds;
  if (TrimSpace(text).empty()) return kinds;
  // Every address holds an "@"; most texts have none and skip the pattern.
  if (text.find('@') != std::string_view::npos &&
      RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), EmailRegex())) {
    kinds.emplace_back("email_address");
  }
  if (!lowered.empty()) {
    std::string lower_text = ToLower(text);
    for (const std::string& value : lowered) {
      if (internal::containsIdentifier(lower_text, value)) {
        kinds.emplace_back("forbidden_value");
        break;
      }
    }
  }
  return kinds;
}

}  // namespace

std::string formatPrivateLabel(const std::string& rawName, const std::string& carNum, const std::string& token) {
  std::string name(TrimSpace(rawName));
  std::string num = CleanCarNum(carNum);
  if (name.empty()) return PublicLabelForActor(token, num);
  if (num.empty()) return name;
  return fmt::format("{} (#{})", name, num);
}

IdentityMap TokenizeIdentities(const std::vector<DriverIdentity>& drivers, const std::vector<int>& involvedCarIdxs) {
  IdentityMap out;
  std::map<int, const DriverIdentity*> by_idx;
  std::set<std::string> seen_names;
  const DriverIdentity* focal = nullptr;
  for (const DriverIdentity& d : drivers) {
    by_idx[d.CarIdx] = &d;
    std::string_view name = TrimSpace(d.Name);
    if (!name.empty() && seen_names.insert(ToLower(name)).second) out.RawNames.emplace_back(name);
    if (d.IsSelf) focal = &d;
  }

  if (focal != nullptr) {
    out.ByCarIdx[focal->CarIdx] = kSelfToken;
    out.ByToken[kSelfToken] = MakeActor(*focal, kSelfToken, kFocalColor);
    if (focal->MemberID != 0) out.MemberID[focal->MemberID] = kSelfToken;
  }

  std::vector<int> rivals;
  std::set<int> taken;
  for (int idx : involvedCarIdxs) {
    if (focal != nullptr && idx == focal->CarIdx) continue;
    if (!by_idx.contains(idx) || !taken.insert(idx).second) continue;
    rivals.push_back(idx);
  }
  std::sort(rivals.begin(), rivals.end());
  for (std::size_t i = 0; i < rivals.size(); ++i) {
    const DriverIdentity& d = *by_idx[rivals[i]];
    std::string token = fmt::format("{{{{RIVAL_{}}}}}", i + 1);
    out.ByCarIdx[d.CarIdx] = token;
    out.ByToken[token] = MakeActor(d, token, rivalPalette[i % rivalPalette.size()]);
    if (d.MemberID != 0) out.MemberID[d.MemberID] = token;
  }

  std::sort(out.RawNames.begin(), out.RawNames.end(), [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;
  });
  return out;
}

bool internal::containsIdentifier(std::string_view text, std::string_view needle) {
  if (needle.empty()) return false;
  // At worst O(text * needle) through the library's search; nothing is
  // allocated per occurrence.
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    std::size_t end = at + needle.size();
    bool starts_word = at == 0 || !IsWordByte(static_cast<unsigned char>(text[at - 1]));
    bool ends_word = end == text.size() || !IsWordByte(static_cast<unsigned char>(text[end]));
    if (starts_word && ends_word) return true;
  }
  return false;
}

std::vector<std::string> DetectPIILeaks(const std::string& text, const std::vector<std::string>& forbidden) {
  return ScanPrepared(text, PrepareForbidden(forbidden));
}

std::string internal::sanitizeSlug(std::string_view raw) {
  std::string s = ToLower(TrimSpace(raw));
  RE2::GlobalReplace(&s, SlugSanitizeRegex(), "-");
  // Runs of dashes, written or produced above, become one ("a -- b" is "a-b").
  s.erase(std::unique(s.begin(), s.end(), [](char a, char b) { return a == '-' && b == '-'; }), s.end());
  std::string_view out = TrimDashes(s);
  if (out.size() > kMaxSlugBytes) out = TrimDashes(out.substr(0, kMaxSlugBytes));
  return std::string(out);
}

std::vector<std::string> internal::extractForbiddenStrings(const Story& priv, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view v) {
    v = TrimSpace(v);
    if (!v.empty()) out.emplace_back(v);
  };
  auto add_id = [&add](std::int64_t id) {
    if (id != 0) add(std::to_string(id));
  };
  if (priv.actors) {
    for (const auto& [key, actor] : *priv.actors) {
      add(actor.RawName);
      std::string label = actor.label;
      RE2::Replace(&label, LabelSuffixRegex(), "");
      add(label);
      add_id(actor.member_id);
    }
  }
  if (priv.field_roster) {
    for (const RosterEntry& r : *priv.field_roster) {
      add(r.driver_name);
      add_id(r.member_id);
    }
  }
  add(priv.owner_email);
  add(priv.session.session_id);
  add_id(priv.session.subsession_id);
  add_id(priv.session.member_id);
  for (const std::string& v : extra) add(v);
  return out;
}

std::set<std::string> internal::collectReferencedActors(const Story& s) {
  std::set<std::string> refs = {kSelfToken};
  std::vector<const std::string*> actor_tokens;
  if (s.actors) {
    for (const auto& [key, actor] : *s.actors) {
      if (IsIdentityToken(key)) actor_tokens.push_back(&key);
    }
  }
  auto add_if_token = [&refs](const std::string& key) {
    // Keys repeat across frames; test each distinct one once.
    if (!refs.contains(key) && IsIdentityToken(key)) refs.insert(key);
  };
  if (s.moments) {
    for (const Moment& m : *s.moments) {
      if (m.path_window.cars) {
        for (const std::string& car : *m.path_window.cars) add_if_token(car);
      }
      if (m.path_window.frames) {
        for (const PathFrame& f : *m.path_window.frames) {
          if (!f.pos) continue;
          for (const auto& [key, p] : *f.pos) add_if_token(key);
        }
      }
      for (const std::string* token : actor_tokens) {
        if (m.title.find(*token) != std::string::npos || m.ai_breakdown.find(*token) != std::string::npos) {
          refs.insert(*token);
        }
      }
    }
  }
  if (s.corner_autopsies) {
    for (const CornerAutopsy& c : *s.corner_autopsies) {
      for (const std::string* token : actor_tokens) {
        if (c.ai_coaching.find(*token) != std::string::npos) refs.insert(*token);
      }
    }
  }
  return refs;
}

base::Result<Story> BuildPublicStory(const Story* priv, const PublicOptions& opts) {
  if (priv == nullptr) return base::Failf("private story is nil");
  return BuildPublicStory(*priv, opts);
}

base::Result<Story> BuildPublicStory(const Story& priv, const PublicOptions& opts) {
  if (!priv.privacy.video_ui_hidden && !opts.AllowVisibleUI) return base::Fail(ErrVisibleUINotAllowed);
  const std::vector<std::string> forbidden = PrepareForbidden(internal::extractForbiddenStrings(priv, opts.ExtraForbidden));

  Story pub = Clone(priv);
  pub.visibility = kVisibilityPublic;
  pub.privacy.scrubbed_for_public = true;
  pub.owner_email.clear();
  pub.field_roster.reset();
  pub.session.subsession_id = 0;
  pub.session.session_id.clear();
  pub.session.member_id = 0;

  std::string slug = internal::sanitizeSlug(opts.PublicSlug);
  if (!slug.empty()) {
    pub.public_slug = std::move(slug);
  } else if (pub.public_slug) {
    std::string own = internal::sanitizeSlug(*pub.public_slug);
    if (own.empty()) {
      pub.public_slug.reset();
    } else {
      pub.public_slug = std::move(own);
    }
  }

  const std::set<std::string> referenced = internal::collectReferencedActors(pub);
  std::map<std::string, Actor> actors;
  if (priv.actors) {
    for (const auto& [key, actor] : *priv.actors) {
      if (!referenced.contains(key) || !IsIdentityToken(key)) continue;
      Actor a;
      a.car_num = CleanCarNum(actor.car_num);
      a.label = PublicLabelForActor(key, a.car_num);
      a.car_class = std::string(TrimSpace(actor.car_class));
      a.color = actor.color;
      actors.emplace(key, std::move(a));
    }
  }
  pub.actors = std::move(actors);

  if (pub.moments) {
    for (Moment& m : *pub.moments) {
      if (m.path_window.cars) std::erase_if(*m.path_window.cars, [](const std::string& c) { return !IsIdentityToken(c); });
      if (!m.path_window.frames) continue;
      for (PathFrame& f : *m.path_window.frames) {
        if (f.pos) std::erase_if(*f.pos, [](const auto& entry) { return !IsIdentityToken(entry.first); });
      }
    }
  }

  Normalize(&pub);

  auto scan = [&forbidden](const std::string& field, const std::string& value) -> base::Result<void> {
    std::vector<std::string> kinds = ScanPrepared(value, forbidden);
    if (kinds.empty()) return {};
    return base::Fail(base::Wrapf(ErrPublicPIILeak, "{} in {} ({})", ErrPublicPIILeak, field, fmt::join(kinds, ",")));
  };
  LW_CHECK(scan("story_id", pub.story_id));
  LW_CHECK(scan("session.track_name", pub.session.track_name));
  LW_CHECK(scan("session.car_name", pub.session.car_name));
  LW_CHECK(scan("session.archetype", pub.session.archetype));
  // Sector names, car classes and clip angles are outside text too (a JSON
  // capture names its own sectors) and reach the public page as they stand.
  if (pub.track_spline.sectors) {
    for (std::size_t i = 0; i < pub.track_spline.sectors->size(); ++i) {
      LW_CHECK(scan(fmt::format("track_spline.sectors[{}].name", i), (*pub.track_spline.sectors)[i].name));
    }
  }
  for (const auto& [key, actor] : *pub.actors) {
    LW_CHECK(scan(fmt::format("actors[{}].label", key), actor.label));
    LW_CHECK(scan(fmt::format("actors[{}].car_class", key), actor.car_class));
  }
  for (std::size_t i = 0; i < pub.moments->size(); ++i) {
    const Moment& m = (*pub.moments)[i];
    LW_CHECK(scan(fmt::format("moments[{}].title", i), m.title));
    LW_CHECK(scan(fmt::format("moments[{}].ai_breakdown", i), m.ai_breakdown));
    for (std::size_t j = 0; j < m.clips->size(); ++j) {
      LW_CHECK(scan(fmt::format("moments[{}].clips[{}].url", i, j), (*m.clips)[j].url));
      LW_CHECK(scan(fmt::format("moments[{}].clips[{}].angle", i, j), (*m.clips)[j].angle));
    }
  }
  for (std::size_t i = 0; i < pub.corner_autopsies->size(); ++i) {
    const CornerAutopsy& c = (*pub.corner_autopsies)[i];
    LW_CHECK(scan(fmt::format("corner_autopsies[{}].corner", i), c.corner));
    LW_CHECK(scan(fmt::format("corner_autopsies[{}].ai_coaching", i), c.ai_coaching));
  }

  if (auto ok = Validate(pub); !ok) {
    return base::Fail(base::Wrapf(ok.error(), "public story validation failed: {}", ok.error()));
  }
  return pub;
}

}  // namespace lapwright::story
