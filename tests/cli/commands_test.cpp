// The demo and analyze commands in process (string streams for the writers,
// a fake jobs tool on PATH) and the built executable as a child process.

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/gofmt.h"
#include "bench/telemetry/ktb_race_file.h"
#include "cli/cmd_analyze.h"
#include "cli/commands.h"
#include "common/capture_json.h"
#include "common/race_gen.h"
#include "common/shared_fixtures.h"
#include "jobsrun/test_env.h"
#include "story/privacy.h"
#include "story/story.h"
#include "telemetry/json_source.h"
#include "telemetry/ktb.h"

namespace lapwright::cli {
namespace {

using testing::FakeOrdvikEnv;
using testing::ScopedEnv;
using namespace std::chrono_literals;

// Namespace-scope constants are initialised in the order they stand here, so the two recordings
// have to follow the folder they are built from. Tests that open these files start with
// LW_NEED_SHARED_FIXTURES; FlagRules passes kRealKTB without it because its runs end at the flags,
// before a file is read.
const std::string kFixtures = testdata::SharedFixturesDir();
const std::string kRealKTB = kFixtures + "/ktb/short-test-session.ktb";
const std::string kNotTelemetry = kFixtures + "/ktb/not-telemetry.ktb";

// What one in-process run left behind. A failure is in result, not in err: the command returns its
// error, and printing it with the program's name in front is left to the executable. err receives
// the help text.
struct Outcome {
  Result<void> result;
  std::string out, err;
};

// Runs the command against fresh streams, so text from an earlier call in the same test can't mix
// into the comparison. The streams are read after the command has returned.
Outcome Demo(const Args& args) {
  std::ostringstream out, err;
  auto r = runDemo(args, out, err);
  return {std::move(r), out.str(), err.str()};
}

Outcome Analyze(const Args& args) {
  std::ostringstream out, err;
  auto r = runAnalyze(args, out, err);
  return {std::move(r), out.str(), err.str()};
}

// The marker lets a test compare the message directly: a run that succeeds by surprise shows up as
// a plain text mismatch, and error() isn't asked of a result that holds none.
std::string ErrorText(const Outcome& o) { return o.result ? "<success>" : o.result.error().message(); }

// A file that can't be read gives the marker text instead of a failure. A search for something
// that must be absent would succeed on the marker too, so such a test needs another check that the
// file was written.
std::string Read(const std::string& path) { return platform::ReadFile(path).value_or("<missing>"); }

// Keeps the nine permission bits and drops the file type. A path that can't be examined gives 0,
// which equals none of the modes the tests expect.
unsigned Mode(const std::string& path) {
  auto info = platform::Stat(path);
  return info ? info->mode & 0777 : 0;
}

// The mode Stat reports for a POSIX mode: Windows keeps only whether a file
// is the user's alone (its DACL) and the execute bits.
unsigned WantMode(unsigned posix) {
#if defined(_WIN32)
  // Worked through: 0600 has no owner execute bit, so base is 0666, and with no group or other
  // bits it is cut to 0600. 0700 goes from 0777 to 0700. 0644 has bits for others, so it stays at
  // the full 0666.
  const unsigned base = (posix & 0100) ? 0777 : 0666;
  return (posix & 0077) == 0 ? base & 0700 : base;
#else
  return posix;
#endif
}

// Reports an unreadable story as a non-fatal failure and returns an empty one, so the caller
// continues with default fields. ASSERT_ macros can't be used here because they return from the
// function without a value.
story::Story ReadStory(const std::string& path) {
  auto s = story::UnmarshalStory(Read(path));
  EXPECT_TRUE(s.has_value()) << path << ": " << (s ? "" : s.error().message());
  return s ? *s : story::Story{};
}

// An absent list and an empty list both count as 0, as the printed summary needs a number in
// either case.
template <typename T>
std::size_t CountOf(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

// Returns void because the ASSERT_ macros need it; a failure there leaves this helper but not the
// calling test. Taking a string_view keeps NUL bytes, which the cut binary recordings contain.
void WriteBytes(const std::string& path, std::string_view data, unsigned mode = 0644) {
  auto f = platform::CreateFile(path, mode, false);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_TRUE(f->WriteAll(data).has_value());
  // Closing is checked as well, since a file system may report a failed write no earlier than at
  // close.
  ASSERT_TRUE(f->Close().has_value());
}

// One scratch folder per test, gone afterwards.
class Scratch {
 public:
  Scratch() : root_(platform::MakeTempDir("", "lapwright-cmd-test-*").value()) {}
  // Runs also when an ASSERT_ leaves the test early. The result is dropped because a destructor
  // has no one to report it to.
  ~Scratch() { (void)platform::RemoveAll(root_); }
  std::string Path(const std::string& name) const { return platform::JoinPath(root_, name); }

 private:
  std::string root_;
};

// ---- demo ------------------------------------------------------------------

TEST(DemoCommand, WritesPrivateAndPublicStories) {
  Scratch dir;
  // The parent folder doesn't exist yet, so the command has to create both levels.
  const std::string out = dir.Path("nested/demo");
  const Outcome o = Demo({"--out", out});
  ASSERT_TRUE(o.result.has_value()) << ErrorText(o);
  EXPECT_EQ(o.err, "");

  const story::Story priv = ReadStory(out + "/story.json");
  const story::Story pub = ReadStory(out + "/public_story.json");
  // The expected line is built from counts read back from story.json, which ties the printed
  // numbers to what was written. If reading the story fails, the counts are 0 and this comparison
  // fails too.
  EXPECT_EQ(o.out, "Generated demo storyboard in " + out + " (" + std::to_string(CountOf(priv.moments)) +
                       " moments, " + std::to_string(CountOf(priv.corner_autopsies)) +
                       " corner autopsies, public_only=false)\n");
  EXPECT_GT(CountOf(priv.moments), 0u);
  EXPECT_EQ(priv.story_id, "rst_20261220_watkins_gt3_demo");
  EXPECT_EQ(priv.visibility, "private");
  EXPECT_TRUE(priv.privacy.video_ui_hidden);
  EXPECT_EQ(pub.visibility, "public");
  EXPECT_EQ(pub.public_slug, "watkins-glen-gt3-demo");
  EXPECT_TRUE(pub.privacy.scrubbed_for_public);

  const std::string page = Read(out + "/index.html");
  EXPECT_NE(page.find("id=\"story-data-private\""), std::string::npos);
  EXPECT_NE(page.find("id=\"story-data-public\""), std::string::npos);
  // Permissions follow the content: the folder, story.json and the page with the private data in
  // it are for the owner alone, while public_story.json may be read by others.
  EXPECT_EQ(Mode(out), WantMode(0700u));
  EXPECT_EQ(Mode(out + "/story.json"), WantMode(0600u));
  EXPECT_EQ(Mode(out + "/index.html"), WantMode(0600u));
  EXPECT_EQ(Mode(out + "/public_story.json"), WantMode(0644u));

  // The lap document beside the stories, one entry per lap of the story.
  const boost::json::value laps = boost::json::parse(Read(out + "/laps.json"));
  EXPECT_EQ(laps.at("laps").as_array().size(), static_cast<std::size_t>(priv.session.laps));
  // The JSON parser yields an int64 for an integer that fits one, so null or a fraction fails
  // here. An absent key fails earlier, because at() throws.
  EXPECT_TRUE(laps.at("best_lap").is_int64());
  EXPECT_EQ(Mode(out + "/laps.json"), WantMode(0600u));
  // The page carries the document inline, directly after the opening tag and without spaces. The
  // viewer's element id and this compact form are both pinned by the search text.
  EXPECT_NE(page.find("<script id=\"lap-data\" type=\"application/json\">{\"schema_version\":\"1.0\""),
            std::string::npos);
}

TEST(DemoCommand, PublicPreviewLeavesThePrivateStoryOut) {
  Scratch dir;
  const std::string out = dir.Path("pub");
  // A private story from an earlier export must not survive.
  ASSERT_TRUE(Demo({"--out", out}).result.has_value());
  // Uses the other spellings of the flags, a single dash and the value after an equals sign, which
  // have to mean the same as the forms in the test above.
  const Outcome o = Demo({"-public-preview", "-out=" + out});
  ASSERT_TRUE(o.result.has_value()) << ErrorText(o);
  EXPECT_TRUE(o.out.ends_with("corner autopsies, public_only=true)\n")) << o.out;
  // The first run put this file here, so its absence shows that the second run removed it rather
  // than merely not writing it.
  EXPECT_FALSE(platform::Exists(out + "/story.json"));
  const std::string page = Read(out + "/index.html");
  EXPECT_EQ(page.find("id=\"story-data-private\""), std::string::npos);
  EXPECT_NE(page.find("id=\"story-data-public\""), std::string::npos);
  // The page existed with mode 0600 from the first run. The public run has to end with the wider
  // mode, so rewriting the content while keeping the old permissions would fail here.
  EXPECT_EQ(Mode(out + "/index.html"), WantMode(0644u));
}

TEST(DemoCommand, Failures) {
  Scratch dir;
  // A regular file where a folder is needed. The last row puts its output below it, which makes
  // creating the folder fail even for a user with full rights.
  WriteBytes(dir.Path("file"), "x");
  struct Row {
    const char* name;
    Args args;
    std::string want;
  };
  // Messages name a flag with one dash however it was typed. The --ktb row uses a flag that
  // analyze has and demo lacks. The NUL row gives its length explicitly, since a string built from
  // the bare literal would end at the NUL and become the valid path "x".
  const Row rows[] = {
      {"no --out", {}, "--out <dir> is required"},
      {"empty --out", {"--out="}, "--out <dir> is required"},
      {"only --public-preview", {"--public-preview"}, "--out <dir> is required"},
      {"unknown flag", {"--out", dir.Path("x"), "--ktb", "a"}, "flag provided but not defined: -ktb"},
      {"bad boolean", {"--public-preview=maybe", "--out", dir.Path("x")},
       "invalid boolean value \"maybe\" for -public-preview: parse error"},
      {"NUL in --out", {"--out", std::string("x\0y", 3)}, "invalid file path"},
      {"output below a file", {"--out", dir.Path("file/demo")},
       "create output dir " + base::Quote(dir.Path("file/demo")) + ": mkdir " + dir.Path("file") +
           ": not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome o = Demo(row.args);
    EXPECT_EQ(ErrorText(o), row.want);
    // A failed run prints no summary line, so a script reading standard output can't take it for a
    // finished export.
    EXPECT_EQ(o.out, "");
  }
  // Two rows name this folder, one with --out before the faulty flag and one after it. In neither
  // order may the folder be created before the flags have been parsed completely.
  EXPECT_FALSE(platform::Exists(dir.Path("x")));
}

TEST(DemoCommand, HelpListsTheFlags) {
  // Help counts as an error result: the usage text goes to the error stream and the caller gets a
  // fixed message, not success.
  const Outcome o = Demo({"-h"});
  EXPECT_EQ(ErrorText(o), "flag: help requested");
  EXPECT_NE(o.err.find("Output directory for generated storyboard bundle"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Render bundle containing only PII-scrubbed public data"), std::string::npos);
}

// ---- analyze: flags and inputs ------------------------------------------------

TEST(AnalyzeCommand, FlagRules) {
  Scratch dir;
  const std::string out = dir.Path("out");
  struct Row {
    const char* name;
    Args args;
    std::string want;
  };
  // The rows fix the order of the checks. A value that can't be parsed is reported first, as in
  // the integer row, which has no source either. Then comes a NUL in a path, which wins over an
  // absent --out in the --telemetry-json row. Then --out is required, and last the number of
  // sources is tested. Moving a check changes which message a user with two mistakes sees.
  const Row rows[] = {
      {"nothing", {}, "--out <dir> is required"},
      {"no --out even with a source", {"--ktb", kRealKTB}, "--out <dir> is required"},
      {"no --out before the source test", {"--ktb", "a", "--telemetry-json", "b"}, "--out <dir> is required"},
      {"neither source", {"--out", out}, "specify exactly one of --ktb or --telemetry-json"},
      {"both sources", {"--ktb", kRealKTB, "--telemetry-json", "x.json", "--out", out},
       "specify exactly one of --ktb or --telemetry-json"},
      {"a blank path counts as given", {"--ktb", " ", "--telemetry-json", "x.json", "--out", out},
       "specify exactly one of --ktb or --telemetry-json"},
      {"bad integer", {"--subsession-id", "12x", "--out", out},
       "invalid value \"12x\" for flag -subsession-id: parse error"},
      // A NUL ends the path where the system reads it: refused before any
      // other test looks at the text.
      {"NUL in --ktb", {"--ktb", std::string("/etc/shadow\0.ktb", 16), "--out", out}, "invalid file path"},
      {"NUL in --telemetry-json", {"--telemetry-json", std::string("a\0.json", 7)}, "invalid file path"},
      {"NUL in --out", {"--ktb", kRealKTB, "--out", out + std::string("\0x", 2)}, "invalid file path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome o = Analyze(row.args);
    EXPECT_EQ(ErrorText(o), row.want);
    EXPECT_EQ(o.out, "");
  }
  // Several rows pass a usable --out together with another mistake, so this shows that the folder
  // isn't created until the flags have been accepted.
  EXPECT_FALSE(platform::Exists(out));

  const Outcome help = Analyze({"--help"});
  EXPECT_EQ(ErrorText(help), "flag: help requested");
  // Matches the description of each flag rather than the whole help text, so layout and order may
  // change without touching the test. The SCOPED text after the comparison names the description
  // that wasn't found.
  for (const char* text :
       {"Path to Vantor .ktb binary telemetry file", "Path to .rpy-playback telemetry JSON file",
        "Output directory for generated storyboard bundle", "Override focal driver name (private view only)",
        "Override focal car number", "Override subsession ID (private view only)",
        "Confirm clips were captured with HUD/nameplates hidden",
        "Allow public export even when video_ui_hidden=false",
        "Enrich narratives via pre-tokenized ordvik llm-prompt-no-tools",
        "Export PII-scrubbed public_story.json and public-only viewer"}) {
    EXPECT_NE(help.err.find(text), std::string::npos) << text;
  }
}

TEST(AnalyzeCommand, BadInputsReportTheReadersErrorAndWriteNothing) {
  LW_NEED_SHARED_FIXTURES();
  Scratch dir;
  // The whole recording is read once, and the cut files below are prefixes of it. They therefore
  // begin like a real recording and fail at the point where the data stops.
  const std::string real = Read(kRealKTB);
  // Cut inside the session-info block (39888 to 53764).
  WriteBytes(dir.Path("truncated.ktb"), std::string_view(real).substr(0, 45000));
  WriteBytes(dir.Path("header-only.ktb"), std::string_view(real).substr(0, 100));
  WriteBytes(dir.Path("empty.ktb"), "");
  WriteBytes(dir.Path("bad.json"), "{\"frames\": [");
  WriteBytes(dir.Path("list.json"), "[1, 2, 3]");
  // The start of a binary recording under a .json name: the flag decides which reader is used, not
  // the ending or the content.
  WriteBytes(dir.Path("ktb-as.json"), real.substr(0, 4096));
  // A folder with the right ending can be found by name but not read as a recording, which is a
  // different failure from a path that doesn't exist.
  ASSERT_TRUE(platform::MkdirAll(dir.Path("folder.ktb"), 0755).has_value());
  struct Row {
    const char* name;
    const char* flag;
    std::string path;
  };
  const Row rows[] = {
      {"missing ktb", "--ktb", dir.Path("none.ktb")},
      {"not telemetry", "--ktb", kNotTelemetry},
      {"truncated ktb", "--ktb", dir.Path("truncated.ktb")},
      {"shorter than a header", "--ktb", dir.Path("header-only.ktb")},
      {"empty ktb", "--ktb", dir.Path("empty.ktb")},
      {"folder", "--ktb", dir.Path("folder.ktb")},
      {"missing json", "--telemetry-json", dir.Path("none.json")},
      {"malformed json", "--telemetry-json", dir.Path("bad.json")},
      {"json that is no capture", "--telemetry-json", dir.Path("list.json")},
      {"binary given as json", "--telemetry-json", dir.Path("ktb-as.json")},
      {"real ktb given as json", "--telemetry-json", kRealKTB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one output path. That works because each run must leave it absent; a folder
    // left by one row would fail the check at the end of that row.
    const std::string out = dir.Path("out");
    // The interface flag is given so that the privacy rule can't be the reason for the refusal;
    // the input has to be.
    const Outcome o = Analyze({row.flag, row.path, "--out", out, "--video-ui-hidden"});
    ASSERT_FALSE(o.result.has_value());
    // The reader's own message, unchanged.
    auto direct = std::string(row.flag) == "--ktb" ? telemetry::ParseKTBFile(row.path)
                                                   : telemetry::ParseTelemetryJSONFile(row.path);
    // The expected message comes from calling the reader on the same path instead of from the
    // table. The test thus holds whatever the system's wording for an unreadable file is, and
    // checks that the command adds no prefix of its own.
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(o.result.error().message(), direct.error().message());
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(platform::Exists(out));
  }
  // One message is also pinned as text, since comparing the command with the reader alone would
  // still hold if both changed together.
  EXPECT_EQ(ErrorText(Analyze({"--ktb", kNotTelemetry, "--out", dir.Path("o")})), "invalid ktb tickRate 0");
}

TEST(AnalyzeCommand, RealRecording) {
  LW_NEED_SHARED_FIXTURES();
  Scratch dir;
  const std::string out = dir.Path("real");
  const Outcome o = Analyze({"--ktb", kRealKTB, "--out", out, "--video-ui-hidden"});
  ASSERT_TRUE(o.result.has_value()) << ErrorText(o);
  const story::Story priv = ReadStory(out + "/story.json");
  // public_exported=true follows from --video-ui-hidden here; without a privacy flag the same
  // input gives a private bundle only.
  EXPECT_EQ(o.out, "Analyzed ktb -> " + out + " (" + std::to_string(CountOf(priv.moments)) + " moments, " +
                       std::to_string(CountOf(priv.corner_autopsies)) +
                       " corner autopsies, pedals=true, public_exported=true)\n");
  EXPECT_EQ(priv.session.track_name, "Red Bull Ring");
  const std::string pub = Read(out + "/public_story.json");
  // These two texts must not reach the public file. The summary line compared above has already
  // claimed that the file was exported, so the searches aren't the sole evidence.
  EXPECT_EQ(pub.find("Verhoeven"), std::string::npos);
  EXPECT_EQ(pub.find("100042"), std::string::npos);
}

// ---- analyze: generated races ---------------------------------------------------

// A 12-minute race of 8 cars: every scripted event, rivals and corners.
class AnalyzeRace : public ::testing::Test {
 protected:
  // Runs once before the tests of this fixture, which then share the race and its two files. They
  // have to treat both as read-only; a test that needs a changed race copies it first, as the one
  // with the renamed driver does.
  static void SetUpTestSuite() {
    root_ = new std::string(platform::MakeTempDir("", "lapwright-cmd-race-*").value());
    testdata::RaceParams p;
    p.minutes = 12;
    p.cars = 8;
    p.seed = 3;
    race_ = new telemetry::SessionTelemetry(testdata::GenerateRace(p));
    std::string json;
    ASSERT_TRUE(testdata::WriteCaptureJSON(*race_, &json).has_value());
    WriteBytes(JSONPath(), json);
    // The temporary folder points into root_ while the binary file is made, so that the file is
    // placed under the suite's folder and goes away with it. It is made from the same parameters
    // as the JSON file, so both sources describe one race.
    ScopedEnv tmp("TMPDIR", *root_);
    ktb_ = new std::string(bench::EnsureRaceFile(p).path);
  }
  static void TearDownTestSuite() {
    (void)platform::RemoveAll(*root_);
    // Freed after the folder has been removed, because that call still reads the path through this
    // pointer.
    delete root_;
    delete race_;
    delete ktb_;
  }
  static std::string JSONPath() { return platform::JoinPath(*root_, "race.json"); }
  static const std::string& KTBPath() { return *ktb_; }
  static const telemetry::SessionTelemetry& Race() { return *race_; }

  // A reply naming every moment and corner of the story as the fake tool
  // would return it, each text made by `text` from the key.
  static std::string ReplyFor(const story::Story& s, const std::function<std::string(const std::string&)>& text) {
    boost::json::object moments, corners;
    // An absent list is treated as empty, so the reply then holds an empty object under that key
    // instead of leaving it out.
    for (const auto& m : s.moments.value_or(std::vector<story::Moment>{})) moments[m.id] = text(m.id);
    for (const auto& c : s.corner_autopsies.value_or(std::vector<story::CornerAutopsy>{})) corners[c.corner] = text(c.corner);
    // The reply is wrapped in a Markdown code fence, as language models often do, so the reader
    // has to take the JSON out of it. Other tests send bare JSON, and both forms must be accepted.
    return "```json\n" + boost::json::serialize(boost::json::object{{"moments", moments}, {"corners", corners}}) + "\n```";
  }

  // GoogleTest builds a new fixture object for each test, so this folder is new each time. That is
  // why two tests can both use the name "plain".
  Scratch dir_;

 private:
  // Plain pointers, so that the values are made in the suite's setup and released in its teardown
  // rather than at program start and exit.
  static std::string* root_;
  static telemetry::SessionTelemetry* race_;
  static std::string* ktb_;
};
std::string* AnalyzeRace::root_ = nullptr;
telemetry::SessionTelemetry* AnalyzeRace::race_ = nullptr;
std::string* AnalyzeRace::ktb_ = nullptr;

TEST_F(AnalyzeRace, PrivacyFlags) {
  struct Row {
    const char* name;
    Args flags;
    bool wantPublic;
    bool wantPrivate;
  };
  // Exporting a public story needs one of two statements: the interface was hidden, or a visible
  // one is accepted. With neither, a normal run still succeeds and writes the private story alone.
  // A public preview with neither has nothing left to write and is refused, which the next test
  // covers.
  const Row rows[] = {
      {"no privacy flag", {}, false, true},
      {"hidden interface", {"--video-ui-hidden"}, true, true},
      {"visible interface allowed", {"--allow-visible-ui"}, true, true},
      {"public preview of a hidden interface", {"--public-preview", "--video-ui-hidden"}, true, false},
      {"public preview, visible interface allowed", {"--public-preview", "--allow-visible-ui"}, true, false},
  };
  for (const Row& row : rows) {
    for (const char* source : {"--telemetry-json", "--ktb"}) {
      SCOPED_TRACE(std::string(row.name) + " " + source);
      // The folder name joins the row and the source flag, so the ten runs don't find each other's
      // files and the existence checks below mean something.
      const std::string out = dir_.Path(std::string(row.name) + source);
      Args args = {source, std::string(source) == "--ktb" ? KTBPath() : JSONPath(), "--out", out};
      args.insert(args.end(), row.flags.begin(), row.flags.end());
      const Outcome o = Analyze(args);
      ASSERT_TRUE(o.result.has_value()) << ErrorText(o);
      EXPECT_EQ(platform::Exists(out + "/story.json"), row.wantPrivate);
      EXPECT_EQ(platform::Exists(out + "/public_story.json"), row.wantPublic);
      // A public preview has no story.json, so the counts for the summary line are then taken from
      // the public story.
      const story::Story s = ReadStory(out + (row.wantPrivate ? "/story.json" : "/public_story.json"));
      // Every bundle has the lap document, one entry per lap; it names nobody.
      const std::string laps = Read(out + "/laps.json");
      EXPECT_EQ(boost::json::parse(laps).at("laps").as_array().size(), static_cast<std::size_t>(s.session.laps));
      // The lap document takes the permissions of the bundle: 0600 when a private story lies
      // beside it, 0644 when the bundle is public only.
      EXPECT_EQ(Mode(out + "/laps.json"), WantMode(row.wantPrivate ? 0600u : 0644u));
      for (const auto& d : Race().Drivers) EXPECT_EQ(laps.find(d.DriverName), std::string::npos) << d.DriverName;
      EXPECT_GT(CountOf(s.moments), 0u);
      // The printed kind is the name of the source format, not of the flag: --telemetry-json
      // appears as rpy_json.
      const std::string kind = std::string(source) == "--ktb" ? "ktb" : "rpy_json";
      EXPECT_EQ(o.out, "Analyzed " + kind + " -> " + out + " (" + std::to_string(CountOf(s.moments)) +
                           " moments, " + std::to_string(CountOf(s.corner_autopsies)) +
                           " corner autopsies, pedals=true, public_exported=" + (row.wantPublic ? "true" : "false") +
                           ")\n");
      if (row.wantPublic) {
        const story::Story pub = ReadStory(out + "/public_story.json");
        EXPECT_EQ(pub.visibility, "public");
        // Allowing a visible interface doesn't claim that it was hidden. With --allow-visible-ui
        // the search finds the flag, the expression becomes false, and the public story has to say
        // video_ui_hidden=false.
        EXPECT_EQ(pub.privacy.video_ui_hidden, !(std::find(row.flags.begin(), row.flags.end(),
                                                           "--allow-visible-ui") != row.flags.end()));
        const std::string text = Read(out + "/public_story.json");
        // Looks through the raw file text instead of the parsed story, so a name in a field the
        // story type doesn't expose would be found too.
        for (const auto& d : Race().Drivers) EXPECT_EQ(text.find(d.DriverName), std::string::npos) << d.DriverName;
      }
    }
  }
}

TEST_F(AnalyzeRace, PublicPreviewNeedsTheInterfaceStatement) {
  const std::string out = dir_.Path("refused");
  const Outcome o = Analyze({"--telemetry-json", JSONPath(), "--out", out, "--public-preview"});
  ASSERT_FALSE(o.result.has_value());
  // Checks the identity of the error as well as its text, since callers can tell this refusal from
  // other failures by the sentinel.
  EXPECT_TRUE(o.result.error().Is(story::ErrVisibleUINotAllowed));
  EXPECT_EQ(o.result.error().message(),
            "cannot build public story without video_ui_hidden=true (HUD driver names may be burned into video)");
  // The refusal comes before anything is written. A private bundle left here would be a surprise
  // to someone who asked for a public one.
  EXPECT_FALSE(platform::Exists(out));
}

TEST_F(AnalyzeRace, OverridesReachThePrivateStoryOnly) {
  const std::string out = dir_.Path("override");
  // The number is typed with a leading #, which is dropped on input: the private label shows
  // (#88), with one sign, and the public story holds "88".
  const Outcome o = Analyze({"--telemetry-json", JSONPath(), "--out", out, "--driver-name", "Quentin Zebulon",
                             "--car-num", "#88", "--subsession-id", "424242", "--video-ui-hidden"});
  ASSERT_TRUE(o.result.has_value()) << ErrorText(o);
  const story::Story priv = ReadStory(out + "/story.json");
  EXPECT_EQ(priv.session.subsession_id, 424242);
  // Has to be fatal, because the next line reads through the optional.
  ASSERT_TRUE(priv.actors.has_value());
  EXPECT_EQ(priv.actors->at("{{SELF}}").label, "Quentin Zebulon (#88)");
  const std::string pub = Read(out + "/public_story.json");
  EXPECT_EQ(pub.find("Quentin"), std::string::npos);
  EXPECT_EQ(pub.find("424242"), std::string::npos);
  // The car number is the one of the three overrides that may appear in public. Finding it also
  // shows that the public file was there for the two searches above.
  EXPECT_NE(pub.find("\"car_num\": \"88\""), std::string::npos);
}

TEST_F(AnalyzeRace, OutputFolderThatCannotBeWritten) {
  WriteBytes(dir_.Path("file"), "x");
  const std::string out = dir_.Path("file/bundle");
  const Outcome o = Analyze({"--telemetry-json", JSONPath(), "--out", out});
  // The message names the requested folder first and then the level where creation stopped, which
  // is the parent because it is a regular file.
  EXPECT_EQ(ErrorText(o),
            "create output dir " + base::Quote(out) + ": mkdir " + dir_.Path("file") + ": not a directory");
  EXPECT_EQ(o.out, "");
}

#if !defined(_WIN32)
// The fake jobs tool is a POSIX shell script; on Windows the runner's
// process rules are tried in tests/platform with a child program.
TEST_F(AnalyzeRace, SummarizeMergesTheToolsTexts) {
  // Stands in for the jobs tool on PATH. It is created before the first analysis, but that run has
  // no --summarize and serves to learn which moments and corners the reply has to name.
  FakeOrdvikEnv env;
  const std::string plain = dir_.Path("plain");
  ASSERT_TRUE(Analyze({"--telemetry-json", JSONPath(), "--out", plain}).result.has_value());
  const story::Story before = ReadStory(plain + "/story.json");
  ASSERT_GT(CountOf(before.moments), 0u);
  // Relies on the analysis giving the same ids for the same input in the second run. The spaces
  // and the newline around each text are there to be trimmed: the comparisons below expect
  // "{{SELF}} at <id>." without them.
  env.SetResponse(ReplyFor(before, [](const std::string& key) { return "  {{SELF}} at " + key + ".\n"; }));

  const std::string out = dir_.Path("summarized");
  const Outcome o = Analyze({"--telemetry-json", JSONPath(), "--out", out, "--summarize", "--video-ui-hidden"});
  ASSERT_TRUE(o.result.has_value()) << ErrorText(o);
  EXPECT_TRUE(o.out.ends_with("public_exported=true)\n")) << o.out;
  // The texts have to be in both stories, so they must be merged before the public story is
  // derived from the private one.
  for (const char* file : {"/story.json", "/public_story.json"}) {
    SCOPED_TRACE(file);
    const story::Story s = ReadStory(out + file);
    EXPECT_TRUE(s.privacy.tokenized_narratives);
    for (const auto& m : *s.moments) EXPECT_EQ(m.ai_breakdown, "{{SELF}} at " + m.id + ".");
    for (const auto& c : s.corner_autopsies.value_or(std::vector<story::CornerAutopsy>{})) {
      EXPECT_EQ(c.ai_coaching, "{{SELF}} at " + c.corner + ".");
    }
  }
  // What went out: tokens, never names.
  const std::string sent = env.Log("context.json").value_or("");
  // An unreadable log becomes an empty string, in which no name could be found. Requiring the
  // moments key first gives the name searches below something real to look through.
  EXPECT_NE(sent.find("\"moments\": ["), std::string::npos);
  for (const auto& d : Race().Drivers) EXPECT_EQ(sent.find(d.DriverName), std::string::npos) << d.DriverName;
  // The payload is staged in temporary files for the tool; a successful run has to remove them as
  // well as a failed one.
  EXPECT_TRUE(env.TempLeftovers().empty());
}

TEST_F(AnalyzeRace, SummarizeFailuresLeaveNoBundle) {
  struct Row {
    const char* name;
    const char* mode;
    std::string want;
  };
  // Each row breaks the exchange one step later: the tool's exit status, the job id in its answer,
  // the form of that answer, and the response file. The last text stops after "open " because a
  // temporary path follows, which is why the comparison is by prefix.
  const Row rows[] = {
      {"tool exits 2", "exit2", "summarize via ordvik: ordvik submit failed: exit status 2"},
      {"no job id", "empty", "summarize via ordvik: ordvik submit response missing job id"},
      {"not json", "not_json", "summarize via ordvik: parse ordvik submit json: invalid json at offset 0"},
      {"no response file", "no_response", "summarize via ordvik: read response.md: open "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new environment for each row, so that the mode and files of one failure don't carry over
    // to the next.
    FakeOrdvikEnv env;
    env.SetMode(row.mode);
    const std::string out = dir_.Path(row.mode);
    const Outcome o = Analyze({"--telemetry-json", JSONPath(), "--out", out, "--summarize"});
    ASSERT_FALSE(o.result.has_value());
    EXPECT_TRUE(o.result.error().message().starts_with(row.want)) << o.result.error().message();
    // The summary runs before the bundle is written. A failure there ends the command without
    // falling back to a bundle that lacks the texts.
    EXPECT_FALSE(platform::Exists(out));
    EXPECT_TRUE(env.TempLeftovers().empty());
  }

  // No tool on the search path at all.
  Scratch empty;
  // The search path is a single folder that doesn't exist, so a real tool installed on the machine
  // can't be picked up.
  ScopedEnv path("PATH", empty.Path("bin"));
  const Outcome o = Analyze({"--telemetry-json", JSONPath(), "--out", dir_.Path("none"), "--summarize"});
  EXPECT_EQ(ErrorText(o),
            "summarize via ordvik: ordvik submit failed: exec: \"ordvik\": executable file not found in $PATH");
  EXPECT_FALSE(platform::Exists(dir_.Path("none")));
}

TEST_F(AnalyzeRace, SummarizeDeadlineStopsTheTool) {
  FakeOrdvikEnv env;
  env.SetMode("sleep");
  // The test passes its own runner and time limit through the inner entry point, since the
  // ordinary command takes neither as an argument.
  jobsrun::CLIJobsRunner runner;
  std::ostringstream out, err;
  const std::string dest = dir_.Path("late");
  const auto start = std::chrono::steady_clock::now();
  auto r = detail::runAnalyzeWith({"--telemetry-json", JSONPath(), "--out", dest, "--summarize"}, out, err, runner,
                                  3000ms);
  // The bound is ten times the 3 s limit. It leaves room for a slow machine, while a run that
  // ignored the limit and waited much longer would still fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(r.has_value());
  // On a loaded machine the deadline can pass while the payload is still
  // being staged, before the tool is started; either way it ends the summary.
  const std::string msg = r.error().message();
  EXPECT_TRUE(msg == "summarize via ordvik: ordvik submit failed: signal: killed" ||
              msg == "summarize via ordvik: ordvik submit failed: context deadline exceeded")
      << msg;
  // The text may speak of a killed process, but the error must still be recognisable as a passed
  // deadline. The cause has to be kept next to the tool's exit state rather than replaced by it.
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
  EXPECT_FALSE(platform::Exists(dest));
  EXPECT_TRUE(env.TempLeftovers().empty());
}

TEST_F(AnalyzeRace, SmuggledNameStopsThePublicStory) {
  FakeOrdvikEnv env;
  const std::string plain = dir_.Path("plain");
  ASSERT_TRUE(Analyze({"--telemetry-json", JSONPath(), "--out", plain}).result.has_value());
  const story::Story before = ReadStory(plain + "/story.json");
  // The driver is picked by position in the list, and the error text expected below depends on
  // this entry being the focal one.
  const std::string name = Race().Drivers[0].DriverName;  // the focal driver
  const std::string first = before.moments->front().id;
  // The name is placed in the first moment alone and the other texts are harmless. The error must
  // therefore point at moments[0].ai_breakdown, which shows that the check reports the exact
  // field.
  env.SetResponse(ReplyFor(before, [&](const std::string& key) {
    return key == first ? "What a move by " + name + "!" : std::string("{{SELF}} drives on.");
  }));

  const std::string out = dir_.Path("smuggled");
  // The interface flag matters here: without it no public story is built, and the name would not
  // be looked for on that path.
  const Outcome o = Analyze({"--telemetry-json", JSONPath(), "--out", out, "--summarize", "--video-ui-hidden"});
  ASSERT_FALSE(o.result.has_value());
  EXPECT_TRUE(o.result.error().Is(story::ErrPublicPIILeak));
  EXPECT_TRUE(o.result.error().message().starts_with(
      "pii leak detected in sanitized payload in moments[0].ai_breakdown (forbidden_value): it holds the name of "
      "the focal driver"))
      << o.result.error().message();
  // The private story may hold the name, yet it isn't written either. The public story has to be
  // built and checked before the first file of the bundle is created.
  EXPECT_FALSE(platform::Exists(out));
}

// The prompt is the program's own text: a driver named like one of its
// words does not stop the summary.
TEST_F(AnalyzeRace, DriverNamedAfterAPromptWordIsStillSummarized) {
  // A copy, because the race is shared by the tests of the suite and a changed name would affect
  // those that run later.
  telemetry::SessionTelemetry t = Race();
  t.Drivers.back().DriverName = "Strict";
  std::string json;
  ASSERT_TRUE(testdata::WriteCaptureJSON(t, &json).has_value());
  WriteBytes(dir_.Path("strict.json"), json);
  FakeOrdvikEnv env;
  // Both objects are empty, so there is nothing to merge. A reply without texts is still a valid
  // one and must not fail the run.
  env.SetResponse(R"({"moments": {}, "corners": {}})");
  const Outcome o = Analyze({"--telemetry-json", dir_.Path("strict.json"), "--out", dir_.Path("o"), "--summarize"});
  EXPECT_TRUE(o.result.has_value()) << ErrorText(o);
  // The log exists only if the tool was really started, so success can't come from skipping the
  // summary.
  EXPECT_TRUE(env.Log("submit.args").has_value());
}
#endif  // !_WIN32

// ---- analyze: 64-bit integers ------------------------------------------------------

// Every integer of a capture holds 64 bits. A capture that puts values at and
// past the 32-bit edge, or at the 64-bit edge, into one field (on every third
// frame, so that they meet ordinary values in every difference the analysis
// takes) is read as written and analysed into a private and a public story
// and a bundle.
TEST(AnalyzeCommand, IntegersAtThe64BitEdgesInEveryField) {
  using telemetry::SessionTelemetry;
  // The limits of the 64-bit type. A difference between one of these and an ordinary value may not
  // fit 64 bits, which is what the analysis has to cope with.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The first two lie just outside 32 bits: 2147483648 is one above the largest value and
  // -2147483649 one below the smallest. Stored in an int they would change, so the comparison
  // after reading would fail. The braces make the shift a 64-bit one.
  const std::int64_t values[] = {std::int64_t{1} << 31, -(std::int64_t{1} << 31) - 1, kMax, kMin};
  struct Row {
    // set writes the value into a field, and get reads one place that set is known to have
    // changed. For the per-frame fields that is frame 3, the second one that steps of three reach
    // after frame 0.
    const char* field;
    std::function<void(SessionTelemetry&, std::int64_t)> set;
    std::function<std::int64_t(const SessionTelemetry&)> get;
  };
  // The frames and car samples given the value.
  auto everyThird = [](SessionTelemetry& t, const std::function<void(telemetry::Frame&, std::size_t)>& f) {
    for (std::size_t i = 0; i < t.Frames.size(); i += 3) f(t.Frames[i], i);
  };
  auto carsOf = [](SessionTelemetry& t, const telemetry::Frame& f) {
    // The samples of all frames lie in one pool, and a frame holds the start and the count of its
    // part. The span points into that pool, so writing through it changes the recording itself.
    return std::span<telemetry::CarSample>(t.CarPool).subspan(f.CarsBegin, f.CarsCount);
  };
  const std::vector<Row> rows = {
      {"lap", [&](SessionTelemetry& t, std::int64_t v) { everyThird(t, [&](telemetry::Frame& f, std::size_t) { f.Lap = v; }); },
       [](const SessionTelemetry& t) { return t.Frames[3].Lap; }},
      {"player_car_position",
       [&](SessionTelemetry& t, std::int64_t v) {
         everyThird(t, [&](telemetry::Frame& f, std::size_t) { f.PlayerCarPosition = v; });
       },
       [](const SessionTelemetry& t) { return t.Frames[3].PlayerCarPosition; }},
      {"player_car_my_incident_count",
       [&](SessionTelemetry& t, std::int64_t v) {
         everyThird(t, [&](telemetry::Frame& f, std::size_t) { f.PlayerCarMyIncidentCount = v; });
       },
       [](const SessionTelemetry& t) { return t.Frames[3].PlayerCarMyIncidentCount; }},
      {"player_track_surface",
       [&](SessionTelemetry& t, std::int64_t v) {
         everyThird(t, [&](telemetry::Frame& f, std::size_t) { f.PlayerTrackSurface = v; });
       },
       [](const SessionTelemetry& t) { return t.Frames[3].PlayerTrackSurface; }},
      {"cars.car_idx",
       [&](SessionTelemetry& t, std::int64_t v) {
         everyThird(t, [&](telemetry::Frame& f, std::size_t) {
           // Gives the same index to all the cars of a frame, so the analysis also meets duplicate
           // indices here.
           for (auto& c : carsOf(t, f)) c.CarIdx = v;
         });
       },
       [](const SessionTelemetry& t) { return t.Cars(3)[0].CarIdx; }},
      {"cars.lap",
       [&](SessionTelemetry& t, std::int64_t v) {
         everyThird(t, [&](telemetry::Frame& f, std::size_t) {
           for (auto& c : carsOf(t, f)) c.Lap = v;
         });
       },
       [](const SessionTelemetry& t) { return t.Cars(3)[0].Lap; }},
      {"cars.position",
       [&](SessionTelemetry& t, std::int64_t v) {
         everyThird(t, [&](telemetry::Frame& f, std::size_t) {
           for (auto& c : carsOf(t, f)) c.Position = v;
         });
       },
       [](const SessionTelemetry& t) { return t.Cars(3)[0].Position; }},
      {"cars.track_surface",
       [&](SessionTelemetry& t, std::int64_t v) {
         everyThird(t, [&](telemetry::Frame& f, std::size_t) {
           for (auto& c : carsOf(t, f)) c.TrackSurface = v;
         });
       },
       [](const SessionTelemetry& t) { return t.Cars(3)[0].TrackSurface; }},
      // The focal car under a huge index, everywhere it is named.
      {"player_car_idx and car_idx of the focal driver",
       [&](SessionTelemetry& t, std::int64_t v) {
         // The old index is kept before it is overwritten, because the driver entry and the
         // samples are matched against it afterwards. Here the whole pool is changed, so the focal
         // car stays consistent under its new number.
         const std::int64_t old = t.PlayerCarIdx;
         t.PlayerCarIdx = v;
         for (auto& d : t.Drivers) {
           if (d.CarIdx == old) d.CarIdx = v;
         }
         for (auto& c : t.CarPool) {
           if (c.CarIdx == old) c.CarIdx = v;
         }
       },
       [](const SessionTelemetry& t) { return t.PlayerCarIdx; }},
      {"drivers.car_idx of a rival",
       [&](SessionTelemetry& t, std::int64_t v) {
         // Changes the driver entry alone. The samples keep the old index, so they now belong to a
         // car without a driver, and the entry names a car without samples.
         for (auto& d : t.Drivers) {
           if (!d.IsSelf) {
             d.CarIdx = v;
             break;
           }
         }
       },
       [](const SessionTelemetry& t) {
         for (const auto& d : t.Drivers) {
           if (!d.IsSelf) return d.CarIdx;
         }
         return std::int64_t{0};
       }},
      // A rival under a huge index, named by its driver entry and its samples.
      {"car_idx of a rival in drivers and cars",
       [&](SessionTelemetry& t, std::int64_t v) {
         for (auto& d : t.Drivers) {
           if (d.IsSelf) continue;
           // Read before the entry is changed, for the samples are matched by it. Unlike the row
           // above, entry and samples move together, so this rival can still be followed.
           const std::int64_t old = d.CarIdx;
           d.CarIdx = v;
           for (auto& c : t.CarPool) {
             if (c.CarIdx == old) c.CarIdx = v;
           }
           break;
         }
       },
       [](const SessionTelemetry& t) {
         for (const auto& d : t.Drivers) {
           if (!d.IsSelf) return d.CarIdx;
         }
         return std::int64_t{0};
       }},
      {"sectors.num",
       [&](SessionTelemetry& t, std::int64_t v) {
         // The sectors then share one number, so the number alone no longer tells them apart.
         for (auto& s : t.Sectors) s.Num = v;
       },
       [](const SessionTelemetry& t) { return t.Sectors.at(0).Num; }},
      {"tick_rate", [&](SessionTelemetry& t, std::int64_t v) { t.TickRate = v; },
       [](const SessionTelemetry& t) { return t.TickRate; }},
  };

  // A small race, about 1050 frames (3.5 × 60 × 5), because it is written, read and analysed once
  // for each of the 13 fields with each of the 4 values.
  testdata::RaceParams p;
  p.minutes = 3.5;
  p.cars = 4;
  p.tick_rate = 5;
  p.seed = 11;
  const SessionTelemetry race = testdata::GenerateRace(p);
  // The row for sector numbers reads the first sector with at(0), which would throw on an empty
  // list.
  ASSERT_FALSE(race.Sectors.empty());
  Scratch dir;
  for (const Row& row : rows) {
    for (const std::int64_t v : values) {
      SCOPED_TRACE(fmt::format("{} = {}", row.field, v));
      // Each case starts from the untouched race, so one extreme value is tried at a time.
      SessionTelemetry t = race;
      row.set(t, v);
      std::string json;
      ASSERT_TRUE(testdata::WriteCaptureJSON(t, &json).has_value());
      // Reads the text back before the command is tried, which separates a value lost by the
      // reader from a failure in the analysis. For the tick rate, the two negative values come
      // back as 60, while 2147483648 and the 64-bit maximum are kept.
      auto read = telemetry::ParseTelemetryJSON(json);
      ASSERT_TRUE(read.has_value()) << read.error().message();
      // A tick rate below 1 becomes the default, as for any capture.
      EXPECT_EQ(row.get(*read), std::string_view(row.field) == "tick_rate" && v < 1 ? 60 : v);

      const std::string in = dir.Path("wide.json");
      // The folder is named by sign alone and so is reused; it is removed at the end of each pass,
      // so the next one can't read an old story.
      const std::string out = dir.Path(fmt::format("out-{}", v < 0 ? "neg" : "pos"));
      WriteBytes(in, json);
      const Outcome o = Analyze({"--telemetry-json", in, "--out", out, "--public-preview", "--video-ui-hidden"});
      ASSERT_TRUE(o.result.has_value()) << ErrorText(o);
      EXPECT_NE(o.out.find("public_exported=true"), std::string::npos) << o.out;
      const story::Story pub = ReadStory(out + "/public_story.json");
      EXPECT_FALSE(pub.story_id.empty());
      EXPECT_NE(Read(out + "/index.html"), "<missing>");
      (void)platform::RemoveAll(out);
    }
  }
}

// ---- the executable ---------------------------------------------------------------

struct ExeRun {
  // Starts at -1 so that a run without a result isn't taken for exit code 0.
  int status = -1;
  std::string out, err;
};

ExeRun Exe(const Args& args) {
  platform::ProcessOptions opts;
  // argv[0] is the program itself, its path set by the build; the arguments follow unchanged and
  // without a shell, so spaces in a path need no quoting.
  opts.argv = {LAPWRIGHT_EXE};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.capture_stderr = true;
  auto r = platform::RunProcess(opts, base::Context());
  // The message after << is evaluated only when the check fails, so error() isn't called on a good
  // result. The check isn't fatal, hence the separate return below.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return {};
  return {r->exit_code, r->stdout_text, r->stderr_text};
}

#ifdef MAKE_RACE_EXE
// The README's analyze example: a race made with tools/make-race, which
// needs no recording of one's own.
TEST(Executable, AnalyzeOfARaceFromMakeRace) {
  Scratch dir;
  auto makeRace = [](const Args& args) {
    platform::ProcessOptions opts;
    opts.argv = {MAKE_RACE_EXE};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.capture_stderr = true;
    auto r = platform::RunProcess(opts, base::Context());
    EXPECT_TRUE(r.has_value());
    return r ? ExeRun{r->exit_code, r->stdout_text, r->stderr_text} : ExeRun{};
  };
  for (const char* name : {"race.ktb", "race.json"}) {
    SCOPED_TRACE(name);
    const std::string file = dir.Path(name);
    const ExeRun made = makeRace({"--out", file, "--minutes", "4", "--cars", "8"});
    ASSERT_EQ(made.status, 0) << made.err;
    // 4 minutes × 60 s × 60 Hz gives the 14400 frames in the line.
    EXPECT_TRUE(made.out.starts_with("Wrote " + file + " (4 min, 8 cars, 60 Hz, 14400 frames, ")) << made.out;
    const bool ktb = std::string_view(name).ends_with(".ktb");
    const ExeRun analyzed = Exe({"analyze", ktb ? "--ktb" : "--telemetry-json", file, "--out", dir.Path(std::string(name) + "-bundle"), "--video-ui-hidden"});
    ASSERT_EQ(analyzed.status, 0) << analyzed.err;
    EXPECT_TRUE(analyzed.out.starts_with(std::string("Analyzed ") + (ktb ? "ktb" : "rpy_json") + " -> ")) << analyzed.out;
    // The bracket belongs to the search text: without it, "10 moments" would match as well.
    EXPECT_EQ(analyzed.out.find("(0 moments"), std::string::npos) << analyzed.out;
    EXPECT_NE(analyzed.out.find("pedals=true, public_exported=true"), std::string::npos) << analyzed.out;
  }
  // The same flags give the same bytes.
  ASSERT_EQ(makeRace({"--out", dir.Path("again.ktb"), "--minutes", "4", "--cars", "8"}).status, 0);
  // Compared inside EXPECT_TRUE so that a difference doesn't print two binary files. The text
  // compared can't be two unreadable files, as both were made by runs that had to exit with 0.
  EXPECT_TRUE(Read(dir.Path("again.ktb")) == Read(dir.Path("race.ktb")));
  struct Row {
    Args args;
    std::string err;
  };
  const Row rows[] = {
      {{}, "make-race: --out <file> is required\n"},
      {{"--out", dir.Path("r.txt")}, "make-race: --out must end in .ktb or .json\n"},
      {{"--out", dir.Path("r.ktb"), "--cars", "65"}, "make-race: --cars must be between 1 and 64\n"},
      {{"--out", dir.Path("r.ktb"), "--minutes", "0"}, "make-race: --minutes must be between 0.05 and 600\n"},
  };
  for (const Row& row : rows) {
    const ExeRun r = makeRace(row.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.err);
  }
  // A word without a dash is refused instead of ignored. Only the end of the error output is
  // compared, so other text may come before it.
  const ExeRun extra = makeRace({"--out", dir.Path("r.ktb"), "now"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_TRUE(extra.err.ends_with("make-race: unexpected argument \"now\" (make-race takes only flags)\n")) << extra.err;
  // Three of the refused calls name this file, two with a number out of range and one with an
  // extra word, so the arguments have to be checked before the file is created.
  EXPECT_FALSE(platform::Exists(dir.Path("r.ktb")));
}
#endif

TEST(Executable, DemoAndAnalyze) {
  LW_NEED_SHARED_FIXTURES();
  Scratch dir;
  const ExeRun demo = Exe({"demo", "--out", dir.Path("demo")});
  EXPECT_EQ(demo.status, 0);
  EXPECT_TRUE(demo.out.starts_with("Generated demo storyboard in " + dir.Path("demo") + " (")) << demo.out;
  EXPECT_EQ(demo.err, "");
  EXPECT_TRUE(platform::Exists(dir.Path("demo/index.html")));

  const ExeRun real = Exe({"analyze", "--ktb", kRealKTB, "--out", dir.Path("real")});
  EXPECT_EQ(real.status, 0);
  EXPECT_TRUE(real.out.starts_with("Analyzed ktb -> " + dir.Path("real") + " (")) << real.out;

  struct Row {
    const char* name;
    Args args;
    std::string err;
  };
  // These messages are the ones the in-process tests see, now with "lapwright: " in front and a
  // newline behind. The executable adds both, and turns the error into exit status 1.
  const Row rows[] = {
      {"not telemetry", {"analyze", "--ktb", kNotTelemetry, "--out", dir.Path("bad")},
       "lapwright: invalid ktb tickRate 0\n"},
      {"no source", {"analyze", "--out", dir.Path("bad")},
       "lapwright: specify exactly one of --ktb or --telemetry-json\n"},
      {"demo without --out", {"demo"}, "lapwright: --out <dir> is required\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ExeRun r = Exe(row.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
  }
  EXPECT_FALSE(platform::Exists(dir.Path("bad")));
}

#if !defined(_WIN32)
TEST(Executable, SummarizeThroughTheToolOnThePath) {
  LW_NEED_SHARED_FIXTURES();
  Scratch dir;  // before the fake's TMPDIR, which must stay empty
  FakeOrdvikEnv env;  // the child inherits PATH and TMPDIR
  env.SetMode("exit2");
  const ExeRun r = Exe({"analyze", "--ktb", kRealKTB, "--out", dir.Path("o"), "--summarize"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lapwright: summarize via ordvik: ordvik submit failed: exit status 2\n");
  EXPECT_TRUE(env.Log("submit.args").has_value());
  // The next run writes to the same path, so the failed one must leave nothing there.
  EXPECT_FALSE(platform::Exists(dir.Path("o")));

  env.SetMode("ok");
  env.SetResponse("{\"moments\": {}, \"corners\": {}}");
  const ExeRun ok = Exe({"analyze", "--ktb", kRealKTB, "--out", dir.Path("o"), "--summarize"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(platform::Exists(dir.Path("o/story.json")));
  EXPECT_EQ(env.TempLeftovers(), std::vector<std::string>{}) << ok.err;
}

#endif  // !_WIN32

#if !defined(_WIN32)
// POSIX signals and /proc; the Windows console events are tried on the studio.
// Ctrl-C at the terminal never reaches the jobs tool (it has its own process
// group), and a termination may be sent to lapwright alone: either way the
// summary stops, the tool and its child are gone, the staging folder is
// removed, and the error line says what happened.
TEST(Executable, SignalDuringSummaryStopsTheTool) {
  LW_NEED_SHARED_FIXTURES();
  struct Row {
    const char* name;
    int sig;
  };
  const Row rows[] = {{"interrupt", SIGINT}, {"terminated", SIGTERM}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    FakeOrdvikEnv env;
    env.SetMode("sleep");
    // Written by the thread and read here after join(), which orders the two; reading it earlier
    // would be a data race.
    ExeRun r;
    // The call blocks until the program ends, so it runs beside the test, which has to find the
    // process and send the signal meanwhile.
    std::thread run([&] { r = Exe({"analyze", "--ktb", kRealKTB, "--out", dir.Path("o"), "--summarize"}); });

    // The fake records its own and its child's process IDs once it waits.
    std::optional<std::string> pids;
    // Waits up to 20 s (400 × 50 ms) and stops as soon as the log can be read. A signal sent
    // before the tool has started would test a different path.
    for (int i = 0; i < 400 && !(pids = env.Log("pids")); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(pids.has_value()) << "the jobs tool never started";
    long tool = 0, child = 0;
    ASSERT_EQ(std::sscanf(pids->c_str(), "%ld %ld", &tool, &child), 2) << *pids;
    // The tool's parent is the lapwright process.
    const std::string stat = platform::ReadFile("/proc/" + std::to_string(tool) + "/stat").value_or("");
    // The second field of a stat line is the program name in brackets, which may itself contain
    // spaces or brackets. Searching for the last one finds the true end of the name.
    const std::size_t close = stat.rfind(')');
    ASSERT_NE(close, std::string::npos) << stat;
    long lapwright = 0;
    // Two characters past the bracket is the state letter, which %*c skips without counting it,
    // and the parent's ID follows. From "812 (sh) S 790 812" this reads 790, with 1 as the number
    // of items converted.
    ASSERT_EQ(std::sscanf(stat.c_str() + close + 2, "%*c %ld", &lapwright), 1) << stat;
    // The signal goes to the one process and not to a group, so the tool can end only because
    // lapwright passes the stop on.
    ASSERT_EQ(::kill(static_cast<pid_t>(lapwright), row.sig), 0);
    run.join();

    EXPECT_EQ(r.status, 1);
    // The tool is killed whichever signal arrived, and the reason is added in brackets, for
    // example "signal: killed (interrupt)".
    EXPECT_EQ(r.err, std::string("lapwright: summarize via ordvik: ordvik submit failed: signal: killed (") + row.name +
                         ")\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(platform::Exists(dir.Path("o")));
    EXPECT_EQ(env.TempLeftovers(), std::vector<std::string>{});
    // Both are checked because killing the tool alone would leave its child running. The wait is
    // up to 5 s for each (100 × 50 ms), as a killed process may take a moment to disappear.
    for (long pid : {tool, child}) {
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        const auto st = platform::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t c = st ? st->rfind(')') : std::string::npos;
        // Gone means that the stat file can't be read or the state is Z, a process that has ended
        // but hasn't been collected by its parent. The position is tested against npos before 2 is
        // added, since the sum would wrap round, and against the length before the letter is read.
        gone = !st || c == std::string::npos || c + 2 >= st->size() || (*st)[c + 2] == 'Z';
        if (!gone) std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(gone) << "process " << pid << " still runs";
    }
  }
}
#endif  // !_WIN32

}  // namespace
}  // namespace lapwright::cli
