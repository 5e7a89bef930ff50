// For a table of private stories: when the public story is built, no private
// identity shows up in it; when it is refused, the error names a field that
// really holds one.
//
// "Shows up" is judged by a reference written apart from the scanner: a text
// is brought to NFKC with case folding and without marks (utf8proc over the
// whole text), cut into words at every character that is neither a letter
// nor a digit, between letters and digits and around characters of unspaced
// scripts; an identity shows up where a run of consecutive words, put
// together, spells it, or where one word spells a distinctive part of a name
// (three letters or more, not a number, not a name particle, not a word of
// the track's or cars' names). Links count decoded as well. Excluded by
// design: object keys (schema names and tokens), fixed vocabularies (kind,
// visibility, schema_version), the program's colours and neutral labels (its
// own wording), texts the case marks as the program's own, names of one
// letter, numbers of fewer than three digits, and camel case (the matcher's
// own tests cover it).

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include "story/privacy.h"
#include "story/text.h"
#include "story/validate.h"

namespace lapwright::story {
namespace {

// A member_id of 0 stands for no ID: Collect skips it, so a zero never becomes something the
// public story must avoid.
struct Person {
  std::string name;
  std::int64_t member_id = 0;
};

// One row of the table. The count of titles sets the count of moments; breakdowns, clip_urls and
// moment_ids are matched to titles by index, and a list that is too short falls back to a default
// for the rest. The field must not be empty, because BuildStory reads field[0] without a check.
struct RaceCase {
  std::string name;
  std::vector<Person> field;  // field[0] is the focal driver
  std::vector<std::string> titles;     // with {{SELF}} / {{RIVAL_n}} tokens
  std::vector<std::string> breakdowns;
  std::vector<std::string> clip_urls;
  std::string coaching = "Brake a car length later into {{RIVAL_1}}'s corner.";
  std::string owner_email = "owner.person@example.com";
  std::string session_id = "8f2c9e1d-session";
  std::int64_t subsession_id = 77120034;
  // Drivers at field[1] to field[rivals] take part in the story as actors; those after them appear
  // in the roster alone, yet their names are just as forbidden. With the default 4, the sixth demo
  // driver is such a roster-only identity.
  int rivals = 4;
  std::string slug = "watkins-glen-gt3-demo";
  std::vector<std::string> moment_ids;          // default mom_01, ...
  std::string rival_color;                      // default: the palette's
  std::vector<ForbiddenIdentity> withheld;      // identities outside the fields
  bool titles_are_own = false;                  // the program composed the titles
  // Empty: must build. Otherwise a part of the expected refusal.
  std::string refusal;
};

// Builds the private story of a case, real names and member IDs included, so that BuildPublicStory
// has something to remove. The track and car names set here are repeated in Collect and have to
// stay in step with it.
Story BuildStory(const RaceCase& race) {
  std::vector<DriverIdentity> drivers;
  std::vector<std::int64_t> involved;
  for (std::size_t i = 0; i < race.field.size(); ++i) {
    DriverIdentity d;
    // Car indices run 1, 3, 5 and so on, so a mix-up between a car index and a position in the
    // field does not go unnoticed by chance.
    d.CarIdx = static_cast<int>(i) * 2 + 1;
    d.CarNum = "#" + std::to_string(i + 10);
    d.CarClass = "GT3";
    d.Name = race.field[i].name;
    d.MemberID = race.field[i].member_id;
    d.IsSelf = i == 0;
    drivers.push_back(d);
    if (i > 0 && static_cast<int>(i) <= race.rivals) involved.push_back(d.CarIdx);
  }
  IdentityMap ids = TokenizeIdentities(drivers, involved);

  Story s;
  s.story_id = "rst_20261220_watkins-glen";
  s.owner_email = race.owner_email;
  s.privacy.video_ui_hidden = true;
  s.session.track_name = "Watkins Glen International";
  s.session.car_name = "Mercedes-AMG GT3";
  s.session.archetype = "comeback";
  s.session.laps = 20;
  s.session.subsession_id = race.subsession_id;
  s.session.session_id = race.session_id;
  s.session.member_id = race.field[0].member_id;
  s.track_spline.points = std::vector<Point3>{{0, 0, 0}, {7.5, 0.5, 1}, {15, 1, 2}};
  s.track_spline.sectors = std::vector<SectorMarker>{{"S1", 0}, {"S2", 0.5}};
  s.actors = ids.ByToken;
  s.field_roster.emplace();
  // The whole field goes into the roster, not just the involved cars, so the private story also
  // holds names that have no token.
  for (const DriverIdentity& d : drivers) s.field_roster->push_back({d.CarIdx, d.CarNum, d.CarClass, d.Name, d.MemberID});
  s.moments.emplace();
  std::vector<std::string> tokens;
  for (const auto& [token, actor] : ids.ByToken) tokens.push_back(token);
  for (std::size_t i = 0; i < race.titles.size(); ++i) {
    Moment m;
    // The fallback is chosen per moment: with moment_ids of two entries, the third moment still
    // gets mom_03.
    m.id = i < race.moment_ids.size() ? race.moment_ids[i] : "mom_0" + std::to_string(i + 1);
    m.kind = i % 2 == 0 ? "overtake" : "battle";
    m.lap = static_cast<std::int64_t>(i) + 2;
    m.session_time_s = 100.0 * static_cast<double>(i + 1);
    m.dist_pct = 0.25;
    m.title = race.titles[i];
    // An entry that is present but empty is used as it stands; the default sentence applies only
    // past the end of the list. A case can therefore pad with empty strings to reach a later
    // moment.
    m.ai_breakdown = i < race.breakdowns.size() ? race.breakdowns[i] : "{{SELF}} keeps it tidy.";
    m.clips = std::vector<ClipRef>{{"chase", i < race.clip_urls.size() ? race.clip_urls[i] : "clips/m.mp4", 6}};
    m.path_window.cars = tokens;
    m.path_window.frames.emplace();
    // Five frames at -1, -0.5, 0, 0.5 and 1 seconds. Each has a position for every token listed in
    // path_window.cars, as both are filled from the same list.
    for (int k = -2; k <= 2; ++k) {
      PathFrame f;
      f.t = 0.5 * k;
      f.pos.emplace();
      for (std::size_t t = 0; t < tokens.size(); ++t) (*f.pos)[tokens[t]] = {0.5 * static_cast<double>(t), 1.5, -2};
      f.speed_kph = 180;
      m.path_window.frames->push_back(f);
    }
    s.moments->push_back(m);
  }
  CornerAutopsy c;
  c.corner = "Turn 1";
  c.ai_coaching = race.coaching;
  c.ghost_paths.best = std::vector<GhostSample>{{0.1, {1, 1, 1}, 150, 80, 0, 0}};
  s.corner_autopsies = std::vector<CornerAutopsy>{c};
  // Applied after tokenizing, since that is what creates the actors. The contains test keeps at()
  // from throwing in a race without a first rival.
  if (!race.rival_color.empty() && s.actors->contains("{{RIVAL_1}}")) s.actors->at("{{RIVAL_1}}").color = race.rival_color;
  s.Withheld = race.withheld;
  // Registers each title as a whole text, tokens included. The same words in a breakdown or in the
  // coaching are not covered by this, which the last case of the table relies on.
  if (race.titles_are_own) {
    for (const Moment& m : *s.moments) s.Own.Add(m.title);
  }
  Normalize(&s);
  return s;
}

// The reference reading of texts.
bool Unspaced(char32_t c) {
  // Ranges of scripts written without spaces, or with endings attached to the word, such as Thai,
  // Khmer, kana, Han and Hangul. RefWords makes each such character a word of its own, since no
  // separator would mark where a name begins or ends.
  return (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF) ||
         (c >= 0x3040 && c <= 0x312F) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3FFFF);
}

std::string Encode(char32_t c) {
  // Four bytes are the longest UTF-8 form of a code point. utf8proc adds no terminator, so the
  // string is built from the returned length.
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Words of a text; `parts` cuts only at non-letters (a name's parts).
std::vector<std::string> RefWords(std::string text, bool parts = false) {
  // Tokens become a space, so that RIVAL_1 adds no words "rival" and "1" of its own, and the words
  // on either side of a token stay apart.
  RE2::GlobalReplace(&text, R"(\{\{(SELF|RIVAL_[1-9][0-9]*)\}\})", " ");
  utf8proc_uint8_t* out = nullptr;
  // COMPAT turns full-width letters into plain ones, CASEFOLD makes "Strauß" and "STRAUSS" both
  // "strauss" and final sigma an ordinary one, and STRIPMARK makes "Å" match "a" whether it was
  // written as one code point or two. IGNORE drops characters that are invisible by default.
  const auto opts = static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD |
                                                   UTF8PROC_IGNORE | UTF8PROC_STRIPMARK);
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                              static_cast<utf8proc_ssize_t>(text.size()), &out, opts);
  std::vector<std::string> words;
  // A negative result is a utf8proc error, for example on invalid UTF-8. The text then has no
  // words, and there is no buffer to free.
  if (n < 0) return words;
  std::string cur;
  int prev_kind = 0;  // 1 letter, 2 digit
  bool prev_unspaced = false;
  for (utf8proc_ssize_t i = 0; i < n;) {
    utf8proc_int32_t cp = 0;
    i += utf8proc_iterate(out + i, n - i, &cp);
    // Case folding turns "I" into "i" but leaves the dotless ı alone. Without this step "Işık"
    // would fold to "isık" and never equal "ISIK", which folds to "isik".
    if (cp == 0x131) cp = 'i';
    const utf8proc_category_t cat = utf8proc_category(cp);
    // Relies on the order of utf8proc's categories: the letter kinds LU to LO are contiguous, and
    // so are the number kinds ND to NO.
    const int kind = cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO   ? 1
                     : cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO ? 2
                                                                                   : 0;
    const bool unspaced = Unspaced(static_cast<char32_t>(cp));
    // Checking the previous character as well cuts on both sides of an unspaced one: "李小龍2024"
    // gives 李, 小, 龍 and 2024, and "verhoeven33" gives "verhoeven" and "33". A cut at the start of
    // a text or after a separator finds cur empty and adds nothing, so no word is ever empty.
    const bool cut = kind == 0 || (!parts && (kind != prev_kind || unspaced || prev_unspaced));
    if (cut && !cur.empty()) {
      words.push_back(cur);
      cur.clear();
    }
    if (kind != 0) cur += Encode(static_cast<char32_t>(cp));
    prev_kind = kind;
    prev_unspaced = unspaced;
  }
  if (!cur.empty()) words.push_back(cur);
  // utf8proc_map allocates its result with malloc and leaves it to the caller, hence free rather
  // than delete.
  std::free(out);
  return words;
}

// Drops the word borders, so one value covers all separators: "Sam Verhoeven Kim" becomes
// "samverhoevenkim", which ShowsUp finds in "sam_verhoeven_kim" as well as in the single word.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += w;
  return out;
}

