/*
 * Pins how a story is normalized, cloned, written as JSON and read back. The tests share no state:
 * each builds its own story or JSON text. Where many fields matter at once, they compare
 * marshalled text through one helper, and they check directly what that text can't show, such as
 * an absent roster or an actor's raw name. Non-finite numbers can't be marshalled, so a story
 * holding NaN has to lose it before such a comparison.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "story/sample_story.h"
#include "story/story.h"

namespace lapwright::story {
namespace {

// A failed marshal marks the test as failed but still returns empty text, so two stories that both
// fail would compare equal; the recorded failure is what reveals it.
std::string Compact(const Story& s) {
  auto json = MarshalStory(s, JsonForm::kPage);
  EXPECT_TRUE(json.has_value()) << json.error().message();
  return json.value_or("");
}

TEST(StoryNormalizeTest, EmptyStoryGetsDefaultsAndEmptyListsInFileForm) {
  Story s;
  Normalize(&s);
  auto json = MarshalStory(s, JsonForm::kFile);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({
  "schema_version": "1.0",
  "story_id": "",
  "visibility": "private",
  "public_slug": null,
  "privacy": {
    "tokenized_narratives": false,
    "video_ui_hidden": false,
    "scrubbed_for_public": false
  },
  "session": {
    "track_name": "",
    "car_name": "",
    "laps": 0,
    "start_pos": 0,
    "finish_pos": 0,
    "archetype": "",
    "has_pedal_channels": false
  },
  "track_spline": {
    "step_meters": 8,
    "quantized_step_m": 0.5,
    "points": [],
    "sectors": []
  },
  "actors": {},
  "tension": [],
  "moments": [],
  "corner_autopsies": []
})");
  // The roster is the one list that stays absent; the others came out above as empty lists or an
  // empty map.
  EXPECT_FALSE(s.field_roster.has_value());
  Normalize(nullptr);  // a missing story is left alone
}

// Fractions are forced into 0 to 1 and NaN becomes 0, but a step of -3 stays as it is: the
// defaults don't replace values that are merely out of range.
TEST(StoryNormalizeTest, KeepsNonZeroGridSettingsAndClampsFractions) {
  Story s;
  s.track_spline.step_meters = -3;
  s.track_spline.quantized_step_m = 0.25;
  s.track_spline.sectors = std::vector<SectorMarker>{{"S1", -0.5}, {"S2", 2}};
  s.tension = std::vector<TensionPoint>{{.dist_pct = 1.5, .tension = std::nan("")}, {.tension = 0.5}};
  Moment high, low, nan;
  high.id = "a";
  high.dist_pct = 1.7;
  // Normalize also sorts moments by time, so the times 1 and 2 given to the later two keep the
  // order in which the checks below index them.
  low.id = "b";
  low.dist_pct = -0.2;
  low.session_time_s = 1;
  nan.id = "c";
  nan.dist_pct = std::nan("");
  nan.session_time_s = 2;
  s.moments = std::vector<Moment>{high, low, nan};
  CornerAutopsy c;
  c.start_dist_pct = -1;
  c.end_dist_pct = 1.0000001;
  s.corner_autopsies = std::vector<CornerAutopsy>{c};

  Normalize(&s);
  EXPECT_EQ(s.track_spline.step_meters, -3);
  EXPECT_EQ(s.track_spline.quantized_step_m, 0.25);
  EXPECT_EQ((*s.track_spline.sectors)[0].dist_pct, 0);
  EXPECT_EQ((*s.track_spline.sectors)[1].dist_pct, 1);
  EXPECT_EQ((*s.tension)[0].tension, 0);
  EXPECT_EQ((*s.tension)[0].dist_pct, 1);
  EXPECT_EQ((*s.tension)[1].tension, 0.5);
  EXPECT_EQ((*s.moments)[0].dist_pct, 1);
  EXPECT_EQ((*s.moments)[1].dist_pct, 0);
  EXPECT_EQ((*s.moments)[2].dist_pct, 0);
  EXPECT_EQ((*s.corner_autopsies)[0].start_dist_pct, 0);
  EXPECT_EQ((*s.corner_autopsies)[0].end_dist_pct, 1);
  // Lists nested inside moments and corners turn from absent to empty as well, so readers of a
  // normalized story can use them without a presence check.
  for (const Moment& m : *s.moments) {
    EXPECT_TRUE(m.clips && m.path_window.cars && m.path_window.frames);
  }
  EXPECT_TRUE((*s.corner_autopsies)[0].ghost_paths.best && (*s.corner_autopsies)[0].ghost_paths.typical);
}

TEST(StoryNormalizeTest, OrdersMomentsByTimeThenIdAndCornersByLossThenNameIdempotently) {
  Story s;
  auto moment = [](std::string id, double t) {
    Moment m;
    m.id = std::move(id);
    m.session_time_s = t;
    return m;
  };
  // Expected order by time is 5, 10, 10, 50, 60 and then NaN, which goes last. The two moments at
  // 10 s are given in reverse, so only the id tie-break puts mom_01 ahead of mom_02.
  s.moments = std::vector<Moment>{moment("mom_03", 50), moment("mom_02", 10), moment("mom_01", 10),
                                  moment("mom_00", std::nan("")), moment("mom_04", 5)};
  auto corner = [](std::string name, double loss) {
    CornerAutopsy c;
    c.corner = std::move(name);
    c.total_loss_s = loss;
    return c;
  };
  // The largest loss comes first. The two corners that lose 1 s are ordered by name as text, so
  // "Turn 10" precedes "Turn 2" because the character 1 sorts before 2.
  s.corner_autopsies = std::vector<CornerAutopsy>{corner("Turn 2", 1), corner("Turn 10", 1), corner("Turn 5", 3),
                                                  corner("Turn 1", 0.5)};
  PathFrame nopos;
  Moment with_frame = moment("mom_05", 60);
  with_frame.path_window.frames = std::vector<PathFrame>{nopos};
  s.moments->push_back(with_frame);

  Normalize(&s);
  std::vector<std::string> ids, corners;
  for (const Moment& m : *s.moments) ids.push_back(m.id);
  for (const CornerAutopsy& c : *s.corner_autopsies) corners.push_back(c.corner);
  EXPECT_EQ(ids, (std::vector<std::string>{"mom_04", "mom_01", "mom_02", "mom_03", "mom_05", "mom_00"}));
  EXPECT_EQ(corners, (std::vector<std::string>{"Turn 5", "Turn 10", "Turn 2", "Turn 1"}));
  // Index 4 is mom_05, at 60 s; its frame started without a position map and must have one now.
  EXPECT_TRUE((*s.moments)[4].path_window.frames->at(0).pos.has_value());

  // A second run must change nothing. Sorting put the NaN moment at the end of both lists, which
  // is why removing the last element is enough to make them marshallable.
  Story again = s;
  Normalize(&again);
  s.moments->pop_back();  // NaN time cannot be written
  again.moments->pop_back();
  EXPECT_EQ(Compact(again), Compact(s));
}

// Severity 42, the negative yaw rate and the odd slug must come through as they are. Comparing
// text works only because the sample is already sorted and has its lists present; an absent list
// would change from null to [].
TEST(StoryNormalizeTest, LeavesUntouchedFieldsAlone) {
  Story s = testing::SampleStory();
  s.field_roster.reset();
  (*s.moments)[0].severity = 42;
  (*s.moments)[0].telemetry.yaw_rate_rad_s = -7;
  s.public_slug = "Not A Slug";
  Story before = s;
  Normalize(&s);
  EXPECT_EQ(Compact(s), Compact(before));
  // An empty roster is left out of the JSON just like an absent one, so the text comparison can't
  // tell them apart.
  EXPECT_FALSE(s.field_roster.has_value());
}

TEST(StoryCloneTest, KeepsAbsentListsAbsentAndSharesNothing) {
  Story src = testing::SampleStory();
  src.tension.reset();
  (*src.moments)[0].path_window.cars.reset();
  (*src.corner_autopsies)[0].ghost_paths.typical = std::vector<GhostSample>{};
  Story copy = Clone(src);
  EXPECT_FALSE(copy.tension.has_value());
  EXPECT_FALSE((*copy.moments)[0].path_window.cars.has_value());
  ASSERT_TRUE((*copy.corner_autopsies)[0].ghost_paths.typical.has_value());
  EXPECT_TRUE((*copy.corner_autopsies)[0].ghost_paths.typical->empty());
  // The actor's raw name is not written to JSON, so the text comparison below would miss its loss.
  EXPECT_EQ(copy.actors->at("{{SELF}}").RawName, "Jo Driver");
  std::string before = Compact(src);
  EXPECT_EQ(Compact(copy), before);
  EXPECT_NE(Compact(copy).find(R"("tension":null)"), std::string::npos);

  *(*copy.moments)[0].telemetry.brake_pct = 55;
  (*copy.moments)[0].path_window.frames->at(0).pos->at("{{SELF}}")[0] = 100;
  *(*copy.moments)[0].path_window.frames->at(0).brake_pct = 1;
  copy.public_slug = "changed";
  copy.actors->at("{{SELF}}").label = "changed";
  copy.field_roster->clear();
  // The edits above reach into nested optionals, maps and lists of the copy. If any of that
  // storage were shared, the source would now give different text.
  EXPECT_EQ(Compact(src), before);
}

TEST(StoryMarshalStoryTest, OptionalAndOmittedMembers) {
  Story s = testing::SampleStory();
  s.owner_email.clear();
  // An empty roster is dropped like an absent one. Emptying it also keeps its driver names out of
  // the raw-name searches below.
  s.field_roster = std::vector<RosterEntry>{};
  s.session.subsession_id = 0;
  s.session.session_id.clear();
  s.session.member_id = 0;
  (*s.moments)[0].title = "<b> & co";
  (*s.moments)[0].telemetry.throttle_pct.reset();
  std::string json = Compact(s);
  EXPECT_NE(json.find(R"("public_slug":null)"), std::string::npos);
  EXPECT_EQ(json.find("owner_email"), std::string::npos);
  EXPECT_EQ(json.find("field_roster"), std::string::npos);
  EXPECT_EQ(json.find("subsession_id"), std::string::npos);
  // This text is also the tail of the subsession key, so the check holds only because that id is
  // zero and left out too.
  EXPECT_EQ(json.find("session_id\""), std::string::npos);
  EXPECT_EQ(json.find("Jo Driver\""), std::string::npos);  // raw name only inside a label
  EXPECT_EQ(json.find("Kim Rival\""), std::string::npos);
  EXPECT_NE(json.find(R"("title":"\u003cb\u003e \u0026 co")"), std::string::npos);
  // Brake is a present 0 and stays; throttle was reset and vanishes without a null.
  EXPECT_NE(json.find(R"("telemetry":{"speed_kph":201.6,"brake_pct":0,"gap_s":0.12,"position_before":5,"position_after":4})"),
            std::string::npos);
  EXPECT_NE(json.find(R"("pos":{"{{RIVAL_1}}":[9,0.5,-1],"{{SELF}}":[8,0.5,-1.5]},"brake_pct":12.5,"speed_kph":199})"),
            std::string::npos);
  EXPECT_NE(json.find(R"x("{{RIVAL_1}}":{"label":"Kim Rival (#7)","car_num":"7","color":"#f78166","member_id":555001})x"),
            std::string::npos);

  // With neutral labels the names must be gone altogether, which shows that the labels were the
  // only place they came from.
  s.actors->at("{{SELF}}").label = "Focal Driver";
  s.actors->at("{{RIVAL_1}}").label = "Car #7";
  json = Compact(s);
  EXPECT_EQ(json.find("Jo Driver"), std::string::npos);
  EXPECT_EQ(json.find("Kim Rival"), std::string::npos);
  EXPECT_EQ(json.back(), '}');
}

TEST(StoryMarshalStoryTest, RefusesNonFiniteNumbers) {
  Story s = testing::SampleStory();
  (*s.moments)[0].severity = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(MarshalStory(s, JsonForm::kFile).has_value());
}

// The numbers are chosen to expose lost digits or range: 0.1 + 0.2 needs 17 significant digits,
// 5e-324 is the smallest positive double and 1.7976931348623157e308 the largest finite one.
TEST(StoryUnmarshalStoryTest, RoundTripsExactly) {
  Story s = testing::SampleStory();
  (*s.moments)[0].severity = 0.1 + 0.2;
  (*s.moments)[0].telemetry.delta_s = 5e-324;
  (*s.moments)[0].telemetry.min_gap_m = 1.7976931348623157e308;
  (*s.moments)[0].telemetry.yaw_rate_rad_s = -1e-7;
  (*s.tension)[0].delta_s = 2.2250738585072014e-308;
  s.session.laps = 0;
  // This value has no positive counterpart in the type, so reading the digits first and negating
  // afterwards in 64 bits would overflow.
  s.session.subsession_id = std::numeric_limits<std::int64_t>::min();
  s.public_slug = "slug";
  for (JsonForm form : {JsonForm::kFile, JsonForm::kPage}) {
    auto text = MarshalStory(s, form);
    ASSERT_TRUE(text.has_value());
    auto back = UnmarshalStory(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*MarshalStory(*back, form), *text);
    EXPECT_EQ((*back->moments)[0].severity, 0.1 + 0.2);
    EXPECT_FALSE((*back->moments)[0].telemetry.steering_deg.has_value());
    EXPECT_EQ(*(*back->moments)[0].telemetry.brake_pct, 0);
  }
}

TEST(StoryUnmarshalStoryTest, MatchesKeysIgnoringCaseAndSkipsUnknownKeys) {
  auto s = UnmarshalStory(R"({"Schema_Version":"1.0","STORY_ID":"x","extra":{"deep":[1,2,{"a":null}]},
      "public_slug":null,"tension":null,"session":{"Laps":3,"track_name":null},
      "moments":[{"ID":"m","telemetry":{"brake_pct":null,"Throttle_Pct":0}}],"actors":{"{{SELF}}":{"Label":"L"}}})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->schema_version, "1.0");
  EXPECT_EQ(s->story_id, "x");
  EXPECT_EQ(s->session.laps, 3);
  EXPECT_FALSE(s->public_slug.has_value());
  EXPECT_FALSE(s->tension.has_value());
  EXPECT_FALSE(s->field_roster.has_value());
  ASSERT_EQ(s->moments->size(), 1u);
  EXPECT_EQ((*s->moments)[0].id, "m");
  EXPECT_FALSE((*s->moments)[0].telemetry.brake_pct.has_value());
  // An empty optional never equals a value, so this passes only if the zero was read as present.
  EXPECT_EQ((*s->moments)[0].telemetry.throttle_pct, 0.0);
  EXPECT_EQ(s->actors->at("{{SELF}}").label, "L");
}

TEST(StoryUnmarshalStoryTest, NestingLimit) {
  // The story's own deepest path needs eight levels; 128 are allowed.
  auto nested = [](int arrays) { return R"({"extra":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}"; };
  // The outer object counts as one level, so 127 arrays make exactly 128 and 128 arrays make 129.
  EXPECT_TRUE(UnmarshalStory(nested(127)).has_value());
  EXPECT_FALSE(UnmarshalStory(nested(128)).has_value());
}

TEST(StoryUnmarshalStoryTest, RefusesBadInputWithAClearError) {
  struct Case {
    const char* name;
    std::string json;
    const char* want;
  };
  // Where only the prefix is wanted, the rest of the message is left open. The huge integer is
  // 2^64 - 1, which doesn't fit a signed 64-bit field and is reported like a fraction; 1e400 is
  // beyond the largest double.
  const Case cases[] = {
      {"empty", "", "story json: "},
      {"not an object", "[1]", "story json: (root): want an object"},
      {"trailing data", R"({} {})", "story json: "},
      {"string for integer", R"({"session":{"laps":"3"}})", "story json: session.laps: want an integer"},
      {"fraction for integer", R"({"session":{"laps":3.5}})", "story json: session.laps: want an integer"},
      {"huge integer", R"({"session":{"laps":18446744073709551615}})", "story json: session.laps: want an integer"},
      {"number for string", R"({"moments":[{"id":1}]})", "story json: moments[0].id: want a string"},
      {"short point", R"({"track_spline":{"points":[[1,2]]}})",
       "story json: track_spline.points[0]: want an [x, y, z] array"},
      {"bad frame pos", R"({"moments":[{"path_window":{"frames":[{"pos":{"{{SELF}}":[1,"a",3]}}]}}]})",
       "story json: moments[0].path_window.frames[0].pos[{{SELF}}][1]: want a number"},
      {"overflowing real", R"({"moments":[{"severity":1e400}]})", "story json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = UnmarshalStory(c.json);
    ASSERT_FALSE(s.has_value());
    // Finding the text at position 0 makes this a prefix test, so the path to the faulty value
    // must match but further detail may follow.
    EXPECT_EQ(s.error().message().rfind(c.want, 0), 0u) << s.error().message();
  }
}

}  // namespace
}  // namespace lapwright::story
