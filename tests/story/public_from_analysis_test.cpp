// Public stories of analysed races: drivers named like the program's own
// words never stop one, and identities the story's fields do not hold (pace
// cars, names replaced by options, other spellings of the session info) are
// still forbidden.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/race_gen.h"
#include "detect/detect.h"
#include "jobsrun/jobsrun.h"
#include "story/privacy.h"
#include "telemetry/session_yaml.h"

namespace lapwright::story {
namespace {

const telemetry::SessionTelemetry& Race() {
  static const telemetry::SessionTelemetry t = testdata::GenerateRace({.minutes = 20, .cars = 24, .seed = 3});
  return t;
}

detect::AnalysisResult Analyzed(const telemetry::SessionTelemetry& t, detect::Options opts = {}) {
  opts.VideoUIHidden = true;
  auto r = detect::Analyze(t, opts);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return std::move(*r);
}

// The ASCII words of the texts the analysis wrote and of the labels the
// public story gives, with the focal and rival car indices of the story.
std::set<std::string> ProgramWords(const Story& s) {
  std::set<std::string> words;
  auto add = [&words](const std::string& text) {
    std::string w;
    for (char c : text + " ") {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        w.push_back(c);
      } else {
        if (w.size() >= 2) words.insert(w);
        w.clear();
      }
    }
  };
  for (const Moment& m : *s.moments) {
    add(m.title);
    add(m.ai_breakdown);
  }
  for (const CornerAutopsy& c : *s.corner_autopsies) {
    add(c.corner);
    add(c.ai_coaching);
  }
  add(s.session.archetype);
  add(s.story_id.substr(0, 4));  // "rst_"
  for (const char* label : {"Focal Driver", "Rival Car", "Car"}) add(label);
  return words;
}

TEST(PublicFromAnalysisTest, DriversNamedLikeTheProgramsWordsNeverStopIt) {
  const detect::AnalysisResult plain = Analyzed(Race());
  ASSERT_GE(plain.Story.moments->size(), 4u);
  const std::set<std::string> words = ProgramWords(plain.Story);
  ASSERT_GE(words.size(), 30u);
  std::vector<int> involved;
  for (const auto& [idx, token] : plain.Identities.ByCarIdx) involved.push_back(idx);

  // Every word of the program's texts, as a whole name, as a given name and
  // as a surname, on the focal driver and on every involved rival; and the
  // neutral labels as whole names.
  std::vector<std::string> names;
  for (const std::string& w : words) {
    names.push_back(w);
    names.push_back(w + " Okonkwo");
    names.push_back("Okonkwo " + w);
  }
  names.push_back("Focal Driver");
  names.push_back("Rival Car");
  // Words of the track's and cars' names are no distinctive parts.
  names.push_back("Lakeshore Okonkwo");
  names.push_back("Okonkwo International");
  // Names reach a story only through its actors and roster (the analysis's
  // texts never hold them), so one analysis is renamed for each batch.
  for (std::size_t i = 0; i < names.size(); i += involved.size()) {
    SCOPED_TRACE(names[i]);
    detect::AnalysisResult a = plain;
    for (std::size_t k = 0; k < involved.size() && i + k < names.size(); ++k) {
      const std::string& token = a.Identities.ByCarIdx.at(involved[k]);
      Actor& actor = a.Story.actors->at(token);
      actor.RawName = names[i + k];
      actor.label = formatPrivateLabel(names[i + k], actor.car_num, token);
      for (RosterEntry& r : *a.Story.field_roster) {
        if (r.car_idx == involved[k]) r.driver_name = names[i + k];
      }
      a.Identities.RawNames.push_back(names[i + k]);
    }
    auto pub = BuildPublicStory(a.Story, {});
    EXPECT_TRUE(pub.has_value()) << pub.error().message();
    auto payload = jobsrun::BuildTokenizedPayload(&a.Story, &a.Identities);
    EXPECT_TRUE(payload.has_value()) << payload.error().message();
  }
}

TEST(PublicFromAnalysisTest, TheSameWordsInOutsideTextStillCount) {
  telemetry::SessionTelemetry t = Race();
  t.Drivers[0].DriverName = "Close";
  detect::AnalysisResult a = Analyzed(t);
  // A returned summary is outside text, though it says what a title says.
  (*a.Story.moments)[0].ai_breakdown = "Close racing all race long.";
  auto pub = BuildPublicStory(a.Story, {});
  ASSERT_FALSE(pub.has_value());
  EXPECT_TRUE(pub.error().message().starts_with(
      "pii leak detected in sanitized payload in moments[0].ai_breakdown (forbidden_value): it holds the name of the "
      "focal driver"))
      << pub.error().message();
}

// A string of the telemetry inside a text the analysis wrote is read as
// outside text, whoever put it there.
TEST(PublicFromAnalysisTest, TelemetryStringsInsideComposedTextsAreRead) {
  const detect::AnalysisResult plain = Analyzed(Race());
  ASSERT_FALSE(plain.Story.corner_autopsies->empty());
  const std::string corner = plain.Story.corner_autopsies->front().corner;
  const std::string zone = corner.substr(0, corner.find(" ("));  // "Sector n Zone"
  telemetry::SessionTelemetry t = Race();
  t.Sectors[0].Name = zone;
  t.Drivers[0].DriverName = zone;
  const detect::AnalysisResult a = Analyzed(t);
  auto payload = jobsrun::BuildTokenizedPayload(&a.Story, &a.Identities);
  ASSERT_FALSE(payload.has_value());
  EXPECT_TRUE(payload.error().message().starts_with(
      "refusing to submit LLM prompt containing PII in context.json (forbidden_value): corners["))
      << payload.error().message();
}

// A clip link naming the identity: the only public field a test can aim at
// every identity of the session through.
std::string ClipLeak(const detect::AnalysisResult& a, const std::string& link) {
  Story s = a.Story;
  (*s.moments)[0].clips->push_back({"chase", link, 4});
  auto pub = BuildPublicStory(s, {});
  return pub ? "" : pub.error().message();
}

TEST(PublicFromAnalysisTest, IdentitiesTheFieldsDoNotHold) {
  const std::string field = "pii leak detected in sanitized payload in moments[0].clips[0].url (forbidden_value): ";
  {
    telemetry::SessionTelemetry t = Race();
    telemetry::DriverInfo pace;
    pace.CarIdx = 99;
    pace.DriverName = "Quentin Safetycar";
    pace.MemberID = 880088;
    pace.IsPaceCar = true;
    t.Drivers.push_back(pace);
    const detect::AnalysisResult a = Analyzed(t);
    EXPECT_TRUE(ClipLeak(a, "clips/quentin_safetycar.mp4").starts_with(field + "it holds the name of the pace car's driver"));
    EXPECT_TRUE(ClipLeak(a, "clips/880088.mp4").starts_with(field + "it holds the member ID of the pace car's driver"));
    EXPECT_EQ(ClipLeak(a, "clips/safetycar.mp4"), "");  // a pace car's name counts only whole
  }
  {
    const telemetry::SessionTelemetry& t = Race();
    const std::string recorded = t.Drivers[0].DriverName;
    detect::Options opts;
    opts.DriverName = "Speedy";
    opts.SubsessionID = 5550001;
    const detect::AnalysisResult a = Analyzed(t, opts);
    std::string file = recorded;
    for (char& c : file) c = c == ' ' ? '_' : c;
    EXPECT_TRUE(ClipLeak(a, "clips/" + file + ".mp4").starts_with(field + "it holds the name of the focal driver as the telemetry records the name"))
        << ClipLeak(a, "clips/" + file + ".mp4");
    EXPECT_TRUE(ClipLeak(a, "clips/" + std::to_string(t.SubsessionID) + ".mp4").starts_with(field + "it holds the subsession ID"));
    EXPECT_TRUE(ClipLeak(a, "clips/speedy.mp4").starts_with(field + "it holds the name of the focal driver"));
  }
}

TEST(PublicFromAnalysisTest, YamlSpellingsBesideTheStoredOne) {
  struct Row {
    std::string raw;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"Sam Kim", {}},
      {"Sam Kim # lead driver", {"Sam Kim"}},
      {"Sam#Kim", {}},  // no white space before "#": part of the value
      {"\"Sam Kim\"", {}},
      {"\"Sam Kim\" # quoted", {"Sam Kim"}},
      {"\"J\\u00f6rg \\x41\\\"B\\\" \\U0001F3C1\"", {"Jörg A\"B\" \U0001F3C1"}},
      {"\"cut \\u00\"", {}},
      {"'Ann O''Neil'", {"Ann O'Neil"}},
      {"'Ann O''Neil' # x", {"Ann O''Neil", "Ann O'Neil"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(telemetry::internal::yamlSpellings(r.raw), r.want);
  }
}

TEST(PublicFromAnalysisTest, SpellingsOfTheSessionInfo) {
  const telemetry::internal::parsedSessionInfo info = telemetry::internal::parseSessionInfoYAML(
      "WeekendInfo:\n"
      " SessionID: 4711 # league night\n"
      " SubSessionID: 0x5F5E101\n"
      "DriverInfo:\n"
      " DriverCarIdx: 0\n"
      " DriverUserID: 100042\n"
      " Drivers:\n"
      " - CarIdx: 0\n"
      "   UserName: \"J\\u00f6rg \\\"Jo\\\" M\\u00fcller\"\n"
      "   UserID: 100042 # member\n"
      "   TeamName: Team Falkenberg Racing\n"
      "   CarNumber: \"7\"\n"
      " - CarIdx: 1\n"
      "   UserName: 'Ann O''Neil' # rookie\n"
      "   UserID: 200077\n");
  telemetry::SessionTelemetry t = Race();
  t.Drivers[0].DriverName = info.Drivers[0].DriverName;
  t.Drivers[0].MemberID = info.Drivers[0].MemberID;  // 0: the comment stops the number
  t.Drivers[1].DriverName = info.Drivers[1].DriverName;
  t.SessionID = info.SessionID;
  t.SubsessionID = info.SubsessionID;
  t.OtherIdentities = info.OtherIdentities;
  const detect::AnalysisResult a = Analyzed(t);
  const std::string field = "pii leak detected in sanitized payload in moments[0].clips[0].url (forbidden_value): ";
  struct Row {
    const char* name;
    std::string link;
    std::string holds;
  };
  const Row rows[] = {
      {"escapes read", "clips/jorg_jo_muller.mp4", "the name of the driver of car #"},
      {"a surname of the escaped spelling", "clips/MÜLLER.mp4", "a part of the name"},
      {"comment left out of a name", "clips/ann-o-neil.mp4", "the name of the driver of car #"},
      {"member ID behind a comment", "clips/100042.mp4", "the member ID of the driver of car #"},
      {"session ID behind a comment", "clips/4711.mp4", "the session ID"},
      {"subsession ID in hexadecimal", "clips/100000001.mp4", "the subsession ID"},
      {"team name", "clips/team-falkenberg-racing.mp4", "the name of the driver of car #"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string msg = ClipLeak(a, r.link);
    EXPECT_TRUE(msg.starts_with(field + "it holds " + r.holds)) << msg;
  }
  // The team's words alone are ordinary words.
  EXPECT_EQ(ClipLeak(a, "clips/racing.mp4"), "");
}

}  // namespace
}  // namespace lapwright::story
