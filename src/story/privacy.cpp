// Identity tokens, private labels, the leak scanner and the public story.

#include "story/privacy.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "story/text.h"
#include "story/validate.h"

namespace lapwright::story {

// Returned by BuildPublicStory before it copies or scans anything, when the private story does not
// say video_ui_hidden and the options do not set AllowVisibleUI.
const base::Error ErrVisibleUINotAllowed = base::Error::Sentinel(
    "cannot build public story without video_ui_hidden=true (HUD driver names may be burned into video)");
// FieldScanner wraps this sentinel around each finding, so a caller can tell a leak from a
// validation failure. The wrapping text names the field and the kind of match, not the matched
// value.
const base::Error ErrPublicPIILeak = base::Error::Sentinel("pii leak detected in sanitized payload");

namespace {

using internal::CleanCarNum;
using internal::ToLower;
using internal::TrimSpace;

// Doubles as the map key of the focal actor and as the text that stands for that driver in titles
// and summaries, so both uses must keep the same spelling.
constexpr const char* kSelfToken = "{{SELF}}";
constexpr std::size_t kMaxSlugBytes = 64;

// Compiled once; RE2 objects are safe to share between threads.
const RE2& LabelSuffixRegex() {
  // Matches the car number suffix that formatPrivateLabel appends, with the blanks around it: "Max
  // Verstappen (#33)" is cut back to "Max Verstappen". The end anchor leaves a similar group in
  // the middle of a name alone.
  static const RE2 re(R"(\s*\(#[^)]*\)\s*$)");
  return re;
}
const RE2& SlugSanitizeRegex() {
  // Expects lower-cased input, since capitals are outside the class and would turn into dashes. A
  // whole run of other characters is one match and so becomes one dash.
  static const RE2 re(R"([^a-z0-9-]+)");
  return re;
}

// The result points into the caller's buffer and is valid only as long as that buffer is. A text
// of dashes alone gives an empty view.
std::string_view TrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

// Builds the private form of an actor, which still holds the real name (in label and RawName) and
// the member ID. SessionIdentities later reads exactly these fields to learn what must not be
// published.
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

// The index is used only when cleaning leaves no car number, so a refusal can still point at one
// driver without naming him.
std::string CarOf(std::string_view carNum, std::int64_t carIdx) {
  const std::string num = CleanCarNum(std::string(carNum));
  return num.empty() ? fmt::format("the driver of car index {}", carIdx) : fmt::format("the driver of car #{}", num);
}

// Describes the actor by car number and token, never by name, because the text ends up in error
// messages. Without a number it falls back to the token, or to "the focal driver" for the self
// token.
std::string ActorWhose(const std::string& token, const Actor& a) {
  const std::string num = CleanCarNum(a.car_num);
  if (token == kSelfToken) return num.empty() ? "the focal driver" : fmt::format("the focal driver (car #{})", num);
  return num.empty() ? fmt::format("the driver of {}", token) : fmt::format("the driver of car #{} ({})", num, token);
}

// The colours the program hands out: its own words, never scanned.
bool IsPaletteColor(std::string_view c) {
  return c == kFocalColor || std::find(rivalPalette.begin(), rivalPalette.end(), c) != rivalPalette.end();
}

// Expects a finding that holds something: an empty one would be reported as "forbidden_value".
// Report tests for that before calling.
std::string JoinKinds(const IdentityMatcher::Finding& f) {
  if (f.email && f.identity != nullptr) return "email_address,forbidden_value";
  return f.email ? "email_address" : "forbidden_value";
}

// What the user can change, by field.
std::string HintFor(std::string_view field) {
  // Fields are told apart by their path, such as "moments[2].clips[0].url". Top-level fields are
  // compared whole, indexed ones by a fragment that starts at the closing bracket or the dot, so
  // the hint does not depend on the index or the actor key. A new scanned field without a branch
  // here gets the general hint at the end.
  auto has = [field](std::string_view part) { return field.find(part) != std::string_view::npos; };
  if (field == "public_slug") return "choose another public slug";
  if (field == "story_id") {
    return "the story id is given by the caller or built from the telemetry's track name; give another id or correct "
           "the track name in the telemetry file";
  }
  if (field == "session.track_name") return "the track name is the telemetry's own; correct it in the telemetry file";
  if (field == "session.car_name") return "the car name is the telemetry's own; correct it in the telemetry file";
  if (field == "session.archetype") return "change the archetype text";
  if (has("sectors[")) return "sector names are the telemetry's own; correct them in the telemetry file";
  if (has("].car_num")) {
    return "car numbers are the telemetry's own; the focal car's can be replaced with --car-num (studio: Focal Car #)";
  }
  if (has("].car_class")) return "car classes are the telemetry's own; correct it in the telemetry file";
  if (has("].color")) return "give the actor one of the program's colours";
  if (has("].label")) return "car numbers are the telemetry's own; the focal car's can be replaced with --car-num";
  if (has("].ai_breakdown") || has("].ai_coaching")) {
    return "a summary returned by the jobs tool is outside text: summarize again, or build without --summarize "
           "(studio: Enrich Narratives via ordvik)";
  }
  if (has("].clips[")) return "change or remove that clip of the moment";
  if (has("].title")) return "change the moment's title";
  if (has("].id")) return "change the moment's id";
  if (has("].corner")) return "change the corner's name";
  return "change that field";
}

std::string LeakMessage(const IdentityMatcher::Finding& f, std::string_view field) {
  return fmt::format("it holds {} (not shown here); {}", DescribeFinding(f), HintFor(field));
}

// Scans the public fields: each value whose text the program composed
// (OwnWording) only in its outside ranges, every other value whole.
class FieldScanner {
 public:
  // Keeps references only, so the matcher and the wording must outlive the scanner.
  FieldScanner(const IdentityMatcher& matcher, const OwnWording& own) : matcher_(matcher), own_(own) {}

