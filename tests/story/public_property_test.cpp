// For a table of private stories: when the public story is built, no private
// identity shows up in it; when it is refused, the error names a field that
// really holds one.
//
// "Shows up" means what the scanner promises: the identity, trimmed and
// compared without regard to case, as a whole word (its neighbours are not
// ASCII letters, digits or "_") in any text of the public document, or, for
// numbers, anywhere in its JSON text. Excluded by design: object keys (schema
// names and tokens), fixed vocabularies (kind, visibility, schema_version,
// color), identities shorter than three bytes, and identities that are
// themselves neutral labels or tokens.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "story/privacy.h"
#include "story/text.h"
#include "story/validate.h"

namespace lapwright::story {
namespace {

struct Person {
  std::string name;
  std::int64_t member_id = 0;
};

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
  int rivals = 4;
  // Empty: must build. Otherwise a part of the expected refusal.
  std::string refusal;
};

Story BuildStory(const RaceCase& race) {
  std::vector<DriverIdentity> drivers;
  std::vector<int> involved;
  for (std::size_t i = 0; i < race.field.size(); ++i) {
    DriverIdentity d;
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
  for (const DriverIdentity& d : drivers) s.field_roster->push_back({d.CarIdx, d.CarNum, d.CarClass, d.Name, d.MemberID});
  s.moments.emplace();
  std::vector<std::string> tokens;
  for (const auto& [token, actor] : ids.ByToken) tokens.push_back(token);
  for (std::size_t i = 0; i < race.titles.size(); ++i) {
    Moment m;
    m.id = "mom_0" + std::to_string(i + 1);
    m.kind = i % 2 == 0 ? "overtake" : "battle";
    m.lap = static_cast<std::int64_t>(i) + 2;
    m.session_time_s = 100.0 * static_cast<double>(i + 1);
    m.dist_pct = 0.25;
    m.title = race.titles[i];
    m.ai_breakdown = i < race.breakdowns.size() ? race.breakdowns[i] : "{{SELF}} keeps it tidy.";
    m.clips = std::vector<ClipRef>{{"chase", i < race.clip_urls.size() ? race.clip_urls[i] : "clips/m.mp4", 6}};
    m.path_window.cars = tokens;
    m.path_window.frames.emplace();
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
  Normalize(&s);
  return s;
}

// The identities the public story must not show.
struct Identities {
  std::vector<std::string> words;    // names, session id, e-mail
  std::vector<std::string> numbers;  // member and subsession ids
};

bool PassedOverByDesign(std::string_view value) {
  std::string lower = internal::ToLower(internal::TrimSpace(value));
  return internal::TrimSpace(value).size() < 3 || lower.starts_with("focal driver") || lower.starts_with("car #") ||
         lower.starts_with("rival car") || IsIdentityToken(std::string(internal::TrimSpace(value)));
}

Identities Collect(const RaceCase& race) {
  Identities out;
  auto word = [&out](const std::string& v) {
    if (!PassedOverByDesign(v)) out.words.push_back(internal::ToLower(internal::TrimSpace(v)));
  };
  for (const Person& p : race.field) {
    word(p.name);
    if (p.member_id != 0) out.numbers.push_back(std::to_string(p.member_id));
  }
  word(race.owner_email);
  word(race.session_id);
  out.numbers.push_back(std::to_string(race.subsession_id));
  return out;
}

// A plain reference search, written independently of the scanner.
bool WholeWord(const std::string& lower_text, const std::string& lower_word) {
  auto word_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (lower_word.empty() || lower_word.size() > lower_text.size()) return false;
  for (std::size_t i = 0; i + lower_word.size() <= lower_text.size(); ++i) {
    if (lower_text.compare(i, lower_word.size(), lower_word) != 0) continue;
    std::size_t end = i + lower_word.size();
    if ((i == 0 || !word_byte(lower_text[i - 1])) && (end == lower_text.size() || !word_byte(lower_text[end]))) {
      return true;
    }
  }
  return false;
}

void CollectTexts(const boost::json::value& v, std::string_view key, std::vector<std::string>& out) {
  if (v.is_string()) {
    if (key != "kind" && key != "visibility" && key != "schema_version" && key != "color") {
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
  if (field == "session.track_name") return priv.session.track_name;
  if (field == "session.car_name") return priv.session.car_name;
  if (field == "session.archetype") return priv.session.archetype;
  if (RE2::FullMatch(field, R"(actors\[(.*)\]\.label)", &token)) {
    return PublicLabelForActor(token, priv.actors->at(token).car_num);
  }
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
  ASSERT_TRUE(Validate(priv).has_value()) << Validate(priv).error().message();
  const std::string before = MarshalStory(priv, JsonForm::kFile).value();
  PublicOptions opts;
  opts.PublicSlug = "watkins-glen-gt3-demo";
  auto pub = BuildPublicStory(priv, opts);
  EXPECT_EQ(MarshalStory(priv, JsonForm::kFile).value(), before) << "the private story changed";
  const Identities ids = Collect(race);

  if (!pub) {
    const std::string& msg = pub.error().message();
    EXPECT_FALSE(race.refusal.empty()) << "unexpected refusal: " << msg;
    EXPECT_NE(msg.find(race.refusal), std::string::npos) << msg;
    ASSERT_TRUE(pub.error().Is(ErrPublicPIILeak)) << msg;
    std::string field, kinds;
    ASSERT_TRUE(RE2::FullMatch(msg, R"(pii leak detected in sanitized payload in (\S+) \(([a-z_,]+)\))", &field, &kinds))
        << msg;
    auto text = ScannedField(priv, field);
    ASSERT_TRUE(text.has_value()) << "no such field " << field;
    std::string lower = internal::ToLower(*text);
    bool named = false;
    for (const std::string& w : ids.words) named = named || WholeWord(lower, w);
    for (const std::string& n : ids.numbers) named = named || WholeWord(lower, n);
    if (kinds.find("email_address") != std::string::npos) named = named || text->find('@') != std::string::npos;
    EXPECT_TRUE(named) << field << " holds no identity: " << *text;
    return;
  }

  EXPECT_TRUE(race.refusal.empty()) << "expected a refusal with " << race.refusal;
  EXPECT_TRUE(Validate(*pub).has_value());
  const std::string json = MarshalStory(*pub, JsonForm::kFile).value();
  boost::json::value doc = boost::json::parse(json);
  std::vector<std::string> texts;
  CollectTexts(doc, "", texts);
  for (std::string& t : texts) t = internal::ToLower(t);
  for (const std::string& w : ids.words) {
    for (const std::string& t : texts) EXPECT_FALSE(WholeWord(t, w)) << "\"" << w << "\" in \"" << t << "\"";
  }
  const std::string lower_json = internal::ToLower(json);
  for (const std::string& n : ids.numbers) EXPECT_FALSE(WholeWord(lower_json, n)) << n;
  EXPECT_EQ(lower_json.find(internal::ToLower(race.owner_email)), std::string::npos);
}

std::vector<std::string> DefaultTitles() {
  return {"{{SELF}} passes {{RIVAL_1}} into turn one",  "{{RIVAL_2}} and {{SELF}} side by side",
          "{{SELF}} loses a place to {{RIVAL_3}}",      "Best lap for {{SELF}}",
          "{{RIVAL_4}} goes wide",                      "{{SELF}} holds off {{RIVAL_1}}",
          "Pit call pays off for {{SELF}}",             "{{SELF}} closes on {{RIVAL_2}}",
          "{{RIVAL_3}} spins ahead of {{SELF}}",        "{{SELF}} takes the flag"};
}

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
  words.coaching = "Hold the apex longer.";
  cases.push_back(words);

  RaceCase word_leak = words;
  word_leak.name = "64 drivers, a title says lap";
  word_leak.titles[3] = "{{SELF}} on lap 3";
  word_leak.refusal = "in moments[3].title (forbidden_value)";
  cases.push_back(word_leak);

  RaceCase car_label = words;
  car_label.name = "a driver named Car meets the neutral label Car #n";
  car_label.field[40].name = "Car";
  car_label.refusal = "in actors[{{RIVAL_1}}].label (forbidden_value)";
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
  meta.titles = {"{{SELF}} passes {{RIVAL_1}}", "JxR. (Bob)* is not him", "{{RIVAL_3}} spins"};
  cases.push_back(meta);

  RaceCase meta_leak = meta;
  meta_leak.name = "regex metacharacters, name leaked";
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
  email_url.refusal = "in moments[1].clips[0].url (email_address,forbidden_value)";
  cases.push_back(email_url);

  RaceCase other_email = email_url;
  other_email.name = "someone else's e-mail in a clip url";
  other_email.clip_urls[1] = "https://cdn.example.com/u/pal@racing.example/b.mp4";
  other_email.refusal = "in moments[1].clips[0].url (email_address)";
  cases.push_back(other_email);

  for (const RaceCase& race : cases) CheckProperty(race);
}

}  // namespace
}  // namespace lapwright::story
