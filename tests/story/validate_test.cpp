/*
 * Checks the rules a story must meet by damaging one that passes and comparing the message that
 * comes back. The tables for header, grid, moment and public rules go through one runner, which
 * makes a fresh private or public sample for each row, so no row sees another's damage. Validation
 * reports a single fault, so a row with two faults pins the order of the checks. Clip links, grid
 * tolerance, public labels and identity tokens are also tested directly, without a story around
 * them.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "story/sample_story.h"
#include "story/validate.h"

namespace lapwright::story {
namespace {

using internal::isQuantized;
using internal::validateClipURL;

// A valid public story: what the public builder produces from SampleStory.
Story PublicSample() {
  Story s = testing::SampleStory();
  s.visibility = "public";
  s.privacy.scrubbed_for_public = true;
  s.owner_email.clear();
  s.field_roster.reset();
  s.session.subsession_id = 0;
  s.session.session_id.clear();
  s.session.member_id = 0;
  // The car number stays because the label is computed from it: the focal actor with number 12
  // becomes "Focal Driver (#12)" and the rival with number 7 becomes "Car #7". Any other label
  // would fail the public rules.
  for (auto& [key, actor] : *s.actors) {
    actor.member_id = 0;
    actor.RawName.clear();
    actor.label = PublicLabelForActor(key, actor.car_num);
  }
  return s;
}

// The private sample is validated both as built and after Normalize, so normalizing must not turn
// a valid story into an invalid one.
TEST(StoryValidateTest, SampleStoriesPass) {
  Story priv = testing::SampleStory();
  EXPECT_TRUE(Validate(priv).has_value());
  Normalize(&priv);
  EXPECT_TRUE(Validate(priv).has_value());
  Story pub = PublicSample();
  auto ok = Validate(pub);
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
}

// One table row. The damage runs on a fresh sample, and the wanted text must equal the whole
// message, not just its beginning.
struct Rule {
  const char* name;
  std::function<void(Story&)> damage;
  std::string want;  // empty: passes
  bool public_story = false;
};

void RunRules(const std::vector<Rule>& rules) {
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.name);
    Story s = r.public_story ? PublicSample() : testing::SampleStory();
    r.damage(s);
    auto result = Validate(s);
    if (r.want.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      // A row that is wrongly accepted ends the run here, so later rows go untested until it is
      // mended; a wrong message or an unexpected refusal lets the loop go on.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), r.want);
    }
  }
}

TEST(StoryValidateTest, HeaderRules) {
  // The pointer form has to report a missing story as an ordinary error instead of reading through
  // the null.
  EXPECT_EQ(Validate(nullptr).error().message(), "story is nil");
  // The schema version and visibility are compared exactly, so a trailing blank or a capital
  // letter is enough to fail. The story id and track name fail when they hold nothing but white
  // space, and a no-break space counts as such.
  RunRules({
      {"schema with trailing blank", [](Story& s) { s.schema_version = "1.0 "; },
       R"x(unsupported schema_version "1.0 " (want "1.0"))x"},
      {"schema empty", [](Story& s) { s.schema_version = ""; }, R"x(unsupported schema_version "" (want "1.0"))x"},
      {"blank story id", [](Story& s) { s.story_id = " \t\u00a0"; }, "story_id is required"},
      {"capitalised visibility", [](Story& s) { s.visibility = "Public"; },
       R"x(invalid visibility "Public" (want "private" or "public"))x"},
      {"blank track name", [](Story& s) { s.session.track_name = "\n"; }, "session.track_name is required"},
      {"schema checked before story id", [](Story& s) {
         // Both fields are wrong here; getting the schema message shows that the schema is checked
         // first.
         s.schema_version = "2";
         s.story_id = "";
       },
       R"x(unsupported schema_version "2" (want "1.0"))x"},
  });
}

TEST(StoryValidateTest, GridRules) {
  auto set_point = [](std::size_t i, Point3 p) {
    // The inner function is stored in the table and runs after this call has returned, so it must
    // hold the index and point by value.
    return [i, p](Story& s) {
      // The sample has three points. Index 3 therefore grows the list to four, while a lower index
      // overwrites a point and leaves the size alone.
      s.track_spline.points->resize(std::max(s.track_spline.points->size(), i + 1));
      (*s.track_spline.points)[i] = p;
    };
  };
  // The bounds 5 and 10 are themselves allowed. 10.001 is refused although its message, printed
  // with two decimals, reads 10.00. On the 0.5 grid, 1e-300 counts as zero steps and passes, while
  // -0.75 is -1.5 steps and fails.
  RunRules({
      {"spacing 3 without points", [](Story& s) {
         // A spacing of 3 is outside the range but passes, because an outline with no points skips
         // the check; the next row shows that one point brings it back.
         s.track_spline.step_meters = 3;
         s.track_spline.points = std::vector<Point3>{};
       },
       ""},
      {"spacing 3 with one point", [](Story& s) {
         s.track_spline.step_meters = 3;
         s.track_spline.points = std::vector<Point3>{{0, 0, 0}};
       },
       "track_spline.step_meters 3.00 out of zero-rip range [5.0, 10.0]"},
      {"spacing 10.001", [](Story& s) { s.track_spline.step_meters = 10.001; },
       "track_spline.step_meters 10.00 out of zero-rip range [5.0, 10.0]"},
      {"spacing exactly 5", [](Story& s) { s.track_spline.step_meters = 5; }, ""},
      {"spacing exactly 10", [](Story& s) { s.track_spline.step_meters = 10; }, ""},
      {"grid 0.4 with points", [](Story& s) { s.track_spline.quantized_step_m = 0.4; },
       "track_spline.quantized_step_m 0.40 must be >= 0.5"},
      {"grid 0.4 without points skips every position", [](Story& s) {
         // Without an outline the whole grid check is skipped, so neither the 0.4 step nor the
         // frame and ghost positions at 0.3 are reported.
         s.track_spline.quantized_step_m = 0.4;
         s.track_spline.points.reset();
         (*s.moments)[0].path_window.frames->at(0).pos->at("{{SELF}}") = {0.3, 0, 0};
         (*s.corner_autopsies)[0].ghost_paths.best->at(0).point = {0.3, 0, 0};
       },
       ""},
      {"outline y off grid", set_point(3, {1, 2.3, 0}), "track_spline.points[3] axis 1 value 2.3 is not quantized to 0.50m"},
      {"outline z infinite", set_point(0, {0, 0, std::numeric_limits<double>::infinity()}),
       "track_spline.points[0] axis 2 value +Inf is not quantized to 0.50m"},
      {"outline tiny value", set_point(1, {1e-300, 0, 0}), ""},
      {"outline near grid", set_point(1, {1.0000000001, 0, 0}), ""},
      {"outline -0.75", set_point(2, {-0.75, 0, 0}), "track_spline.points[2] axis 0 value -0.75 is not quantized to 0.50m"},
      {"one metre grid", [](Story& s) {
         // The rival's y of 0.5 is off a one metre grid and its key sorts ahead of the focal one,
         // so it has to be erased for the 4.5 to be the first fault found. The typical ghost at
         // 16.5 is off the grid too, but moments are checked before corners.
         s.track_spline.quantized_step_m = 1;
         s.track_spline.points = std::vector<Point3>{{1, 2, 3}};
         (*s.moments)[0].path_window.frames->at(0).pos->erase("{{RIVAL_1}}");
         (*s.moments)[0].path_window.frames->at(0).pos->at("{{SELF}}") = {2, 3, 4.5};
       },
       "moments[0].path_window.frames[0].pos[{{SELF}}] axis 2 value 4.5 is not quantized to 1.00m"},
      {"frame position", [](Story& s) {
         // Works on a copy of the first frame, so that one stays valid and the message must name
         // index 1. The value 9.25 is 18.5 steps of 0.5.
         PathFrame f = (*s.moments)[0].path_window.frames->at(0);
         (*f.pos)["{{RIVAL_1}}"] = {9.25, 0, 0};
         s.moments->at(0).path_window.frames->push_back(f);
       },
       "moments[0].path_window.frames[1].pos[{{RIVAL_1}}] axis 0 value 9.25 is not quantized to 0.50m"},
      {"best ghost", [](Story& s) { (*s.corner_autopsies)[0].ghost_paths.best->at(0).point = {0, 1e-5, 0}; },
       "corner_autopsies[0].ghost_paths.best[0] axis 1 value 1e-05 is not quantized to 0.50m"},
      {"typical ghost after best", [](Story& s) {
         (*s.corner_autopsies)[0].ghost_paths.typical->push_back({.point = {0, 0, std::nan("")}});
       },
       "corner_autopsies[0].ghost_paths.typical[1] axis 2 value NaN is not quantized to 0.50m"},
  });
}

// The permitted error grows with the step: being 9e-5 m off passes on a 100 m step, yet 2e-6 m off
// fails on a 1 m step.
TEST(StoryValidateTest, IsQuantizedToleranceIsRelativeToTheStep) {
  EXPECT_TRUE(isQuantized(1.0000000001, 0.5));
  EXPECT_FALSE(isQuantized(1.25, 0.5));
  EXPECT_TRUE(isQuantized(-0.5, 0.5));
  EXPECT_TRUE(isQuantized(100 + 0.9e-6 * 100, 100));  // within 1e-6 of one 100 m step
  EXPECT_FALSE(isQuantized(1 + 2e-6, 1));
  // A step that is zero, negative or NaN makes the answer false, even where the division comes out
  // whole, as 1 / -0.5 = -2 does.
  EXPECT_FALSE(isQuantized(1, 0));
  EXPECT_FALSE(isQuantized(1, -0.5));
  EXPECT_FALSE(isQuantized(std::nan(""), 0.5));
  EXPECT_FALSE(isQuantized(1, std::nan("")));
}

TEST(StoryValidateTest, MomentRules) {
  RunRules({
      {"unknown kind", [](Story& s) { (*s.moments)[0].kind = "pass"; }, R"x(moments[0].kind "pass" is invalid)x"},
      {"second moment kind", [](Story& s) {
         // Copying the valid first moment leaves the kind as the only fault and moves it to index
         // 1. Kinds are case-sensitive, so the capital letter alone makes it invalid.
         Moment m = (*s.moments)[0];
         m.kind = "Overtake";
         s.moments->push_back(m);
       },
       R"x(moments[1].kind "Overtake" is invalid)x"},
      {"every kind", [](Story& s) {
         // Adds one moment per kind to the same story, so a single validation covers all eight.
         // The copies share one id, and that is accepted.
         for (const char* kind :
              {"best_lap", "purple_sector", "overtake", "battle", "incident", "mistake", "save_of_race", "strategy_pivot"}) {
           Moment m = (*s.moments)[0];
           m.kind = kind;
           s.moments->push_back(m);
         }
       },
       ""},
      {"clip wrapped with indices", [](Story& s) {
         (*s.moments)[0].clips->push_back({"tv", "http://example.com/a.mp4", 3});
       },
       R"x(moments[0].clips[1]: clip url scheme must be https or relative, got "http")x"},
  });
}

TEST(StoryValidateTest, ClipErrorIsReachableThroughTheWrapping) {
  Story s = testing::SampleStory();
  (*s.moments)[0].clips->at(0).url = "clips/a b.mp4";
  auto result = Validate(s);
  ASSERT_FALSE(result.has_value());
  // Errors form a chain: the outer one adds the position in the story, its cause is the plain clip
  // error, and the cause of that comes from the URL parser. The asserts on null come first because
  // the following lines read through these pointers.
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ("moments[0].clips[0]: " + result.error().cause()->message(), result.error().message());
  EXPECT_EQ(result.error().cause()->message().rfind(R"x(invalid clip url "clips/a b.mp4": )x", 0), 0u);
  ASSERT_NE(result.error().cause()->cause(), nullptr);  // the parser's error
  EXPECT_FALSE(result.error().cause()->cause()->message().empty());
}

// Schemes are matched without regard to case, and a single letter before a colon is taken as a
// drive. In a relative link a path segment equal to ".." is refused, also when percent-encoded,
// but "..a.mp4" is an ordinary name. The same segment after an https host is accepted.
TEST(StoryValidateClipURLTest, ClassifiesLinks) {
  struct Case {
    const char* url;
    std::string want;  // empty: accepted
  };
  // Messages quote the link in escaped form, so one backslash in the input appears as two in the
  // wanted raw string.
  const Case cases[] = {
      {"", ""},
      {"clips/lap3.mp4", ""},
      {"/media/a.mp4", ""},
      {"a.mp4?t=3#x", ""},
      {"https://cdn.example.com/a.mp4", ""},
      {"HTTPS://cdn.example.com/a.mp4", ""},
      {"https://cdn.example.com/../a.mp4", ""},
      {"https://user@cdn.example.com:8443/a.mp4", ""},
      {"clips/..a.mp4", ""},
      {" https://cdn.example.com/a.mp4", "clip url must not have leading or trailing whitespace"},
      {"clips/a.mp4\n", "clip url must not have leading or trailing whitespace"},
      {"clips/a.mp4\u00a0", "clip url must not have leading or trailing whitespace"},
      {"JaVaScRiPt:alert(1)", R"x(disallowed clip url scheme: "JaVaScRiPt:alert(1)")x"},
      {"data:text/html,x", R"x(disallowed clip url scheme: "data:text/html,x")x"},
      {"VBScript:x", R"x(disallowed clip url scheme: "VBScript:x")x"},
      {"file:///etc/passwd", R"x(disallowed clip url scheme: "file:///etc/passwd")x"},
      {"clips\\a.mp4", R"x(clip url must not contain backslashes: "clips\\a.mp4")x"},
      {"/\\evil.example/a.mp4", R"x(clip url must not contain backslashes: "/\\evil.example/a.mp4")x"},
      {"C:/clips/a.mp4", R"x(clip url must not be a local filesystem path: "C:/clips/a.mp4")x"},
      {"c:anything", R"x(clip url must not be a local filesystem path: "c:anything")x"},
      {"http://cdn.example.com/a.mp4", R"x(clip url scheme must be https or relative, got "http")x"},
      {"HTTP://cdn.example.com/a.mp4", R"x(clip url scheme must be https or relative, got "http")x"},
      {"ftp://cdn.example.com/a.mp4", R"x(clip url scheme must be https or relative, got "ftp")x"},
      {"https:///a.mp4", R"x(https clip url missing host: "https:///a.mp4")x"},
      {"https:a.mp4", R"x(https clip url missing host: "https:a.mp4")x"},
      {"//cdn.example.com/a.mp4", R"x(protocol-relative clip url not allowed: "//cdn.example.com/a.mp4")x"},
      {"///evil.example/a.mp4", R"x(protocol-relative clip url not allowed: "///evil.example/a.mp4")x"},
      {"clips/../a.mp4", R"x(clip url must not contain '..': "clips/../a.mp4")x"},
      {"%2e%2e/a.mp4", R"x(clip url must not contain '..': "%2e%2e/a.mp4")x"},
      {"/media/.%2E", R"x(clip url must not contain '..': "/media/.%2E")x"},
      {"..", R"x(clip url must not contain '..': "..")x"},
      {"a/..%2fb", R"x(clip url must not contain '..': "a/..%2fb")x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = validateClipURL(c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.want);
    }
  }
  // These fail while being parsed: a blank in the path or host, a percent sign without two hex
  // digits, and a scheme that starts with a digit. Only the start of the message is compared,
  // since the rest carries the parser's own detail.
  for (const char* bad : {"clips/a b.mp4", "%zz", "1a:b", "https://exa mple.com/x"}) {
    SCOPED_TRACE(bad);
    auto result = validateClipURL(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message().rfind("invalid clip url \"", 0), 0u) << result.error().message();
  }
}

TEST(StoryValidateTest, PublicRules) {
  auto rival2 = [](std::string num, std::string label) {
    return [num, label](Story& s) {
      // Indexing creates the actor if the key is new, with no member id or raw name, so only the
      // label and number given here can decide the result.
      Actor& a = (*s.actors)["{{RIVAL_2}}"];
      a.label = label;
      a.car_num = num;
      a.color = "#3fb950";
    };
  };
  auto actor_key = [](std::string key) {
    // The label matches the number, so the malformed key is the only fault in the added actor.
    return [key](Story& s) {
      (*s.actors)[key].label = "Car #1";
      (*s.actors)[key].car_num = "1";
    };
  };
  // Dropping an id means it must be zero: -1 is refused as well. A roster that is present but
  // empty passes. Labels are compared as exact text, so number "#7" allows "Car #7" and not "Car
  // #07".
  RunRules({
      {"not scrubbed", [](Story& s) { s.privacy.scrubbed_for_public = false; },
       "public story must have privacy.scrubbed_for_public=true", true},
      {"subsession", [](Story& s) { s.session.subsession_id = 1; }, "public story must drop session.subsession_id", true},
      {"session id", [](Story& s) { s.session.session_id = "x"; }, "public story must drop session.session_id", true},
      {"session member", [](Story& s) { s.session.member_id = -1; }, "public story must drop session.member_id", true},
      {"owner email", [](Story& s) { s.owner_email = "a@b.co"; }, "public story must drop owner_email", true},
      {"roster", [](Story& s) { s.field_roster = std::vector<RosterEntry>{{}}; }, "public story must drop field_roster",
       true},
      {"empty roster present", [](Story& s) { s.field_roster = std::vector<RosterEntry>{}; }, "", true},
      {"no actors", [](Story& s) { s.actors.reset(); }, "", true},
      {"rival 0", actor_key("{{RIVAL_0}}"), R"x(public story actor key "{{RIVAL_0}}" is not a valid identity token)x", true},
      {"rival 01", actor_key("{{RIVAL_01}}"), R"x(public story actor key "{{RIVAL_01}}" is not a valid identity token)x",
       true},
      {"lower-case self", actor_key("{{self}}"), R"x(public story actor key "{{self}}" is not a valid identity token)x", true},
      {"trailing blank", actor_key("{{RIVAL_1}} "), R"x(public story actor key "{{RIVAL_1}} " is not a valid identity token)x",
       true},
      {"trailing newline", actor_key("{{RIVAL_3}}\n"),
       R"x(public story actor key "{{RIVAL_3}}\n" is not a valid identity token)x", true},
      {"member id", [](Story& s) { s.actors->at("{{RIVAL_1}}").member_id = 5; },
       R"x(public story actor "{{RIVAL_1}}" must not contain member_id)x", true},
      {"raw name", [](Story& s) { s.actors->at("{{SELF}}").RawName = "Jo"; },
       R"x(public story actor "{{SELF}}" must not contain raw name)x", true},
      {"label #7", rival2("#7", "Car #7"), "", true},
      {"label #07", rival2("#7", "Car #07"), R"x(public story actor "{{RIVAL_2}}" label "Car #07" must strictly match "Car #7")x",
       true},
      {"private actor labels are free", [](Story& s) {
         (*s.actors)["whatever"].label = "Anything";
         (*s.actors)["whatever"].member_id = 9;
       },
       ""},
  });
}

TEST(StoryPublicLabelTest, Forms) {
  struct Case {
    const char* token;
    const char* num;
    const char* want;
  };
  // White space around the number is trimmed and one leading # is dropped: "  #12 " gives 12,
  // "##5" keeps its second #, and " # " leaves nothing, which selects the form without a number.
  // The ideographic space counts as white space. A key that is no token still gets the plain car
  // form.
  const Case cases[] = {
      {"{{SELF}}", "  #12 ", "Focal Driver (#12)"}, {"{{SELF}}", "", "Focal Driver"},
      {"{{SELF}}", " # ", "Focal Driver"},          {"{{RIVAL_1}}", "", "Rival Car"},
      {"{{RIVAL_2}}", "##5", "Car ##5"},             {"{{RIVAL_3}}", "\t7\u3000", "Car #7"},
      {"not-a-token", "4", "Car #4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token) + "/" + c.num);
    EXPECT_EQ(PublicLabelForActor(c.token, c.num), c.want);
  }
}

TEST(StoryIdentityTokenTest, WholeTextCaseSensitive) {
  // A rival number starts with 1 to 9 and may have more digits, so 10 fits while 0 and 01 don't,
  // and each rival has just one spelling.
  for (const char* ok : {"{{SELF}}", "{{RIVAL_1}}", "{{RIVAL_10}}", "{{RIVAL_999999}}"}) {
    EXPECT_TRUE(IsIdentityToken(ok)) << ok;
  }
  // The token must be the entire text. The trailing newline case matters because some pattern
  // matchers let an end anchor match just before a final newline.
  for (const char* bad : {"", "{{self}}", "{{RIVAL_0}}", "{{RIVAL_01}}", "{{RIVAL_1}} ", " {{SELF}}", "{{SELF}}\n",
                          "{{RIVAL_}}", "{{RIVAL_1a}}", "{SELF}", "x{{SELF}}"}) {
    EXPECT_FALSE(IsIdentityToken(bad)) << bad;
  }
}

}  // namespace
}  // namespace lapwright::story