  // Outside text, unless the program composed exactly this value.
  base::Result<void> Text(const std::string& field, const std::string& value) {
    return Report(field, matcher_.ScanField(value, own_));
  }
  // The program's wording around the given outside ranges.
  base::Result<void> Parts(const std::string& field, const std::string& value, const std::vector<TextSpan>& outside) {
    return Report(field, matcher_.ScanParts(value, outside));
  }
  base::Result<void> Link(const std::string& field, const std::string& value) {
    return Report(field, matcher_.ScanLink(value));
  }

 private:
  // An empty finding is success. Otherwise the sentinel is both the wrapped cause and the start of
  // the message, followed by field, kinds and hint.
  static base::Result<void> Report(const std::string& field, const IdentityMatcher::Finding& f) {
    if (!f) return {};
    return base::Fail(base::Wrapf(ErrPublicPIILeak, "{} in {} ({}): {}", ErrPublicPIILeak, field, JoinKinds(f),
                                  LeakMessage(f, field)));
  }

  const IdentityMatcher& matcher_;
  const OwnWording& own_;
};

}  // namespace

// "Max" with number "33" gives "Max (#33)", and without a number just "Max". A driver without a
// name gets the same neutral label the public story uses, which SessionIdentities relies on to
// recognise that such a label names nobody.
std::string formatPrivateLabel(const std::string& rawName, const std::string& carNum, const std::string& token) {
  std::string name(TrimSpace(rawName));
  std::string num = CleanCarNum(carNum);
  if (name.empty()) return PublicLabelForActor(token, num);
  if (num.empty()) return name;
  return fmt::format("{} (#{})", name, num);
}

// Gives the focal driver the self token and each involved rival a numbered one, and records every
// driver's name whether involved or not. The index map holds pointers into `drivers`, used only
// during this call. If a car index occurs twice, the later entry wins, and so does the last driver
// marked IsSelf.
IdentityMap TokenizeIdentities(const std::vector<DriverIdentity>& drivers, const std::vector<std::int64_t>& involvedCarIdxs) {
  IdentityMap out;
  std::map<std::int64_t, const DriverIdentity*> by_idx;
  std::set<std::string> seen_names;
  const DriverIdentity* focal = nullptr;
  for (const DriverIdentity& d : drivers) {
    by_idx[d.CarIdx] = &d;
    std::string_view name = TrimSpace(d.Name);
    // Names that differ only in letter case count as one, and the first spelling met is kept.
    if (!name.empty() && seen_names.insert(ToLower(name)).second) out.RawNames.emplace_back(name);
    if (d.IsSelf) focal = &d;
  }

  if (focal != nullptr) {
    out.ByCarIdx[focal->CarIdx] = kSelfToken;
    out.ByToken[kSelfToken] = MakeActor(*focal, kSelfToken, kFocalColor);
    // Zero means no member ID. Without the test, drivers lacking one would all share the key 0.
    if (focal->MemberID != 0) out.MemberID[focal->MemberID] = kSelfToken;
  }

  std::vector<std::int64_t> rivals;
  std::set<std::int64_t> taken;
  for (std::int64_t idx : involvedCarIdxs) {
    if (focal != nullptr && idx == focal->CarIdx) continue;
    // Drops indexes with no driver entry, which would otherwise put a null pointer in the map and
    // crash below, and repeated indexes, which would use up a second rival number.
    if (!by_idx.contains(idx) || !taken.insert(idx).second) continue;
    rivals.push_back(idx);
  }
  // Numbers follow the car index, not the order in which cars were involved: {14, 3, 14} makes car
  // 3 rival 1 and car 14 rival 2, and the same set of cars gets the same tokens each time.
  std::sort(rivals.begin(), rivals.end());
  for (std::size_t i = 0; i < rivals.size(); ++i) {
    const DriverIdentity& d = *by_idx[rivals[i]];
    // In a format string a doubled brace prints one, so four print two: for i = 0 the result is
    // {{RIVAL_1}}.
    std::string token = fmt::format("{{{{RIVAL_{}}}}}", i + 1);
    out.ByCarIdx[d.CarIdx] = token;
    // Colours start over when there are more rivals than palette entries, so two rivals may then
    // share one.
    out.ByToken[token] = MakeActor(d, token, rivalPalette[i % rivalPalette.size()]);
    if (d.MemberID != 0) out.MemberID[d.MemberID] = token;
  }

  // Longer names come before shorter ones, so a full name precedes any name contained in it. Equal
  // lengths are ordered by bytes to keep the result the same from run to run.
  std::sort(out.RawNames.begin(), out.RawNames.end(), [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;
  });
  return out;
}

// Finds the needle only where no ASCII letter, digit or underscore touches it: "12" is found in
// "car #12," but not in "car_12" or "112". The comparison is exact in letter case, and an empty
// needle is never found. The search resumes one byte after each rejected hit, so overlapping
// occurrences are tried too.
bool internal::containsIdentifier(std::string_view text, std::string_view needle) {
  auto IsWordByte = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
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

// Returns the kinds found, e-mail first, or an empty list. It checks one text against plain
// strings, so a value counts as an e-mail when it holds an "@" and as a driver's name otherwise,
// and no session words are exempted.
std::vector<std::string> DetectPIILeaks(const std::string& text, const std::vector<std::string>& forbidden) {
  std::vector<ForbiddenIdentity> ids;
  for (const std::string& raw : forbidden) {
    const std::string value(TrimSpace(raw));
    // Plain values carry no actor, so the neutral label forms themselves are
    // what is passed over (a private label of a nameless driver equals one).
    const std::string lower = ToLower(value);
    if (lower.starts_with("focal driver") || lower.starts_with("car #") || lower.starts_with("rival car")) continue;
    // Tokens are what replaces an identity, so one in the list must not be treated as a forbidden
    // name.
    if (IsIdentityToken(value)) continue;
    ids.push_back({value, value.find('@') != std::string::npos ? IdentityKind::kOwnerEmail : IdentityKind::kDriverName,
                   "", false});
  }
  const IdentityMatcher::Finding f = IdentityMatcher(std::move(ids)).Scan(text);
  std::vector<std::string> kinds;
  if (f.email) kinds.emplace_back("email_address");
  if (f.identity != nullptr) kinds.emplace_back("forbidden_value");
  return kinds;
}

// Example: "Spa -- Lap 3!" is lower-cased, becomes "spa----lap-3-" through the replacement, then
// "spa-lap-3-" once dashes are merged, and "spa-lap-3" after trimming. Input with nothing usable
// gives an empty string, which callers treat as no slug.
std::string internal::sanitizeSlug(std::string_view raw) {
  std::string s = ToLower(TrimSpace(raw));
  RE2::GlobalReplace(&s, SlugSanitizeRegex(), "-");
  // Runs of dashes, written or produced above, become one ("a -- b" is "a-b").
  s.erase(std::unique(s.begin(), s.end(), [](char a, char b) { return a == '-' && b == '-'; }), s.end());
  std::string_view out = TrimDashes(s);
  // The cut can fall right after a dash, so the shortened text is trimmed again and may end up
  // below the limit.
  if (out.size() > kMaxSlugBytes) out = TrimDashes(out.substr(0, kMaxSlugBytes));
  return std::string(out);
}

// Gathers what must not appear in public from the actors, the roster, the session, the withheld
// values, the optional token map and the caller's extras, in that order. The same value may be
// listed several times with different descriptions. It has to run on the private story, since the
// public copy has these fields cleared.
std::vector<ForbiddenIdentity> SessionIdentities(const Story& s, const IdentityMap* ids,
                                                 const std::vector<std::string>& extra) {
  std::vector<ForbiddenIdentity> out;
  auto add = [&out](std::string_view v, IdentityKind kind, std::string whose) {
    v = TrimSpace(v);
    if (!v.empty()) out.push_back({std::string(v), kind, std::move(whose), false});
  };
  auto add_id = [&out](std::int64_t id, IdentityKind kind, std::string whose) {
    // Zero stands for an ID that is not set. Listing it would forbid a plain "0".
    if (id != 0) out.push_back({std::to_string(id), kind, std::move(whose), false});
  };
  if (s.actors) {
    for (const auto& [key, actor] : *s.actors) {
      const std::string whose = ActorWhose(key, actor);
      add(actor.RawName, IdentityKind::kDriverName, whose);
      // The private label names the driver unless it is the neutral label a
      // nameless driver gets; only that exact form is passed over.
      if (TrimSpace(actor.label) != PublicLabelForActor(key, actor.car_num)) {
        std::string label = actor.label;
        // With the number left on, the label would only match a text where the name is followed by
        // that number, so the name alone is what gets listed.
        RE2::Replace(&label, LabelSuffixRegex(), "");
        add(label, IdentityKind::kDriverName, whose);
      }
      add_id(actor.member_id, IdentityKind::kMemberID, whose);
    }
  }
  if (s.field_roster) {
    for (const RosterEntry& r : *s.field_roster) {
      add(r.driver_name, IdentityKind::kDriverName, CarOf(r.car_num, r.car_idx));
      add_id(r.member_id, IdentityKind::kMemberID, CarOf(r.car_num, r.car_idx));
    }
  }
  add(s.owner_email, IdentityKind::kOwnerEmail, "");
  add(s.session.session_id, IdentityKind::kSessionID, "");
  add_id(s.session.subsession_id, IdentityKind::kSubsessionID, "");
  add_id(s.session.member_id, IdentityKind::kMemberID, "the focal driver");
  for (const ForbiddenIdentity& w : s.Withheld) {
    // Copied by hand because `add` would reset WholeOnly to false and lose the limit set on the
    // withheld value.
    if (!TrimSpace(w.Value).empty()) out.push_back({std::string(TrimSpace(w.Value)), w.Kind, w.Whose, w.WholeOnly});
  }
  if (ids != nullptr) {
    for (const std::string& name : ids->RawNames) add(name, IdentityKind::kDriverName, "a driver of the session");
    for (const auto& [member, token] : ids->MemberID) {
      add_id(member, IdentityKind::kMemberID, fmt::format("the driver of {}", token));
    }
  }
  for (const std::string& v : extra) add(v, IdentityKind::kForbiddenValue, "");
  return out;
}

// These texts weaken only the search for parts of a name. Car classes are taken from the roster as
// well as the actors, so classes of cars outside the story count too.
std::vector<std::string> SessionWords(const Story& s) {
  std::vector<std::string> out = {s.session.track_name, s.session.car_name};
  if (s.actors) {
    for (const auto& [key, actor] : *s.actors) out.push_back(actor.car_class);
  }
  if (s.field_roster) {
    for (const RosterEntry& r : *s.field_roster) out.push_back(r.car_class);
  }
  if (s.track_spline.sectors) {
    for (const SectorMarker& m : *s.track_spline.sectors) out.push_back(m.name);
  }
  return out;
}

// The values alone, without kind or owner. They are moved out of a temporary list, and duplicates
// stay.
std::vector<std::string> internal::extractForbiddenStrings(const Story& priv, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (ForbiddenIdentity& id : SessionIdentities(priv, nullptr, extra)) out.push_back(std::move(id.Value));
  return out;
}

// Decides which actors the public story keeps. The focal token is in the result even if nothing
// mentions it. Tokens in path windows are taken as they come, with or without an actor, while free
// text is searched only for tokens of known actors.
std::set<std::string> internal::collectReferencedActors(const Story& s) {
  std::set<std::string> refs = {kSelfToken};
  // Pointers to the map's own keys, valid because the story is not changed during the call.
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
        // A plain substring search is enough, because the closing braces belong to the token:
        // {{RIVAL_1}} does not occur inside {{RIVAL_10}}.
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

// Turns a null story into an error, so the reference overload can rely on having one.
base::Result<Story> BuildPublicStory(const Story* priv, const PublicOptions& opts) {
  if (priv == nullptr) return base::Failf("private story is nil");
  return BuildPublicStory(*priv, opts);
}

// Works in a fixed order: collect identities from the private story, clone it, clear private
// fields, rebuild actors, drop non-token path keys, normalize, scan the text, validate. The
// private story is not modified. A finding is refused with an error rather than cut out of the
// text, so the user has to correct the source.
base::Result<Story> BuildPublicStory(const Story& priv, const PublicOptions& opts) {
  if (!priv.privacy.video_ui_hidden && !opts.AllowVisibleUI) return base::Fail(ErrVisibleUINotAllowed);
  // Built from the private story because the fields it reads are cleared from the copy a few lines
  // below.
  const IdentityMatcher matcher(SessionIdentities(priv, nullptr, opts.ExtraForbidden), SessionWords(priv));

  Story pub = Clone(priv);
  pub.visibility = kVisibilityPublic;
  pub.privacy.scrubbed_for_public = true;
  pub.owner_email.clear();
  pub.field_roster.reset();
  pub.session.subsession_id = 0;
  pub.session.session_id.clear();
  pub.session.member_id = 0;
  pub.Withheld.clear();
  // The copy does not carry the record of composed wording. The scanner below therefore takes it
  // from the private story.
  pub.Own = {};

  // A requested slug wins. If it is empty or nothing of it survives cleaning, the story's existing
  // slug is cleaned and used, and dropped if that leaves nothing.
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
      // Starts from an empty actor and copies chosen fields, so the name and member ID stay
      // behind, and a field added to Actor later stays private until it is copied here. The label
      // is made anew because the private one holds the name.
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
      // Path windows may hold keys that are not tokens. They are removed here since the scan below
      // does not look at object keys.
      if (m.path_window.cars) std::erase_if(*m.path_window.cars, [](const std::string& c) { return !IsIdentityToken(c); });
      if (!m.path_window.frames) continue;
      for (PathFrame& f : *m.path_window.frames) {
        if (f.pos) std::erase_if(*f.pos, [](const auto& entry) { return !IsIdentityToken(entry.first); });
      }
    }
  }

  // Must come before the scan: the loops below dereference actors, moments, clips and corner
  // autopsies without testing them, and the scan has to see the text in its final form.
  Normalize(&pub);

  // Every text field of the public document, in document order. Object
  // keys are not scanned: actor keys and path-window keys are valid tokens
  // by now, and moment kinds are checked against their fixed list by
  // validation below.
  FieldScanner scan(matcher, priv.Own);
  LW_CHECK(scan.Text("story_id", pub.story_id));
  if (pub.public_slug) LW_CHECK(scan.Text("public_slug", *pub.public_slug));
  LW_CHECK(scan.Text("session.track_name", pub.session.track_name));
  LW_CHECK(scan.Text("session.car_name", pub.session.car_name));
  LW_CHECK(scan.Text("session.archetype", pub.session.archetype));
  // Sector names, car classes and clip angles are outside text too (a JSON
  // capture names its own sectors) and reach the public page as they stand.
  if (pub.track_spline.sectors) {
    for (std::size_t i = 0; i < pub.track_spline.sectors->size(); ++i) {
      LW_CHECK(scan.Text(fmt::format("track_spline.sectors[{}].name", i), (*pub.track_spline.sectors)[i].name));
    }
  }
  for (const auto& [key, actor] : *pub.actors) {
    // The label is the program's neutral wording around the car number.
    std::vector<TextSpan> number;
    if (!actor.car_num.empty()) {
      // Marks the number's bytes as the outside part: in a label "Car #12" the number "12" spans
      // bytes 5 to 7. The last occurrence is taken, and if the number is not in the label at all,
      // the whole label is scanned.
      const std::size_t at = actor.label.rfind(actor.car_num);
      number.push_back({at == std::string::npos ? 0 : at, at == std::string::npos ? actor.label.size() : at + actor.car_num.size()});
    }
    LW_CHECK(scan.Parts(fmt::format("actors[{}].label", key), actor.label, number));
    LW_CHECK(scan.Text(fmt::format("actors[{}].car_num", key), actor.car_num));
    LW_CHECK(scan.Text(fmt::format("actors[{}].car_class", key), actor.car_class));
    // A colour is copied unchanged from the private actor, so anything other than an exact palette
    // value could be arbitrary text.
    if (!IsPaletteColor(actor.color)) LW_CHECK(scan.Text(fmt::format("actors[{}].color", key), actor.color));
  }
  for (std::size_t i = 0; i < pub.moments->size(); ++i) {
    const Moment& m = (*pub.moments)[i];
    LW_CHECK(scan.Text(fmt::format("moments[{}].id", i), m.id));
    LW_CHECK(scan.Text(fmt::format("moments[{}].title", i), m.title));
    LW_CHECK(scan.Text(fmt::format("moments[{}].ai_breakdown", i), m.ai_breakdown));
    for (std::size_t j = 0; j < m.clips->size(); ++j) {
      LW_CHECK(scan.Link(fmt::format("moments[{}].clips[{}].url", i, j), (*m.clips)[j].url));
      LW_CHECK(scan.Text(fmt::format("moments[{}].clips[{}].angle", i, j), (*m.clips)[j].angle));
    }
  }
  for (std::size_t i = 0; i < pub.corner_autopsies->size(); ++i) {
    const CornerAutopsy& c = (*pub.corner_autopsies)[i];
    LW_CHECK(scan.Text(fmt::format("corner_autopsies[{}].corner", i), c.corner));
    LW_CHECK(scan.Text(fmt::format("corner_autopsies[{}].ai_coaching", i), c.ai_coaching));
  }

  // Runs after the scan, so a story that both leaks and is malformed is refused for the leak.
  if (auto ok = Validate(pub); !ok) {
    return base::Fail(base::Wrapf(ok.error(), "public story validation failed: {}", ok.error()));
  }
  return pub;
}

}  // namespace lapwright::story