// A run of consecutive words of the text spells the value.
bool ShowsUp(const std::vector<std::string>& text, const std::string& value) {
  if (value.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string run;
    for (std::size_t j = i; j < text.size() && run.size() < value.size(); ++j) {
      run += text[j];
      if (run == value) return true;
    }
  }
  return false;
}

// Undoes percent escapes in rounds, so that nested ones open too: "%2540" becomes "%40", then "@",
// and the third round changes nothing and ends the loop. At most four rounds are made. A percent
// sign without two hex digits after it is copied as it is.
std::string RefDecode(std::string s) {
  for (int round = 0; round < 4; ++round) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // The bound keeps both hex digits inside the string. The casts matter because isxdigit is
      // undefined for negative char values, which UTF-8 bytes can be.
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    if (out == s) break;
    s = out;
  }
  return s;
}

// The identities the public story must not show, in reference form.
struct Identities {
  std::vector<std::string> spelled;  // whole values and distinctive parts
  std::vector<std::string> runs;     // runs of a name's consecutive parts, when they hold a distinctive part
  std::string owner_email;
};

// Derives the forbidden values from the case alone, not from the built story, so a driver lost
// while building or tokenizing would still be looked for.
Identities Collect(const RaceCase& race) {
  static const std::vector<std::string> particles = {"van", "von", "der", "den", "del", "della", "des", "dos", "das", "bin", "ibn", "ten", "ter"};
  // Single words of the track and car names are not distinctive: a driver with "Glen" as a part of
  // a longer name is not reported because of the track. The driver's whole name still counts.
  std::set<std::string> session_words;
  for (const char* t : {"Watkins Glen International", "Mercedes-AMG GT3", "GT3", "S1", "S2"}) {
    for (const std::string& w : RefWords(t)) session_words.insert(w);
  }
  Identities out;
  // Adds a full value if it is long enough to mean something: three digits for a number, otherwise
  // two characters. An empty value has zero characters and is dropped. The name made of regex
  // signs around "d" and "2" is kept as "d2".
  auto whole = [&out](const std::string& v) {
    const std::string j = Joined(RefWords(v));
    const bool digits = !j.empty() && j.find_first_not_of("0123456789") == std::string::npos;
    std::size_t points = 0;
    // Counts code points by skipping UTF-8 continuation bytes, so that a single Han character of
    // three bytes does not pass as three letters.
    for (char c : j) points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (digits ? j.size() >= 3 : points >= 2) out.spelled.push_back(j);
  };
  auto name = [&](const std::string& v, bool whole_only) {
    // A name that is itself a token identifies nobody, and tokens are expected in public texts.
    if (IsIdentityToken(std::string(internal::TrimSpace(v)))) return;
    whole(v);
    const std::vector<std::string> parts = RefWords(v, true);
    // A name of one part is already covered in full by whole, and a whole_only identity must not
    // be recognised by its parts.
    if (whole_only || parts.size() < 2) return;
    // Runs of consecutive parts ("de Vries" of "Nyck de Vries") that hold a
    // distinctive one are checked through that part or the run below.
    for (std::size_t a = 0; a < parts.size(); ++a) {
      std::string run = parts[a];
      for (std::size_t b = a + 1; b < parts.size(); ++b) {
        run += parts[b];
        // The run over all parts is the whole name, already added above. "Nyck de Vries" leaves
        // "nyckde" and "devries"; the second is needed because the single word "devries" does not
        // match the part "vries".
        if (a == 0 && b + 1 == parts.size()) break;
        out.runs.push_back(run);
      }
    }
    for (const std::string& p : parts) {
      std::size_t weight = 0;
      for (std::size_t i = 0; i < p.size();) {
        utf8proc_int32_t cp = 0;
        i += static_cast<std::size_t>(utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(p.data()) + i,
                                                       static_cast<utf8proc_ssize_t>(p.size() - i), &cp));
        // An unspaced character weighs double, so a two-character part such as "太郎" scores 4 and
        // counts, while "太" alone scores 2 and does not. "Kim" just reaches the limit of 3.
        weight += Unspaced(static_cast<char32_t>(cp)) ? 2 : 1;
      }
      const bool digits = p.find_first_not_of("0123456789") == std::string::npos;
      if (weight >= 3 && !digits && !session_words.contains(p) &&
          std::find(particles.begin(), particles.end(), p) == particles.end()) {
        out.spelled.push_back(p);
      }
    }
  };
  for (const Person& p : race.field) {
    name(p.name, false);
    if (p.member_id != 0) whole(std::to_string(p.member_id));
  }
  for (const ForbiddenIdentity& w : race.withheld) name(w.Value, w.WholeOnly);
  whole(race.owner_email);
  whole(race.session_id);
  whole(std::to_string(race.subsession_id));
  out.owner_email = race.owner_email;
  return out;
}

