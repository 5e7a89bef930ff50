/*
 * Follows a story through the summarizer: BuildTokenizedPayload turns it into a fixed prompt and a
 * context document and refuses texts that hold an identity, a Runner carries both to the model,
 * and SummarizeStory parses the reply, fenced or not, and merges its texts into the story.
 * SampleStory gives fresh stories with raw names and IDs in fields that must not be sent, and
 * tests damage them to provoke a refusal. FakeRunner takes the place of the tool, so no process is
 * started. A failed call must leave the story as it was.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "jobsrun/jobsrun.h"

namespace lapwright::jobsrun {
namespace {

// A private story as the analysis leaves it: tokens in every text, raw names
// and IDs only in the fields that never leave the machine.
story::Story SampleStory() {
  story::Story s;
  s.schema_version = "1.0";
  s.story_id = "rst_test";
  s.visibility = "private";
  s.owner_email = "owner@example.com";
  s.session.track_name = "Watkins Glen";
  s.session.car_name = "GT3 <Evo> & Co";
  s.session.laps = 22;
  s.session.start_pos = 9;
  s.session.finish_pos = 4;
  s.session.archetype = "comeback";
  s.session.has_pedal_channels = true;
  s.session.subsession_id = 987654;
  s.session.session_id = "sess-abc";
  s.session.member_id = 4242;

  story::Actor self;
  self.label = "Jo Driver (#7)";
  self.car_num = "7";
  self.car_class = "GT3";
  self.color = "#58a6ff";
  self.member_id = 4242;
  self.RawName = "Jo Driver";
  // The rival has no car class, which shows that an empty one leaves its key out of the document.
  story::Actor rival;
  rival.label = "Max Power (#12)";
  rival.car_num = "12";
  rival.color = "#f78166";
  rival.member_id = 5151;
  rival.RawName = "Max Power";
  // std::map sorts by key, so {{RIVAL_1}} comes before {{SELF}}. That makes the rival actors[0] in
  // the document and in the error messages.
  s.actors = std::map<std::string, story::Actor>{{"{{SELF}}", self}, {"{{RIVAL_1}}", rival}};

  story::Moment m;
  m.id = "mom_01";
  m.kind = "overtake";
  m.lap = 3;
  m.session_time_s = 301.25;
  m.dist_pct = 0.5;
  m.severity = 0.9;
  m.title = "{{SELF}} passes {{RIVAL_1}}";
  m.telemetry.speed_kph = 201.5;
  // A measured zero must survive: it is written as "brake_pct": 0, whereas m2 leaves the field
  // unset and the key is absent there.
  m.telemetry.brake_pct = 0.0;
  m.telemetry.gap_s = 0.25;
  m.telemetry.position_before = 5;
  m.telemetry.position_after = 4;
  m.ai_breakdown = "Late on the brakes into turn 1.";
  story::Moment m2;
  m2.id = "mom_02";
  m2.kind = "incident";
  m2.lap = 9;
  m2.title = "Contact";
  m2.telemetry.incident_delta = 4;
  m2.ai_breakdown = "old text";
  s.moments = std::vector<story::Moment>{m, m2};

  story::CornerAutopsy c;
  c.corner = "T1";
  c.total_loss_s = 1.5;
  c.avg_loss_per_lap_s = 0.125;
  c.lap_count = 12;
  c.brake_point_delta_m = -3.5;
  c.throttle_pickup_delta_s = 0.2;
  // Not sent, unlike a moment's ai_breakdown; the reply can only replace it.
  c.ai_coaching = "coach";
  s.corner_autopsies = std::vector<story::CornerAutopsy>{c};

  // This driver is no actor, so the name and member ID are known from the roster alone.
  story::RosterEntry r;
  r.car_idx = 4;
  r.car_num = "33";
  r.driver_name = "Ann Lee";
  r.member_id = 777;
  s.field_roster = std::vector<story::RosterEntry>{r};
  return s;
}

// Spelled out here instead of being taken from the tested code, so a change of the wording has to
// be made in both places. The keys moments and corners are the ones SummarizeStory looks for in
// the reply.
const char kPrompt[] =
    "You are an expert motorsport race engineer.\n"
    "Read context.json and write concise, vivid, technically grounded summaries.\n"
    "STRICT PRIVACY RULE: Refer to drivers ONLY by their exact placeholder tokens ({{SELF}}, {{RIVAL_1}}, etc.).\n"
    "Return STRICT JSON matching: {\"moments\": {\"mom_01\": \"...\"}, \"corners\": {\"<corner name>\": \"...\"}} "
    "with no HTML or markdown.";

// Comparing the whole text also pins the key order, the indent, the number format and the keys
// that must be missing.
TEST(TokenizedPayload, PromptAndContextDocument) {
  const story::Story s = SampleStory();
  // Without an identity map the story's own names and IDs are still checked; the leak case at the
  // end of these tests relies on that.
  auto p = BuildTokenizedPayload(&s, nullptr);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Prompt, kPrompt);
  // Tokens, car numbers and classes only: no label, colour, member ID, name,
  // e-mail, session ID or roster.
  EXPECT_EQ(p->ContextJSON, R"({
  "track_name": "Watkins Glen",
  "car_name": "GT3 \u003cEvo\u003e \u0026 Co",
  "laps": 22,
  "start_pos": 9,
  "finish_pos": 4,
  "archetype": "comeback",
  "has_pedal_channels": true,
  "actors": [
    {
      "token": "{{RIVAL_1}}",
      "car_num": "12"
    },
    {
      "token": "{{SELF}}",
      "car_num": "7",
      "car_class": "GT3"
    }
  ],
  "moments": [
    {
      "id": "mom_01",
      "kind": "overtake",
      "lap": 3,
      "session_time_s": 301.25,
      "dist_pct": 0.5,
      "title": "{{SELF}} passes {{RIVAL_1}}",
      "telemetry": {
        "speed_kph": 201.5,
        "brake_pct": 0,
        "gap_s": 0.25,
        "position_before": 5,
        "position_after": 4
      },
      "draft_summary": "Late on the brakes into turn 1."
    },
    {
      "id": "mom_02",
      "kind": "incident",
      "lap": 9,
      "session_time_s": 0,
      "dist_pct": 0,
      "title": "Contact",
      "telemetry": {
        "speed_kph": 0,
        "incident_delta": 4
      },
      "draft_summary": "old text"
    }
  ],
  "corners": [
    {
      "corner": "T1",
      "total_loss_s": 1.5,
      "avg_loss_per_lap_s": 0.125,
      "lap_count": 12,
      "brake_point_delta_m": -3.5,
      "throttle_pickup_delta_s": 0.2
    }
  ]
})");
}

TEST(TokenizedPayload, EmptyStoryStillSendsEveryList) {
  story::Story s;  // lists absent, as in a story of a session without a race
  auto p = BuildTokenizedPayload(&s, nullptr);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // Lists the story lacks are written as [], neither null nor left out, so the reader finds the
  // same three keys as in a full story.
  EXPECT_NE(p->ContextJSON.find("\"actors\": []"), std::string::npos) << p->ContextJSON;
  EXPECT_NE(p->ContextJSON.find("\"moments\": []"), std::string::npos);
  EXPECT_NE(p->ContextJSON.find("\"corners\": []"), std::string::npos);
  EXPECT_EQ(p->ContextJSON.find("null"), std::string::npos);
}

TEST(TokenizedPayload, Failures) {
  // The refusal names the context field and whose identity it holds, never
  // the value, and says what to change.
  const std::string leak = "refusing to submit LLM prompt containing PII in context.json (forbidden_value): ";
  struct Row {
    const char* name;
    // Edits a fresh story and an empty identity map before the call. A row's lambda captures
    // nothing, as the conversion to a plain function pointer requires.
    void (*damage)(story::Story&, story::IdentityMap&);
    std::string want;  // a prefix of the message; empty: no failure
  };
  // The path in a message is that of the context document, not of the story's field: ai_breakdown
  // shows up as draft_summary. Name matching ignores case and works on whole words, so "jo driver"
  // is caught and "Maximal Powerful" is not. It reads the texts before JSON escaping; afterwards a
  // quote or an ampersand in a name would no longer look the same. An e-mail address is a kind of
  // its own, and a text with both kinds lists both, separated by a comma.
  const Row rows[] = {
      {"rival name in a title", [](story::Story& s, story::IdentityMap&) { (*s.moments)[1].title = "Max Power spins"; },
       leak + "moments[1].title holds the name of the driver of car #12 ({{RIVAL_1}}) (not shown here); "},
      {"focal name in another case in a draft",
       [](story::Story& s, story::IdentityMap&) { (*s.moments)[0].ai_breakdown = "jo driver dives"; },
       leak + "moments[0].draft_summary holds the name of the focal driver (car #7) (not shown here); change the "
              "moment's narrative"},
      {"roster name in a corner name",
       [](story::Story& s, story::IdentityMap&) { (*s.corner_autopsies)[0].corner = "Ann Lee's corner"; },
       leak + "corners[0].corner holds the name of the driver of car #33"},
      {"identity map name only",
       [](story::Story& s, story::IdentityMap& ids) {
         // The name is known only from the map, which gives no car, so the message falls back to
         // "a driver of the session".
         ids.RawNames = {"Zed Quinn"};
         s.session.archetype = "zed quinn show";
       },
       leak + "archetype holds the name of a driver of the session"},
      {"identity map member ID only",
       [](story::Story& s, story::IdentityMap& ids) {
         // {{RIVAL_2}} is no actor of the story, so the message can give the token but no car
         // number.
         ids.MemberID[31337] = "{{RIVAL_2}}";
         s.session.track_name = "Track 31337";
       },
       leak + "track_name holds the member ID of the driver of {{RIVAL_2}} (not shown here); it is the telemetry's own"},
      {"actor member ID", [](story::Story& s, story::IdentityMap&) { (*s.moments)[0].title = "car 5151 again"; },
       leak + "moments[0].title holds the member ID of the driver of car #12 ({{RIVAL_1}})"},
      {"subsession ID", [](story::Story& s, story::IdentityMap&) { (*s.moments)[0].title = "race 987654"; },
       leak + "moments[0].title holds the subsession ID"},
      {"session ID", [](story::Story& s, story::IdentityMap&) { s.session.car_name = "sess-abc car"; },
       leak + "car_name holds the session ID"},
      {"car number equal to a member ID",
       [](story::Story& s, story::IdentityMap&) { (*s.actors)["{{RIVAL_1}}"].car_num = "777"; },
       leak + "actors[0].car_num holds the member ID of the driver of car #"},
      {"name with quotes, read as written rather than escaped",
       [](story::Story& s, story::IdentityMap&) {
         (*s.actors)["{{RIVAL_1}}"].RawName = "Max \"Mad\" Power";
         (*s.moments)[1].title = "Max \"Mad\" Power spins";
       },
       leak + "moments[1].title holds the name of the driver of car #12"},
      {"name with an ampersand", [](story::Story& s, story::IdentityMap&) {
         (*s.field_roster)[0].driver_name = "Ann & Lee";
         (*s.corner_autopsies)[0].corner = "ann & lee's corner";
       },
       leak + "corners[0].corner holds the name of the driver of car #33"},
      {"surname alone", [](story::Story& s, story::IdentityMap&) { (*s.moments)[1].title = "POWER again"; },
       leak + "moments[1].title holds a part of the name of the driver of car #12"},
      {"two-letter name", [](story::Story& s, story::IdentityMap& ids) {
         // Two letters are enough for a name to count: Jo is caught here, while X alone passes in
         // a later row.
         ids.RawNames = {"Jo", "X"};
         (*s.moments)[0].title = "Jo and X";
       },
       leak + "moments[0].title holds the name of a driver of the session"},
      {"e-mail address", [](story::Story& s, story::IdentityMap&) { (*s.moments)[0].title = "mail a.b@c.org"; },
       "refusing to submit LLM prompt containing PII in context.json (email_address): moments[0].title holds an "
       "e-mail address"},
      {"e-mail with non-ASCII parts", [](story::Story& s, story::IdentityMap&) {
         (*s.moments)[0].title = "schreib jürgen@müller.de";
       },
       "refusing to submit LLM prompt containing PII in context.json (email_address): "},
      {"e-mail and name",
       [](story::Story& s, story::IdentityMap&) { (*s.moments)[0].title = "Max Power <max@c.org>"; },
       "refusing to submit LLM prompt containing PII in context.json (email_address,forbidden_value): "},
      {"withheld identity of the story", [](story::Story& s, story::IdentityMap&) {
         // Identities may also come with the story itself; the entry brings the wording that the
         // message uses for the person.
         s.Withheld.push_back({"Pace Person", story::IdentityKind::kDriverName, "the pace car's driver", true});
         (*s.moments)[0].ai_breakdown = "pace person waves";
       },
       leak + "moments[0].draft_summary holds the name of the pace car's driver"},
      // The prompt is the program's own text, and so are texts the analysis
      // composed: a driver named like their words is no leak.
      {"driver named after a prompt word",
       [](story::Story& s, story::IdentityMap&) { (*s.actors)["{{RIVAL_1}}"].RawName = "Strict"; }, ""},
      {"roster driver named after prompt words",
       [](story::Story& s, story::IdentityMap&) { (*s.field_roster)[0].driver_name = "Race Engineer"; }, ""},
      {"driver named like a word of a composed title", [](story::Story& s, story::IdentityMap&) {
         (*s.field_roster)[0].driver_name = "Contact";
         // Marks the title as text the program composed, so its word Contact is not taken for the
         // driver. The next row does the same without this step and is refused.
         s.Own.Add((*s.moments)[1].title);
       },
       ""},
      {"the same word in a title written elsewhere", [](story::Story& s, story::IdentityMap&) {
         (*s.field_roster)[0].driver_name = "Contact";
       },
       leak + "moments[1].title holds the name of the driver of car #33"},
      {"one-letter names never count", [](story::Story& s, story::IdentityMap& ids) {
         // A single letter would match too much ordinary text, so it is not checked even where it
         // stands as a word.
         ids.RawNames = {"X"};
         (*s.moments)[0].title = "X marks it";
       },
       ""},
      {"name inside a longer word does not count",
       [](story::Story& s, story::IdentityMap&) { (*s.moments)[0].title = "Maximal Powerful launch"; }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    story::Story s = SampleStory();
    story::IdentityMap ids;
    row.damage(s, ids);
    auto p = BuildTokenizedPayload(&s, &ids);
    if (row.want.empty()) {
      EXPECT_TRUE(p.has_value()) << p.error().message();
      continue;
    }
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().message().starts_with(row.want)) << p.error().message();
    // The kind lets a caller tell a refusal from other failures without reading the text.
    EXPECT_TRUE(p.error().Is(ErrPromptContainsPII));
  }

  auto nil = BuildTokenizedPayload(nullptr, nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().message(), "story is nil");

  // JSON has no form for NaN, so marshalling reports an error instead of producing a broken
  // document.
  story::Story nan = SampleStory();
  (*nan.moments)[0].telemetry.gap_s = std::numeric_limits<double>::quiet_NaN();
  auto bad = BuildTokenizedPayload(&nan, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("marshal tokenized context: ")) << bad.error().message();
}

TEST(StripMarkdownFence, Cases) {
  struct Row {
    const char* name;
    std::string in, want;
  };
  // The opening fence is dropped up to its line feed, and the closing one only when the text began
  // with a fence. So "```json\n{}\n```" gives "{}", but on one line there is no line feed to end
  // the opening: it stays, the closing one goes, and a later JSON parse fails.
  const Row rows[] = {
      {"plain object with blanks", "  {\"a\":1}\n", "{\"a\":1}"},
      {"fence naming a language", "```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"bare fence with blanks around", "\n ```\n{\"a\":1}\n```  \n", "{\"a\":1}"},
      {"fence on one line keeps its opening", "```{\"a\":1}```", "```{\"a\":1}"},
      {"fence without a closing one", "```\n{\"a\":1}", "{\"a\":1}"},
      {"closing fence alone is kept", "{\"a\":1}\n```", "{\"a\":1}\n```"},
      {"unicode blanks around", "\u00a0\u3000{}\u2029", "{}"},
      {"empty", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(internal::stripMarkdownFence(r.in), r.want);
  }
}

// A runner that records what it was given and answers as told.
class FakeRunner final : public Runner {
 public:
  base::Result<SubmitResult> RunPrompt(const base::Context&, const SubmitRequest& req) override {
    ++calls;
    last = req;
    if (fail) return base::Fail(*fail);
    return SubmitResult{"job-1", reply};
  }
  int calls = 0;
  SubmitRequest last;
  std::string reply;
  // While empty, RunPrompt answers with reply under the fixed ID job-1; once set, the error is
  // returned instead.
  std::optional<base::Error> fail;
};

TEST(SummarizeStory, MergesRepliedTexts) {
  story::Story s = SampleStory();
  FakeRunner runner;
  // Top-level keys are matched in any case. Texts for a moment or corner the story does not have
  // are ignored, and so is an unknown key, here one holding a number.
  runner.reply =
      "```json\n{\"Moments\": {\"mom_01\": \"  {{SELF}} outbrakes {{RIVAL_1}}.\\n\", \"mom_02\": \" \\t\", "
      "\"mom_99\": \"ghost\"}, \"CORNERS\": {\"T1\": \"Brake 5 m later.\", \"T9\": \"no such corner\"}, "
      "\"extra\": 5}\n```";
  auto r = SummarizeStory(base::Context(), &runner, &s, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(runner.calls, 1);
  EXPECT_EQ(runner.last.Agent, "lapwright");
  EXPECT_EQ(runner.last.Codebase, "lapwright");
  EXPECT_EQ(runner.last.Prompt, kPrompt);
  // The merge has replaced texts in s by now, so the expected context has to be built from an
  // untouched story.
  const story::Story fresh = SampleStory();
  EXPECT_EQ(runner.last.ContextJSON, BuildTokenizedPayload(&fresh, nullptr)->ContextJSON);

  EXPECT_EQ((*s.moments)[0].ai_breakdown, "{{SELF}} outbrakes {{RIVAL_1}}.");
  EXPECT_EQ((*s.moments)[1].ai_breakdown, "old text");  // blank entry keeps the draft
  EXPECT_EQ((*s.corner_autopsies)[0].ai_coaching, "Brake 5 m later.");
  EXPECT_TRUE(s.privacy.tokenized_narratives);
}

TEST(SummarizeStory, EmptyReplyMarksNarrativesTokenized) {
  // These replies mean that there is nothing to add, not that the reply is malformed: the drafts
  // stay, and the run still counts as done and sets the flag.
  for (const char* reply : {"{}", "null", "{\"moments\": null, \"corners\": {}}"}) {
    SCOPED_TRACE(reply);
    story::Story s = SampleStory();
    FakeRunner runner;
    runner.reply = reply;
    ASSERT_TRUE(SummarizeStory(base::Context(), &runner, &s, nullptr).has_value());
    EXPECT_TRUE(s.privacy.tokenized_narratives);
    EXPECT_EQ((*s.moments)[0].ai_breakdown, "Late on the brakes into turn 1.");
    EXPECT_EQ((*s.corner_autopsies)[0].ai_coaching, "coach");
  }
}

TEST(SummarizeStory, FailuresLeaveTheStoryUnchanged) {
  struct Row {
    const char* name;
    std::string reply;
    std::string wantPrefix;
  };
  // The first row carries a good corner text beside a bad moment. T1 must not be stored either, so
  // the whole reply has to be checked before the first text is written.
  const Row rows[] = {
      {"number as a moment text", R"({"moments": {"mom_01": 5}, "corners": {"T1": "ok"}})",
       "parse llm response json: moments.mom_01: expected a string"},
      {"moments not an object", R"({"moments": ["a"]})", "parse llm response json: moments: expected an object"},
      {"not json", "The race was great!", "parse llm response json: invalid json at offset 0"},
      {"fence on one line", "```{\"moments\": {}}```", "parse llm response json: invalid json"},
      {"top level list", "[]", "parse llm response json: "},
      {"trailing text", R"({"moments": {}} thanks)", "parse llm response json: invalid json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    story::Story s = SampleStory();
    FakeRunner runner;
    runner.reply = row.reply;
    auto r = SummarizeStory(base::Context(), &runner, &s, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(row.wantPrefix)) << r.error().message();
    // Marshalling both stories compares what the file form holds in one step, with no need for an
    // equality operator.
    auto same = story::MarshalStory(s, story::JsonForm::kFile);
    EXPECT_EQ(*same, *story::MarshalStory(SampleStory(), story::JsonForm::kFile));
  }
}

TEST(SummarizeStory, RunnerAndPayloadErrorsPassThrough) {
  story::Story s = SampleStory();
  EXPECT_EQ(SummarizeStory(base::Context(), nullptr, &s, nullptr).error().message(), "jobs runner is nil");

  FakeRunner failing;
  // The runner's error comes back as it is, with no prefix added.
  failing.fail = base::Errorf("ordvik submit failed: exit status 2");
  auto r = SummarizeStory(base::Context(), &failing, &s, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "ordvik submit failed: exit status 2");
  EXPECT_FALSE(s.privacy.tokenized_narratives);

  // A leak stops the request before anything is sent.
  FakeRunner never;
  (*s.moments)[0].title = "Max Power";
  // The count of calls proves that the check comes before the runner, not merely that the result
  // is an error.
  auto leak = SummarizeStory(base::Context(), &never, &s, nullptr);
  ASSERT_FALSE(leak.has_value());
  EXPECT_TRUE(leak.error().Is(ErrPromptContainsPII));
  EXPECT_EQ(never.calls, 0);
}

}  // namespace
}  // namespace lapwright::jobsrun
