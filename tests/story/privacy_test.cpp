/*
 * Tests how a private story becomes a public one: drivers are replaced by tokens, texts are
 * searched for forbidden values, slugs are normalised and the actors still referred to are
 * collected. These helpers are tested apart first, then BuildPublicStory runs on a sample story
 * that the cases alter, giving either a scrubbed story or a refusal. Refusals are told apart by
 * message and by error identity. The private story is serialised before and after a build to show
 * that it was left as it was. Builds from several threads and the Unicode text helpers close the
 * file.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "story/privacy.h"
#include "story/sample_story.h"
#include "story/text.h"
#include "story/validate.h"

namespace lapwright::story {
namespace {

using internal::collectReferencedActors;
using internal::containsIdentifier;
using internal::extractForbiddenStrings;
using internal::sanitizeSlug;

// Builds one driver entry. Number and name are passed on untrimmed so that tests can feed in forms
// such as " 5 " or "#12"; a member of 0 stands for having no member ID.
DriverIdentity Driver(int idx, std::string name, std::string num = "", std::int64_t member = 0, bool self = false) {
  DriverIdentity d;
  d.CarIdx = idx;
  d.Name = std::move(name);
  d.CarNum = std::move(num);
  d.MemberID = member;
  d.IsSelf = self;
  return d;
}

// Serialises a story so that two states can be compared, or searched, as plain text. A failed
// serialisation fails the test but still returns a string, so the caller runs on.
std::string Json(const Story& s) {
  auto text = MarshalStory(s, JsonForm::kFile);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The involved list {7, 5, 7, 3, 12} covers the odd inputs: 7 comes twice but gets one token, 3 is
// the focal car and keeps "{{SELF}}", and 12 matches no driver and is dropped. Rivals are numbered
// by car index, not by list order, so 5 becomes "{{RIVAL_1}}" and 7 "{{RIVAL_2}}".
TEST(StoryTokenizeIdentitiesTest, FocalAndInvolvedRivalsInCarIndexOrder) {
  std::vector<DriverIdentity> drivers = {Driver(3, "Jo Self", "#12", 1001, true), Driver(5, "Ann Five", " 5 ", 1005),
                                         Driver(7, "Bo Seven", "7", 0), Driver(9, "Cy Nine", "9", 1009)};
  drivers[0].CarClass = "  GT3 ";
  IdentityMap ids = TokenizeIdentities(drivers, {7, 5, 7, 3, 12});
  EXPECT_EQ(ids.ByCarIdx, (std::map<std::int64_t, std::string>{{3, "{{SELF}}"}, {5, "{{RIVAL_1}}"}, {7, "{{RIVAL_2}}"}}));
  ASSERT_EQ(ids.ByToken.size(), 3u);
  const Actor& self = ids.ByToken.at("{{SELF}}");
  EXPECT_EQ(self.label, "Jo Self (#12)");
  EXPECT_EQ(self.car_num, "12");
  EXPECT_EQ(self.car_class, "GT3");
  EXPECT_EQ(self.color, "#58a6ff");
  EXPECT_EQ(self.member_id, 1001);
  EXPECT_EQ(self.RawName, "Jo Self");
  EXPECT_EQ(ids.ByToken.at("{{RIVAL_1}}").color, "#f78166");
  EXPECT_EQ(ids.ByToken.at("{{RIVAL_1}}").car_num, "5");
  EXPECT_EQ(ids.ByToken.at("{{RIVAL_2}}").color, "#3fb950");
  EXPECT_EQ(ids.ByToken.at("{{RIVAL_2}}").RawName, "Bo Seven");
  // Car 7 is missing because its member ID is 0, car 9 because it is not involved and so has no
  // token.
  EXPECT_EQ(ids.MemberID, (std::map<std::int64_t, std::string>{{1001, "{{SELF}}"}, {1005, "{{RIVAL_1}}"}}));
  // Names of drivers who are not involved are kept as well, since they must not leak either.
  // Longer names come first, and names of equal length are in alphabetical order.
  EXPECT_EQ(ids.RawNames, (std::vector<std::string>{"Ann Five", "Bo Seven", "Cy Nine", "Jo Self"}));
}

// Nine rivals meet a palette of eight colours, so the ninth takes the first colour again. The
// drivers are added from index 20 down to 12, which shows that the numbering follows the index: 12
// is "{{RIVAL_1}}" and 20 is "{{RIVAL_9}}".
TEST(StoryTokenizeIdentitiesTest, PaletteWrapsAndNoFocalMakesEveryKnownIndexARival) {
  std::vector<DriverIdentity> drivers;
  std::vector<std::int64_t> involved;
  for (int i = 0; i < 9; ++i) {
    drivers.push_back(Driver(20 - i, "Driver " + std::to_string(i)));
    involved.push_back(20 - i);
  }
  IdentityMap ids = TokenizeIdentities(drivers, involved);
  EXPECT_FALSE(ids.ByToken.contains("{{SELF}}"));
  ASSERT_EQ(ids.ByToken.size(), 9u);
  EXPECT_EQ(ids.ByCarIdx.at(12), "{{RIVAL_1}}");
  EXPECT_EQ(ids.ByCarIdx.at(20), "{{RIVAL_9}}");
  EXPECT_EQ(ids.ByToken.at("{{RIVAL_9}}").color, "#f78166");
  EXPECT_EQ(ids.ByToken.at("{{RIVAL_8}}").color, "#ffa657");
}

TEST(StoryTokenizeIdentitiesTest, NamesAndLabels) {
  std::vector<DriverIdentity> drivers = {
      Driver(1, "Ann Lee"),  Driver(2, " ann lee "), Driver(3, "Bo"),       Driver(4, "Alexander"),
      Driver(5, "Cy Young"), Driver(6, "   "),       Driver(7, " Jo ", "#12"), Driver(8, "", "12", 0, true),
      Driver(9, "ÉMILE"),    Driver(10, "émile"),
  };
  drivers.push_back(Driver(8, "", "12", 0, true));  // same index again: replaces, still focal
  IdentityMap ids = TokenizeIdentities(drivers, {7, 4, 1});
  // Names are trimmed, blank ones dropped, and spellings that differ in case alone merged with the
  // first one kept: "Ann Lee" stands for " ann lee " and "ÉMILE" for "émile".
  EXPECT_EQ(ids.RawNames, (std::vector<std::string>{"Alexander", "Cy Young", "Ann Lee", "ÉMILE", "Bo", "Jo"}));
  // With no name, the label falls back to the neutral wording plus the car number.
  EXPECT_EQ(ids.ByToken.at("{{SELF}}").label, "Focal Driver (#12)");
  EXPECT_EQ(ids.ByToken.at("{{SELF}}").RawName, "");
  EXPECT_EQ(ids.ByToken.at("{{RIVAL_1}}").label, "Ann Lee");  // named, no number
  EXPECT_EQ(ids.ByToken.at("{{RIVAL_3}}").label, "Jo (#12)");

  // The label is built from what is left after trimming: name and number, number alone, name
  // alone, or a neutral wording chosen by the token.
  EXPECT_EQ(formatPrivateLabel("", "", "{{RIVAL_4}}"), "Rival Car");
  EXPECT_EQ(formatPrivateLabel(" ", " #3", "{{RIVAL_4}}"), "Car #3");
  EXPECT_EQ(formatPrivateLabel("Zoë", "", "{{SELF}}"), "Zoë");

  // The last driver flagged as self wins.
  IdentityMap two = TokenizeIdentities({Driver(1, "A One", "", 0, true), Driver(2, "B Two", "", 0, true)}, {1, 2});
  // There can be one focal car, so car 1 loses its flag to car 2 and becomes an ordinary rival.
  EXPECT_EQ(two.ByCarIdx.at(2), "{{SELF}}");
  EXPECT_EQ(two.ByCarIdx.at(1), "{{RIVAL_1}}");
}

// DetectPIILeaks returns the kinds of leak, sorted and each listed once, not the values found.
// "Al" and " Al " both match and still give a single "forbidden_value".
TEST(StoryDetectPIILeaksTest, Kinds) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> forbidden;
    std::vector<std::string> want;
  };
  // A value counts where no letter or digit touches either end, and a rejected occurrence must not
  // hide a later one that overlaps it. In "ba a a" the first "a a" touches the "b"; the second
  // starts on the last letter of the first and ends with the text, so it counts. A search that
  // jumped past the whole first occurrence would miss it. Neutral labels and tokens are passed
  // over even when they are on the forbidden list.
  const Case cases[] = {
      {"blank text", " \n\t", {"Max", "owner@example.com"}, {}},
      {"email", "mail jo.doe+x@mail.example.org now", {}, {"email_address"}},
      {"email in capitals", "JO@EXAMPLE.COM", {}, {"email_address"}},
      {"no email without a dot part", "jo@localhost", {}, {}},
      {"both, sorted", "Max wrote to max@example.com", {"Max"}, {"email_address", "forbidden_value"}},
      {"two-letter names match", "Al was here", {"Al", " Al "}, {"forbidden_value"}},
      {"one letter never matches", "X marks it", {"X"}, {}},
      {"apostrophe is a boundary", "max's move", {"Max"}, {"forbidden_value"}},
      {"inside a longer word", "maximum attack", {"Max"}, {}},
      {"member id alone", "lap 123456 done", {"123456"}, {"forbidden_value"}},
      {"member id inside a longer number", "lap 1234567 done", {"123456"}, {}},
      {"underscore separates words", "max_speed", {"Max"}, {"forbidden_value"}},
      {"neutral labels are passed over", "Focal Driver and Rival Car and Car #12 and {{RIVAL_1}}",
       {"Focal Driver", "Rival Car", "{{RIVAL_1}}", "Car #12", "focal driver (#3)"}, {}},
      {"later occurrence counts", "maxi max", {"max"}, {"forbidden_value"}},
      {"overlapping occurrences are tried", "xaaa aa", {"aa a"}, {}},
      {"overlapping occurrence counts", "aaa aaa", {"aa aa"}, {}},
      {"overlap found", "ba a a", {"a a"}, {"forbidden_value"}},
      {"metacharacters are literal", "Go J.R. (Bob)* go", {"J.R. (Bob)*"}, {"forbidden_value"}},
      {"dot is not a wildcard", "Go JxR. go", {"J.R."}, {}},
      {"unicode case folding", "ÓLAFUR ÞÓRSSON wins", {"Ólafur Þórsson"}, {"forbidden_value"}},
      {"accented letters are letters", "émax!", {"max"}, {}},
      {"trimmed value", "well done kim", {"  Kim\t"}, {"forbidden_value"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectPIILeaks(c.text, c.forbidden), c.want);
  }
}

// A text of 262144 equal letters makes nearly every position a candidate for the 200-letter
// needle, so the boundary check is what decides.
TEST(StoryContainsIdentifierTest, LongRepetitiveTextStaysCorrect) {
  std::string text(1 << 18, 'a');
  std::string needle(200, 'a');
  EXPECT_FALSE(containsIdentifier(text, needle + "b"));
  EXPECT_FALSE(containsIdentifier(text, needle));  // every occurrence touches more letters
  // The blank goes in 201 characters before the end, which leaves exactly 200 letters behind it.
  // That last run is bounded by the blank and the end of the text, so it is the one occurrence
  // that counts.
  text.replace(text.size() - 201, 1, " ");
  EXPECT_TRUE(containsIdentifier(text, needle));
  // An empty value would be found at every position, so it has to count as absent.
  EXPECT_FALSE(containsIdentifier("abc", ""));
  EXPECT_TRUE(containsIdentifier("abc", "abc"));
}

// Letters become lower case, and each run of other characters, non-ASCII ones included, becomes
// one hyphen with none left at the ends. The cut to 64 characters comes before the last trimming:
// 63 letters and "-bcd" are cut to 63 letters and a hyphen, and then that hyphen goes too.
TEST(StorySanitizeSlugTest, Forms) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {"Watkins Glen -- GT3!!", "watkins-glen-gt3"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + "-bcd", std::string(63, 'a')},
      {"-- --- --", ""},
      {"  ", ""},
      {"Ünïcode Slug", "n-code-slug"},
      {"a_b", "a-b"},
      {"a---b", "a-b"},
      {"watkins-glen-gt3-demo", "watkins-glen-gt3-demo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(sanitizeSlug(c.raw), c.want);
  }
}

// Values are listed in a fixed order: actors by token, then the roster, the owner and session
// values, and the caller's extras. Repeats are kept, so "Kim Rival" turns up for the raw name, the
// label and the roster entry. Values are trimmed, and blank texts and zero IDs are left out.
TEST(StoryExtractForbiddenStringsTest, ActorsRosterSessionThenExtra) {
  Story s = testing::SampleStory();
  (*s.actors)["{{RIVAL_2}}"].label = "  Car #9 ";
  (*s.actors)["{{RIVAL_2}}"].RawName = " ";
  // A roster entry with a blank name and no member ID adds nothing to the list.
  s.field_roster->push_back({11, "4", "", "  ", 0});
  EXPECT_EQ(extractForbiddenStrings(s, {"  extra one ", ""}),
            (std::vector<std::string>{"Kim Rival", "Kim Rival", "555001", "Car #9", "Jo Driver", "Jo Driver",
                                      "123456", "Jo Driver", "123456", "Kim Rival", "555001", "Lee Other", "777002",
                                      "owner@example.com", "sess-42", "987654321", "123456", "extra one"}));
  Story label_only;
  label_only.actors = std::map<std::string, Actor>{{"{{SELF}}", {}}};
  // One number suffix is taken off the label, the last one, so "(#12)" stays as part of the name.
  label_only.actors->at("{{SELF}}").label = "Jo (#12) (#13)";
  EXPECT_EQ(extractForbiddenStrings(label_only, {}), (std::vector<std::string>{"Jo (#12)"}));
}

// Tokens are gathered from the places that use them, not from the actor map. "{{RIVAL_4}}" is an
// actor that nothing refers to and is left out, while "{{RIVAL_5}}" is found in a path frame
// though no actor has it. "Jo", "raw" and "bad" do not have the form of a token.
TEST(StoryCollectReferencedActorsTest, TokensFromWindowsAndTexts) {
  Story s;
  s.actors = std::map<std::string, Actor>{
      {"{{SELF}}", {}}, {"{{RIVAL_1}}", {}}, {"{{RIVAL_2}}", {}}, {"{{RIVAL_3}}", {}}, {"{{RIVAL_4}}", {}}, {"bad", {}}};
  Moment m;
  m.title = "{{RIVAL_2}} again";
  m.path_window.cars = std::vector<std::string>{"{{RIVAL_1}}", "Jo"};
  PathFrame f;
  f.pos = std::map<std::string, Point3>{{"{{RIVAL_5}}", {}}, {"raw", {}}};
  m.path_window.frames = std::vector<PathFrame>{f};
  s.moments = std::vector<Moment>{m};
  CornerAutopsy c;
  c.ai_coaching = "Watch {{RIVAL_3}} and bad";
  s.corner_autopsies = std::vector<CornerAutopsy>{c};
  EXPECT_EQ(collectReferencedActors(s),
            (std::set<std::string>{"{{SELF}}", "{{RIVAL_1}}", "{{RIVAL_2}}", "{{RIVAL_3}}", "{{RIVAL_5}}"}));
  // The focal driver belongs to the result even when the story has no texts or paths.
  EXPECT_EQ(collectReferencedActors(Story{}), (std::set<std::string>{"{{SELF}}"}));
}

// Sets the slug and leaves the other options at their defaults, under which a visible interface is
// refused.
PublicOptions Opts(std::string slug = "") {
  PublicOptions o;
  o.PublicSlug = std::move(slug);
  return o;
}

// The sample gets an actor nothing refers to, untrimmed car fields, and a raw name among the cars
// and positions of a path window. The build must drop or tidy these without refusing, since they
// are data it rewrites and not text it would have to change.
TEST(StoryBuildPublicStoryTest, ScrubsRelabelsAndValidates) {
  Story priv = testing::SampleStory();
  (*priv.actors)["{{RIVAL_2}}"] = {.label = "Unused (#3)", .car_num = "3", .car_class = "", .color = "#3fb950",
                                   .member_id = 42, .RawName = "Unused"};
  (*priv.actors)["{{RIVAL_1}}"].car_num = " #7 ";
  (*priv.actors)["{{RIVAL_1}}"].car_class = " LMP2 ";
  (*priv.moments)[0].path_window.cars->push_back("Kim Rival");
  (*(*priv.moments)[0].path_window.frames)[0].pos->emplace("Kim Rival", Point3{1, 1, 1});
  priv.public_slug = "Private Slug!";
  // Taken after the changes above, so the later comparison shows what the build itself did to its
  // input.
  const std::string before = Json(priv);

  auto pub = BuildPublicStory(priv, Opts());
  ASSERT_TRUE(pub.has_value()) << pub.error().message();
  EXPECT_EQ(Json(priv), before);
  EXPECT_EQ(pub->visibility, "public");
  EXPECT_TRUE(pub->privacy.scrubbed_for_public);
  EXPECT_TRUE(pub->privacy.video_ui_hidden);
  // The options hold no slug here, so the story's own slug is used in its normalised form.
  EXPECT_EQ(pub->public_slug, "private-slug");
  ASSERT_EQ(pub->actors->size(), 2u);  // {{RIVAL_2}} is referenced nowhere
  const Actor& rival = pub->actors->at("{{RIVAL_1}}");
  EXPECT_EQ(rival.label, "Car #7");
  EXPECT_EQ(rival.car_num, "7");
  EXPECT_EQ(rival.car_class, "LMP2");
  EXPECT_EQ(rival.color, "#f78166");
  EXPECT_EQ(rival.member_id, 0);
  EXPECT_EQ(rival.RawName, "");
  EXPECT_EQ(pub->actors->at("{{SELF}}").label, "Focal Driver (#12)");
  // Entries that are no tokens are removed from the list of cars, and from the positions checked
  // next, so the raw name goes and the two tokens stay.
  EXPECT_EQ(*(*pub->moments)[0].path_window.cars, (std::vector<std::string>{"{{SELF}}", "{{RIVAL_1}}"}));
  EXPECT_EQ((*(*pub->moments)[0].path_window.frames)[0].pos->size(), 2u);
  EXPECT_TRUE(Validate(*pub).has_value());

  std::string json = Json(*pub);
  // The list holds field names as well as values: an identifying field must be missing from the
  // JSON, not present and empty. This covers "member_id" too, which is left out when it is 0.
  for (const char* gone : {"owner_email", "field_roster", "subsession_id", "session_id", "member_id", "Jo Driver",
                           "Kim Rival", "Lee Other", "owner@example.com", "123456", "555001", "sess-42"}) {
    EXPECT_EQ(json.find(gone), std::string::npos) << gone;
  }
}

// Clearing moments and autopsies removes the places a token could come from, yet "{{SELF}}" must
// stay. Both slugs consist of nothing but separators and normalise to an empty text, so the public
// story has no slug at all.
TEST(StoryBuildPublicStoryTest, SelfStaysWithoutReferencesAndSlugFallsBack) {
  Story priv = testing::SampleStory();
  priv.moments->clear();
  priv.corner_autopsies->clear();
  priv.public_slug = "!!!";
  auto pub = BuildPublicStory(priv, Opts("---"));
  ASSERT_TRUE(pub.has_value()) << pub.error().message();
  EXPECT_EQ(pub->actors->size(), 1u);
  EXPECT_TRUE(pub->actors->contains("{{SELF}}"));
  EXPECT_FALSE(pub->public_slug.has_value());

  // With no slug in the story, the one from the options is used and normalised in the same way.
  priv.public_slug.reset();
  pub = BuildPublicStory(priv, Opts("Watkins Glen -- GT3!!"));
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->public_slug, "watkins-glen-gt3");
}

// Each case damages a fresh sample story in one place and gives the expected message. A leak
// message names the field, the kinds of leak and whose value it is, without quoting the value.
TEST(StoryBuildPublicStoryTest, Refusals) {
  // Adds two moments behind the sample's first, each with its own id and a time 10 seconds after
  // the one before. The name goes into the last title, so the refusal has to point at index 2 and
  // not simply at the first moment.
  auto third_title = [](Story& s) {
    Moment m = (*s.moments)[0];
    for (int i = 2; i <= 3; ++i) {
      m.id = "mom_0" + std::to_string(i);
      m.session_time_s += 10;
      m.title = i == 3 ? "kim rival fights back" : "{{RIVAL_1}} again";
      s.moments->push_back(m);
    }
  };
  // damage also receives the options, so that a case can forbid an extra value as well as change
  // the story.
  struct Case {
    const char* name;
    std::function<void(Story&, PublicOptions&)> damage;
    std::string want;
  };
  const Case cases[] = {
      {"visible interface", [](Story& s, PublicOptions&) { s.privacy.video_ui_hidden = false; },
       "cannot build public story without video_ui_hidden=true (HUD driver names may be burned into video)"},
      {"rival name in third title", [&](Story& s, PublicOptions&) { third_title(s); },
       "pii leak detected in sanitized payload in moments[2].title (forbidden_value): it holds the name of the driver "
       "of car #7 ({{RIVAL_1}}) (not shown here); change the moment's title"},
      {"story id", [](Story& s, PublicOptions&) { s.story_id = "jo driver story"; },
       "pii leak detected in sanitized payload in story_id (forbidden_value): it holds the name of the focal driver "
       "(car #12) (not shown here); the story id is given by the caller or built from the telemetry's track name"},
      {"track name", [](Story& s, PublicOptions&) { s.session.track_name = "Sess-42 Ring"; },
       "pii leak detected in sanitized payload in session.track_name (forbidden_value): it holds the session ID"},
      {"car name", [](Story& s, PublicOptions&) { s.session.car_name = "Lee Other's car"; },
       "pii leak detected in sanitized payload in session.car_name (forbidden_value): it holds the name of the driver "
       "of car #33 (not shown here); the car name is the telemetry's own; correct it in the telemetry file"},
      {"archetype", [](Story& s, PublicOptions&) { s.session.archetype = "987654321"; },
       "pii leak detected in sanitized payload in session.archetype (forbidden_value): it holds the subsession ID"},
      {"actor car number from an extra value", [](Story& s, PublicOptions& o) {
         // The number reaches the public story through the neutral label, "Focal Driver (#4242)",
         // so the label is the field the refusal names.
         s.actors->at("{{SELF}}").car_num = "4242";
         o.ExtraForbidden = {"4242"};
       },
       "pii leak detected in sanitized payload in actors[{{SELF}}].label (forbidden_value): it holds a value forbidden "
       "by the caller"},
      {"breakdown", [](Story& s, PublicOptions&) { (*s.moments)[0].ai_breakdown = "Thanks KIM RIVAL"; },
       "pii leak detected in sanitized payload in moments[0].ai_breakdown (forbidden_value): it holds the name of the "
       "driver of car #7 ({{RIVAL_1}}) (not shown here); a summary returned by the jobs tool is outside text"},
      {"e-mail in clip url", [](Story& s, PublicOptions&) {
         (*s.moments)[0].clips->push_back({"tv", "https://cdn.example.com/owner@example.com/a.mp4", 2});
       },
       "pii leak detected in sanitized payload in moments[0].clips[1].url (email_address,forbidden_value): it holds the "
       "owner's e-mail address (not shown here); change or remove that clip of the moment"},
      {"other e-mail", [](Story& s, PublicOptions&) { s.corner_autopsies->at(0).corner = "ask x@y.io"; },
       "pii leak detected in sanitized payload in corner_autopsies[0].corner (email_address): it holds an e-mail "
       "address (not shown here); change the corner's name"},
      {"coaching", [](Story& s, PublicOptions&) { s.corner_autopsies->at(0).ai_coaching = "like 555001 does"; },
       "pii leak detected in sanitized payload in corner_autopsies[0].ai_coaching (forbidden_value): it holds the "
       "member ID of the driver of car #7 ({{RIVAL_1}})"},
      {"sector name", [](Story& s, PublicOptions&) { s.track_spline.sectors->at(1).name = "Kim Rival's bend"; },
       "pii leak detected in sanitized payload in track_spline.sectors[1].name (forbidden_value): it holds the name of "
       "the driver of car #7 ({{RIVAL_1}}) (not shown here); sector names are the telemetry's own"},
      {"e-mail in a sector name", [](Story& s, PublicOptions&) { s.track_spline.sectors->at(0).name = "ask a@b.io"; },
       "pii leak detected in sanitized payload in track_spline.sectors[0].name (email_address): "},
      {"car class", [](Story& s, PublicOptions&) { s.actors->at("{{SELF}}").car_class = "GT3 jo driver team"; },
       "pii leak detected in sanitized payload in actors[{{SELF}}].car_class (forbidden_value): it holds the name of the "
       "focal driver (car #12) (not shown here); car classes are the telemetry's own"},
      {"clip angle", [](Story& s, PublicOptions&) { (*s.moments)[0].clips->at(0).angle = "Kim Rival onboard"; },
       "pii leak detected in sanitized payload in moments[0].clips[0].angle (forbidden_value): "},
      {"validation", [](Story& s, PublicOptions&) { (*s.moments)[0].kind = "pass"; },
       R"(public story validation failed: moments[0].kind "pass" is invalid)"},
      {"validation of a clip", [](Story& s, PublicOptions&) { (*s.moments)[0].clips->at(0).url = "//cdn/a.mp4"; },
       R"(public story validation failed: moments[0].clips[0]: protocol-relative clip url not allowed: "//cdn/a.mp4")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Story priv = testing::SampleStory();
    PublicOptions opts;
    c.damage(priv, opts);
    // The copy is made after the damage, because it is the damaged story that a refused build must
    // leave unchanged.
    const std::string before = Json(priv);
    auto pub = BuildPublicStory(priv, opts);
    ASSERT_FALSE(pub.has_value());
    // Leaks: the message begins as given (the rest is the hint).
    EXPECT_TRUE(pub.error().message().starts_with(c.want)) << pub.error().message();
    // Messages other than leaks carry no hint after the expected text, so they are compared in
    // full.
    if (!c.want.starts_with("pii leak")) {
      EXPECT_EQ(pub.error().message(), c.want);
    }
    EXPECT_EQ(Json(priv), before);
    bool leak = c.want.starts_with("pii leak");
    // Callers can tell refusals apart by error identity: a leak and a visible interface each match
    // their own error, and a validation failure matches neither of the two.
    EXPECT_EQ(pub.error().Is(ErrPublicPIILeak), leak);
    EXPECT_EQ(pub.error().Is(ErrVisibleUINotAllowed), c.want.starts_with("cannot build"));
  }

  // A null story gives an error instead of being read.
  EXPECT_EQ(BuildPublicStory(nullptr, Opts()).error().message(), "private story is nil");
  Story priv = testing::SampleStory();
  priv.privacy.video_ui_hidden = false;
  PublicOptions allow;
  // The option lifts the refusal but does not alter the flag: the public story still says that the
  // interface is visible.
  allow.AllowVisibleUI = true;
  auto pub = BuildPublicStory(priv, allow);
  ASSERT_TRUE(pub.has_value()) << pub.error().message();
  EXPECT_FALSE(pub->privacy.video_ui_hidden);
  // Wrapping adds text around the error and must keep its identity, or callers further up could
  // not recognise the refusal.
  base::Error wrapped = base::Wrapf(BuildPublicStory(priv, Opts()).error(), "outer: {}", "x");
  EXPECT_TRUE(wrapped.Is(ErrVisibleUINotAllowed));
}

}  // namespace
}  // namespace lapwright::story

namespace lapwright::story {
namespace {

// Four threads build from one shared const story, and the results must equal a build made
// beforehand on the main thread. Shared state inside the builder that changed between calls could
// show up here as a differing text.
TEST(StoryBuildPublicStoryTest, SameResultFromSeveralThreads) {
  const Story priv = testing::SampleStory();
  const std::string want = Json(*BuildPublicStory(priv, Opts("slug")));
  // The vector has its full size before the threads start, so each one writes to its own element
  // and nothing is moved meanwhile.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto pub = BuildPublicStory(priv, Opts("slug"));
        // A refusal is stored as its message, so it shows up as a difference in the comparison
        // after the join.
        got[t] = pub ? *MarshalStory(*pub, JsonForm::kFile) : pub.error().message();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

TEST(StoryTextTest, UnicodeTrimAndLowerCase) {
  // The ideographic space, the no-break space and the next-line character are trimmed like ASCII
  // blanks, while the em space between the words stays.
  EXPECT_EQ(internal::TrimSpace("\u3000\u00a0 Jo\u2003Lee \t\u0085"), "Jo\u2003Lee");
  EXPECT_EQ(internal::TrimSpace("\xff Jo \xc2"), "\xff Jo \xc2");  // malformed bytes are not blanks
  EXPECT_EQ(internal::ToLower("ÀÉÎÕÜ ŁŻ ΣΑΣ Ǆ İ K"), "àéîõü łż σασ ǆ i k");
  // Each malformed byte is replaced by U+FFFD, so the two bytes of the cut-off sequence at the end
  // give two replacement characters. TrimSpace, by contrast, leaves such bytes as they are.
  EXPECT_EQ(internal::ToLower("A\xffZ\xe2\x82"), "a\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(internal::ToLower("ascii ONLY 123"), "ascii only 123");
}

}  // namespace
}  // namespace lapwright::story