// Tests the text both raw and decoded, because decoding can also destroy a name: in "%Ada" the
// "%Ad" reads as an escape, and only the raw form still spells "ada".
bool Holds(const Identities& ids, const std::string& text) {
  for (const std::string& t : {text, RefDecode(text)}) {
    const std::vector<std::string> words = RefWords(t);
    for (const std::string& v : ids.spelled) {
      if (ShowsUp(words, v)) return true;
    }
    for (const std::string& v : ids.runs) {
      if (ShowsUp(words, v)) {
        bool distinctive = false;
        // A run counts only if it contains some value from spelled. "devries" holds "vries" and
        // counts; "ab" from a name of single letters holds none and is ignored.
        for (const std::string& p : ids.spelled) distinctive = distinctive || v.find(p) != std::string::npos;
        if (distinctive) return true;
      }
    }
  }
  return false;
}

// Walks the public JSON and gathers string values. Array items keep the key of the array that
// holds them, so the exclusions by key still apply to them; numbers, booleans and nulls add
// nothing.
void CollectTexts(const boost::json::value& v, std::string_view key, std::vector<std::string>& out) {
  if (v.is_string()) {
    const std::string_view text(v.get_string().data(), v.get_string().size());
    // A colour is left out only when it is one of the program's own. Any other value under "color"
    // is collected, as it could spell a member ID.
    const bool palette = text == kFocalColor || std::find(rivalPalette.begin(), rivalPalette.end(), text) != rivalPalette.end();
    if (key != "kind" && key != "visibility" && key != "schema_version" && key != "label" && !(key == "color" && palette)) {
      out.emplace_back(v.get_string().data(), v.get_string().size());
    }
  } else if (v.is_array()) {
    for (const auto& item : v.get_array()) CollectTexts(item, key, out);
  } else if (v.is_object()) {
    for (const auto& member : v.get_object()) {
      CollectTexts(member.value(), std::string_view(member.key().data(), member.key().size()), out);
    }
  }
}

// The text of a scanned field, as the public story would hold it.
std::optional<std::string> ScannedField(const Story& priv, const std::string& field) {
  int i = 0, j = 0;
  std::string token;
  if (field == "story_id") return priv.story_id;
  // The slug is an option of the build and not part of the story, so this only marks the field as
  // known; CheckProperty puts the real slug in its place.
  if (field == "public_slug") return std::string("see the slug");
  if (field == "session.track_name") return priv.session.track_name;
  if (field == "session.car_name") return priv.session.car_name;
  if (field == "session.archetype") return priv.session.archetype;
  if (RE2::FullMatch(field, R"(actors\[(.*)\]\.label)", &token)) {
    // The label is computed as for the public story, since that is the text the refusal speaks of.
    return PublicLabelForActor(token, priv.actors->at(token).car_num);
  }
  if (RE2::FullMatch(field, R"(actors\[(.*)\]\.color)", &token)) return priv.actors->at(token).color;
  if (RE2::FullMatch(field, R"(moments\[(\d+)\]\.id)", &i)) return priv.moments->at(i).id;
  if (RE2::FullMatch(field, R"(moments\[(\d+)\]\.title)", &i)) return priv.moments->at(i).title;
  if (RE2::FullMatch(field, R"(moments\[(\d+)\]\.ai_breakdown)", &i)) return priv.moments->at(i).ai_breakdown;
  if (RE2::FullMatch(field, R"(moments\[(\d+)\]\.clips\[(\d+)\]\.url)", &i, &j)) {
    return priv.moments->at(i).clips->at(j).url;
  }
  if (RE2::FullMatch(field, R"(corner_autopsies\[(\d+)\]\.corner)", &i)) return priv.corner_autopsies->at(i).corner;
  if (RE2::FullMatch(field, R"(corner_autopsies\[(\d+)\]\.ai_coaching)", &i)) {
    return priv.corner_autopsies->at(i).ai_coaching;
  }
  return std::nullopt;
}

void CheckProperty(const RaceCase& race) {
  SCOPED_TRACE(race.name);
  const Story priv = BuildStory(race);
  // The private story has to be valid first; otherwise a refusal could come from a malformed story
  // and say nothing about identities.
  ASSERT_TRUE(Validate(priv).has_value()) << Validate(priv).error().message();
  // Taken before the build so that the comparison below can show, for refusals and successes
  // alike, that building leaves its input untouched.
  const std::string before = MarshalStory(priv, JsonForm::kFile).value();
  PublicOptions opts;
  opts.PublicSlug = race.slug;
  auto pub = BuildPublicStory(priv, opts);
  EXPECT_EQ(MarshalStory(priv, JsonForm::kFile).value(), before) << "the private story changed";
  const Identities ids = Collect(race);

  if (!pub) {
    const std::string& msg = pub.error().message();
    EXPECT_FALSE(race.refusal.empty()) << "unexpected refusal: " << msg;
    // An empty expectation is found in any message, so the check before this one is what reports
    // an unexpected refusal.
    EXPECT_NE(msg.find(race.refusal), std::string::npos) << msg;
    ASSERT_TRUE(pub.error().Is(ErrPublicPIILeak)) << msg;
    std::string field, kinds;
    ASSERT_TRUE(RE2::PartialMatch(msg, R"(^pii leak detected in sanitized payload in (\S+) \(([a-z_,]+)\): it holds )",
                                  &field, &kinds))
        << msg;
    auto text = ScannedField(priv, field);
    ASSERT_TRUE(text.has_value()) << "no such field " << field;
    if (field == "public_slug") text = race.slug;
    bool named = Holds(ids, *text);
    // An address of someone outside the case is in no identity list, so for this kind an @ in the
    // decoded text is enough evidence.
    if (kinds.find("email_address") != std::string::npos) named = named || RefDecode(*text).find('@') != std::string::npos;
    // The refusal never prints the identity it found.
    for (const Person& p : race.field) {
      // Names under three bytes are skipped, as "Bo" could turn up by chance in the wording of the
      // message.
      if (p.name.size() >= 3) {
        EXPECT_EQ(msg.find(p.name), std::string::npos) << msg;
      }
    }
    EXPECT_TRUE(named) << field << " holds no identity: " << *text;
    return;
  }

  EXPECT_TRUE(race.refusal.empty()) << "expected a refusal with " << race.refusal;
  EXPECT_TRUE(Validate(*pub).has_value());
  const std::string json = MarshalStory(*pub, JsonForm::kFile).value();
  boost::json::value doc = boost::json::parse(json);
  std::vector<std::string> texts;
  CollectTexts(doc, "", texts);
  for (const std::string& t : texts) {
    // Only a text registered as a whole is passed over; a text that merely contains such a title
    // is still checked.
    if (race.titles_are_own && priv.Own.Find(t) != nullptr) continue;  // the program's own wording
    EXPECT_FALSE(Holds(ids, t)) << "an identity in \"" << t << "\"";
  }
  // Searches the raw JSON, which also takes in the keys and fixed vocabularies that CollectTexts
  // leaves out. Both sides are lowered so that case does not hide the address.
  EXPECT_EQ(internal::ToLower(json).find(internal::ToLower(race.owner_email)), std::string::npos);
}

// These use {{RIVAL_1}} to {{RIVAL_4}}, which suits the default of four rivals and needs a field
// of at least five drivers.
std::vector<std::string> DefaultTitles() {
  return {"{{SELF}} passes {{RIVAL_1}} into turn one",  "{{RIVAL_2}} and {{SELF}} side by side",
          "{{SELF}} loses a place to {{RIVAL_3}}",      "Best lap for {{SELF}}",
          "{{RIVAL_4}} goes wide",                      "{{SELF}} holds off {{RIVAL_1}}",
          "Pit call pays off for {{SELF}}",             "{{SELF}} closes on {{RIVAL_2}}",
          "{{RIVAL_3}} spins ahead of {{SELF}}",        "{{SELF}} takes the flag"};
}

// IDs rise by 7 from first_id, as in 420001, 420008, 420015, so they are distinct and long enough
// to count as identities.
std::vector<Person> Field(std::vector<std::string> names, std::int64_t first_id = 420001) {
  std::vector<Person> out;
  for (std::size_t i = 0; i < names.size(); ++i) out.push_back({names[i], first_id + static_cast<std::int64_t>(i) * 7});
  return out;
}

TEST(StoryPublicPropertyTest, NoIdentityShowsUp) {
  std::vector<RaceCase> cases;

  RaceCase demo;
  demo.name = "demo-like race";
  demo.field = Field({"Sam Verhoeven Kim", "Ana Ruiz", "Mika Lindqvist", "Theo Brandt", "Lucas Moreau", "Ivo Petrov"});
  demo.titles = DefaultTitles();
  cases.push_back(demo);

  // Sixty-four drivers, some named like common words.
  std::vector<std::string> common = {"Max", "Will", "Lap", "Pit", "Best", "Side"};
  std::vector<std::string> names = common;
  for (int i = static_cast<int>(names.size()); i < 64; ++i) names.push_back("Racer Number" + std::to_string(i));
  RaceCase words;
  words.name = "64 drivers named like words, texts avoid them";
  words.field = Field(names, 310000);
  words.rivals = 8;
  words.titles = {"{{SELF}} ahead of {{RIVAL_1}}", "{{RIVAL_2}} closes", "{{RIVAL_5}} and {{RIVAL_6}}",
                  "{{SELF}} steady", "{{RIVAL_8}} drops back"};
  // Replaces the default coaching, which contains the word "car" and would trip the case with a
  // driver named Car that is copied from this one.
  words.coaching = "Hold the apex longer.";
  cases.push_back(words);

  RaceCase word_leak = words;
  word_leak.name = "64 drivers, a title says lap";
  word_leak.titles[3] = "{{SELF}} on lap 3";
  word_leak.refusal = "in moments[3].title (forbidden_value)";
  cases.push_back(word_leak);

  RaceCase car_label = words;
  car_label.name = "a driver named Car meets the neutral label Car #n, the program's own wording";
  // Position 40 lies beyond the eight rivals, so this driver is known from the roster alone; the
  // same goes for "turn" at 41.
  car_label.field[40].name = "Car";
  cases.push_back(car_label);

  RaceCase turn = words;
  turn.name = "a driver named Turn meets the corner name";
  turn.field[41].name = "turn";
  turn.refusal = "in corner_autopsies[0].corner (forbidden_value)";
  cases.push_back(turn);

  RaceCase meta;
  meta.name = "regex metacharacters in names";
  meta.field = Field({"J.R. (Bob)*", "A+B? [x]", "^$\\d{2}|.*", "Ol' Reliable"});
  meta.rivals = 3;
  // If the names were used as patterns without escaping, "J.R." would match "JxR". The title must
  // pass, because its words "jxr" and "rob" are no part of that name.
  meta.titles = {"{{SELF}} passes {{RIVAL_1}}", "JxR. (Rob)* is not him", "{{RIVAL_3}} spins"};
  cases.push_back(meta);

  RaceCase meta_leak = meta;
  meta_leak.name = "regex metacharacters, name leaked";
  // The two empty entries move the leak to the third moment, the one the refusal names.
  meta_leak.breakdowns = {"", "", "Then ^$\\d{2}|.* spun out"};
  meta_leak.refusal = "in moments[2].ai_breakdown (forbidden_value)";
  cases.push_back(meta_leak);

  RaceCase unicode;
  unicode.name = "non-ASCII names";
  unicode.field = Field({"Ólafur Þórsson", "Zoë Åkesson", "Łukasz Żółw", "Ἀλέξανδρος", "李小龍"});
  unicode.titles = DefaultTitles();
  unicode.titles.resize(4);
  cases.push_back(unicode);

  RaceCase unicode_leak = unicode;
  unicode_leak.name = "non-ASCII name leaked in capitals";
  unicode_leak.titles[1] = "ZOË ÅKESSON attacks";
  unicode_leak.refusal = "in moments[1].title (forbidden_value)";
  cases.push_back(unicode_leak);

  RaceCase nested;
  nested.name = "names inside other names";
  nested.field = Field({"Annabel Lee", "Ann", "Anna", "Lee", "Annabel"});
  // Each look-alike continues a real name without a word border: "annabelle", "Annalise", "Leeds".
  // In the leaking case below, the apostrophe ends the word, so "Anna's" does hold "Anna".
  nested.titles = {"{{SELF}} annabelle-style move", "Annalise watches {{RIVAL_1}}", "{{RIVAL_2}} and Leeds fans"};
  cases.push_back(nested);

  RaceCase nested_leak = nested;
  nested_leak.name = "names inside other names, one leaked";
  nested_leak.titles[2] = "{{RIVAL_2}} and Anna's fans";
  nested_leak.refusal = "in moments[2].title (forbidden_value)";
  cases.push_back(nested_leak);

  RaceCase ids;
  ids.name = "member ids inside longer numbers";
  ids.field = {{"Pia Holm", 123456}, {"Rui Costa", 654321}, {"Eli Stone", 111222}};
  ids.rivals = 2;
  // Every number has one of the IDs inside it with an extra digit at the front or the end, so it
  // is a different number.
  ids.titles = {"{{SELF}} gains 1234567 ms", "{{RIVAL_1}} at 6543210", "lap 0111222 done"};
  ids.subsession_id = 90001234;
  cases.push_back(ids);

  RaceCase id_leak = ids;
  id_leak.name = "member id leaked";
  id_leak.titles[1] = "{{RIVAL_1}} is 654321";
  id_leak.refusal = "in moments[1].title (forbidden_value)";
  cases.push_back(id_leak);

  RaceCase email_url;
  email_url.name = "e-mail in a clip url";
  email_url.field = demo.field;
  email_url.titles = DefaultTitles();
  email_url.clip_urls = {"clips/a.mp4", "https://cdn.example.com/u/owner.person@example.com/b.mp4"};
  // Both kinds are expected, since the address is an e-mail and also the owner's. The next case
  // uses a stranger's address and expects only the first.
  email_url.refusal = "in moments[1].clips[0].url (email_address,forbidden_value)";
  cases.push_back(email_url);

  RaceCase other_email = email_url;
  other_email.name = "someone else's e-mail in a clip url";
  other_email.clip_urls[1] = "https://cdn.example.com/u/pal@racing.example/b.mp4";
  other_email.refusal = "in moments[1].clips[0].url (email_address)";
  cases.push_back(other_email);

  // Names of many scripts, each leaked in the spellings files, links and
  // texts give them, and each kept as a look-alike that is no leak.
  struct Spelled {
    std::string name;
    std::vector<std::string> leaks;  // texts holding the name or a distinctive part
    std::vector<std::string> clean;  // texts that do not
  };
  // Each leak is tried in a title and in a link. The clean texts are mostly longer words that
  // contain the name, or pieces too short to be distinctive, such as "太" or the "de" in "Circuit
  // de Spa".
  const std::vector<Spelled> spelled = {
      {"Sam Verhoeven Kim", {"sam_verhoeven_kim", "SAM-VERHOEVEN-KIM", "sam.verhoeven.kim.mp4", "samverhoevenkim", "verhoeven33", "Sam\u00a0\u00a0Verhoeven Kim"},
       {"samverhoevenkimmy", "verhoevens", "kimono"}},
      {"Zoë Åkesson", {"ZOË ÅKESSON", "Zoe\u0308 A\u030akesson", "zoe_akesson", "\uff3a\uff4f\uff45 \u00c5kesson"}, {"zoey akessons"}},
      {"Jürgen Strauß", {"STRAUSS", "strauss_onboard", "JÜRGEN"}, {"straussberg"}},
      {"Işık Yılmaz", {"ISIK YILMAZ", "yilmaz"}, {"yilmazlar"}},
      {"Σίσυφος Παπαδόπουλος", {"ΣΊΣΥΦΟΣ", "παπαδοπουλος"}, {"σισυφοσι"}},
      {"Мария Иванова", {"ИВАНОВА", "maria-ИВАНОВА"}, {"ивановой"}},
      {"李小龍", {"今天李小龍贏了", "李小龍2024"}, {"李小"}},
      {"佐藤 太郎", {"太郎が抜いた", "佐藤"}, {"太"}},
      {"Bo", {"bo_2", "BO"}, {"bold"}},
      {"Nyck de Vries", {"devries", "VRIES"}, {"Circuit de Spa", "vriesland"}},
  };
  for (const Spelled& sp : spelled) {
    RaceCase base;
    base.field = Field({sp.name, "Ana Ruiz", "Theo Brandt", "Ivo Petrov"});
    base.rivals = 3;
    base.titles = {"{{SELF}} passes {{RIVAL_1}}", "{{RIVAL_2}} closes", "{{RIVAL_3}} spins"};
    for (const std::string& leak : sp.leaks) {
      RaceCase t = base;
      t.name = sp.name + " in a title as " + leak;
      t.titles[1] = "{{RIVAL_2}} and " + leak;
      t.refusal = "in moments[1].title (forbidden_value)";
      cases.push_back(t);
      RaceCase link = base;
      link.name = sp.name + " in a clip link as " + leak;
      std::string enc;
      // Escapes every byte, plain letters too, so "BO" becomes "%42%4F" and can be found only by
      // decoding. The unsigned char keeps bytes above 7F from being formatted as negative numbers.
      for (unsigned char c : leak) enc += fmt::format("%{:02X}", c);
      link.clip_urls = {"clips/" + enc + ".mp4"};
      link.refusal = "in moments[0].clips[0].url (forbidden_value)";
      cases.push_back(link);
    }
    for (const std::string& clean : sp.clean) {
      RaceCase t = base;
      t.name = sp.name + " with the look-alike " + clean;
      t.titles[1] = "{{RIVAL_2}} and " + clean;
      cases.push_back(t);
    }
  }

  // The other public fields.
  RaceCase slug = demo;
  slug.name = "a slug naming a rival";
  slug.slug = "ana-ruiz-fan-club";
  slug.refusal = "in public_slug (forbidden_value)";
  cases.push_back(slug);
  RaceCase moment_id = demo;
  moment_id.name = "a moment id naming a rival";
  // Ivo Petrov is the sixth driver and so not an actor, which makes this a check that roster-only
  // names are caught as well.
  moment_id.moment_ids = {"mom_01", "mom_ivo_petrov"};
  moment_id.refusal = "in moments[1].id (forbidden_value)";
  cases.push_back(moment_id);
  RaceCase color = demo;
  color.name = "a colour spelling a member ID";
  color.field[1].member_id = 123456;
  // Without the # this is exactly the member ID set above, and it reads as one word of digits.
  color.rival_color = "#123456";
  color.refusal = "in actors[{{RIVAL_1}}].color (forbidden_value)";
  cases.push_back(color);
  RaceCase email = demo;
  email.name = "an e-mail with non-ASCII parts";
  email.clip_urls = {"https://cdn.example/u/j%C3%BCrgen@m%C3%BCller.de/a.mp4"};
  email.refusal = "in moments[0].clips[0].url (email_address)";
  cases.push_back(email);

  // Identities held by no field of the story.
  RaceCase pace = demo;
  pace.name = "a pace car's driver in a title";
  // The last value sets WholeOnly: "quentin_safetycar" is refused, while "safetycar" alone passes
  // in the case after it.
  pace.withheld = {{"Quentin Safetycar", IdentityKind::kDriverName, "the pace car's driver", true}};
  pace.titles[2] = "quentin_safetycar leads";
  pace.refusal = "in moments[2].title (forbidden_value)";
  cases.push_back(pace);
  RaceCase pace_word = pace;
  pace_word.name = "a pace car's name counts only whole";
  pace_word.titles[2] = "{{SELF}} meets the safetycar";
  // The expected refusal was copied along with the case and has to be cleared, or CheckProperty
  // would demand one.
  pace_word.refusal = "";
  cases.push_back(pace_word);

  // Titles the program composed: drivers named like their words.
  RaceCase own = demo;
  own.name = "drivers named like words of the program's titles";
  own.field[0].name = "Passes";
  own.field[1].name = "Side By";
  own.field[2].name = "Best Lap";
  own.titles_are_own = true;
  cases.push_back(own);
  RaceCase own_changed = own;
  own_changed.name = "the same words in a narrative from outside";
  own_changed.breakdowns = {"side by side for laps"};
  own_changed.refusal = "in moments[0].ai_breakdown (forbidden_value)";
  cases.push_back(own_changed);

  // A failed ASSERT leaves only the current CheckProperty call, so the remaining cases still run,
  // and SCOPED_TRACE names the one that failed.
  for (const RaceCase& race : cases) CheckProperty(race);
}

}  // namespace
}  // namespace lapwright::story
