// The story and update endpoints against a real studio: demo, analysis by
// upload and by path, previews, export and the update routes, with their
// failures, and the files they leave (or must not leave) behind.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "base/json_read.h"
#include "common/capture_json.h"
#include "common/shared_fixtures.h"
#include "detect/detect.h"
#include "harness.h"
#include "platform/platform.h"
#include "story/privacy.h"
#include "update_service.h"
#include "common/env.h"

namespace lapwright::localui::testing {
namespace {

// The same recording serves the tests that upload it and those that name it by path, so both ways
// in can be compared.
const std::string kShortKtb = FixturePath("ktb/short-test-session.ktb");

// EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. A body
// that is not an object is reported with its text and gives an empty object, so a later at() on it
// throws and ends the test.
boost::json::object Object(const Reply& r) {
  auto v = base::ParseJson(r.body);
  EXPECT_TRUE(v && v->is_object()) << r.body;
  return v && v->is_object() ? v->as_object() : boost::json::object();
}

// The result includes the surrounding quotes, so callers paste it straight after a key and its
// colon.
std::string JsonText(std::string_view s) {
  std::string out;
  base::AppendJsonString(out, s);
  return out;
}

// A runner that fails, as ordvik does when it is not installed.
class FailingRunner final : public jobsrun::Runner {
 public:
  // Counts before failing, so a test can tell a summary that was tried and failed from one that
  // was not tried at all.
  base::Result<jobsrun::SubmitResult> RunPrompt(const base::Context&, const jobsrun::SubmitRequest&) override {
    calls.fetch_add(1);
    return base::Failf("exec: \"ordvik\": executable file not found in $PATH");
  }
  // Atomic, so the test may read the count whichever thread served the request.
  std::atomic<int> calls{0};
};

// Members are built in the order declared and before SetUp: the folders and the runner come first
// because the studio's configuration uses them, and the studio is destroyed before them. The
// studio therefore already exists when SetUp changes TMPDIR.
class StudioEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // Uploads go to the temp folder; give them one of their own to watch.
    const char* old = std::getenv("TMPDIR");
    // Copied into a string because the pointer from getenv may not survive the change to the
    // variable on the next line. An unset variable is kept as an empty string.
    oldTmp_ = old ? old : "";
    lapwright::testing::SetEnv("TMPDIR", tmp.path().c_str());
  }
  void TearDown() override {
    // An empty saved value means there was nothing to put back, so the variable is removed instead
    // of being left pointing at this test's folder, which is about to go.
    if (oldTmp_.empty()) {
      lapwright::testing::UnsetEnv("TMPDIR");
    } else {
      lapwright::testing::SetEnv("TMPDIR", oldTmp_.c_str());
    }
  }
  // Only names with the upload prefix count, so other temporary files do not disturb the checks.
  // An empty list after a request means that its upload was cleaned up.
  std::vector<std::string> Uploads() const {
    std::vector<std::string> left;
    for (const std::string& n : platform::ReadDirNames(tmp.path()).value_or(std::vector<std::string>{})) {
      if (n.starts_with("lapwright-upload-")) left.push_back(n);
    }
    return left;
  }
  // The recording goes first and the form fields follow. A part given with only two values has no
  // file name and so is sent as a plain field.
  Reply Upload(const std::string& filename, const std::string& content, std::vector<Studio::Part> extra = {}) {
    std::vector<Studio::Part> parts = {{"file", content, filename}};
    parts.insert(parts.end(), extra.begin(), extra.end());
    return studio.PostForm("/api/analyze", parts);
  }

  TempDir tmp;
  TempDir out;
  // Shared with the studio's configuration, so the test keeps access to the counter that the
  // studio's own runner increments.
  std::shared_ptr<FailingRunner> runner = std::make_shared<FailingRunner>();
  // The base is a subfolder of the temporary folder, so an export that climbed out with ".." would
  // land beside it, still inside the temporary folder, where a test can look for it.
  Studio studio{Config{.OutDir = platform::JoinPath(out.path(), "bundles"), .JobsRunner = runner}};
  std::string ktb = platform::ReadFile(kShortKtb).value_or("");

 private:
  std::string oldTmp_;
};

TEST_F(StudioEndpoints, DemoLoadsBothStoriesAndPreviewsThem) {
  const Reply r = studio.PostJSON("/api/demo", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto s = Object(r);
  EXPECT_EQ(s.at("source_kind"), "demo (ktb)");
  EXPECT_EQ(s.at("has_private"), true);
  EXPECT_EQ(s.at("has_public"), true);
  EXPECT_EQ(s.at("story_id"), "rst_20261220_watkins_gt3_demo");
  EXPECT_EQ(s.at("laps"), 22);
  EXPECT_EQ(s.at("video_ui_hidden"), true);
  EXPECT_FALSE(s.contains("public_blocked_reason"));
  // Compares whole bodies: the reply to the analysis must be the stored status, byte for byte,
  // with a newline at the end.
  EXPECT_EQ(r.body, MarshalStatus(studio.server().snapshotStatus()) + "\n");

  const Reply priv = studio.Get("/preview/private");
  ASSERT_EQ(priv.status, 200);
  EXPECT_EQ(priv.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(priv.Header("x-frame-options"), "SAMEORIGIN");
  // The private page carries both stories, while the public one may carry only the public data.
  // The absence check on the public page is the one that guards against private data leaking into
  // it.
  EXPECT_NE(priv.body.find("id=\"story-data-private\""), std::string::npos);
  EXPECT_NE(priv.body.find("id=\"story-data-public\""), std::string::npos);
  const Reply pub = studio.Get("/preview/public");
  ASSERT_EQ(pub.status, 200);
  EXPECT_EQ(pub.body.find("id=\"story-data-private\""), std::string::npos);
  EXPECT_NE(pub.body.find("id=\"story-data-public\""), std::string::npos);
  // A query string does not affect which route is chosen.
  EXPECT_EQ(studio.Get("/preview/private?t=1").status, 200);
  EXPECT_EQ(studio.Send(Request{.method = "POST", .target = "/preview/public"}).Error(), "method not allowed");
}

TEST_F(StudioEndpoints, NothingLoadedYet) {
  // With nothing loaded the previews and the export answer 404. A story that is loaded but has no
  // public form gives 409 instead, as the upload and export tests show.
  EXPECT_EQ(studio.Get("/preview/private").Error(), "no story loaded");
  EXPECT_EQ(studio.Get("/preview/private").status, 404);
  EXPECT_EQ(studio.Get("/preview/public").Error(), "no public story preview available");
  // An empty body is accepted as a request with default settings, so the answer is about the
  // missing story and not about bad JSON.
  const Reply e = studio.PostJSON("/api/export", "");
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.Error(), "no story loaded to export");
  EXPECT_EQ(studio.PostJSON("/api/export", R"({"public_only":true})").Error(), "no story loaded to export");
}

TEST_F(StudioEndpoints, UploadOfTheRealRecording) {
  LW_NEED_SHARED_FIXTURES();
  // The upper-case ending is accepted. The interface was declared visible, so only the private
  // story is built and the status carries the reason that the public preview repeats.
  const Reply r = Upload("Session.KTB", ktb,
                         {{"subsession_id", "12a"}, {"driver_name", "  Pat  "}, {"video_ui_hidden", "false"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto s = Object(r);
  EXPECT_EQ(s.at("source_kind"), "ktb");
  EXPECT_EQ(s.at("track_name"), "Red Bull Ring");
  EXPECT_EQ(s.at("has_public"), false);
  EXPECT_EQ(std::string(s.at("public_blocked_reason").as_string()), story::ErrVisibleUINotAllowed.message());
  const Reply blocked = studio.Get("/preview/public");
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.Error(), story::ErrVisibleUINotAllowed.message());
  const Reply priv = studio.Get("/preview/private");
  EXPECT_EQ(priv.status, 200);
  EXPECT_EQ(priv.body.find("\"subsession_id\""), std::string::npos);  // "12a" counts as none
  EXPECT_TRUE(Uploads().empty());

  // A valid session id is recorded in the private story; signs as strconv reads them.
  for (const auto& [sent, recorded] : std::vector<std::pair<std::string, std::string>>{
           {" 4242 ", "\"subsession_id\":4242"}, {"+77", "\"subsession_id\":77"}, {"+-5", ""}}) {
    SCOPED_TRACE(sent);
    ASSERT_EQ(Upload("s.ktb", ktb, {{"subsession_id", sent}}).status, 200);
    const std::string page = studio.Get("/preview/private").body;
    if (recorded.empty()) {
      EXPECT_EQ(page.find("\"subsession_id\""), std::string::npos);
    } else {
      EXPECT_NE(page.find(recorded), std::string::npos);
    }
  }

  // allow_visible_ui alone builds the public story.
  const Reply allowed = Upload("session.ktb", ktb, {{"allow_visible_ui", " ON "}});
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(Object(allowed).at("has_public"), true);
  EXPECT_FALSE(Object(allowed).contains("public_blocked_reason"));
  EXPECT_TRUE(Uploads().empty());

  // A field sent twice counts with its first value, never the two run together.
  const Reply twice = Upload("s.ktb", ktb,
                             {{"video_ui_hidden", "yes"}, {"video_ui_hidden", "no"}, {"subsession_id", "4242"},
                              {"subsession_id", "1"}});
  ASSERT_EQ(twice.status, 200) << twice.body;
  EXPECT_EQ(Object(twice).at("has_public"), true);
  EXPECT_EQ(Object(twice).at("video_ui_hidden"), true);
  EXPECT_NE(studio.Get("/preview/private").body.find("\"subsession_id\":4242"), std::string::npos);
}

TEST_F(StudioEndpoints, BadUploadsAreRefusedAndLeaveTheStoryAndNoFiles) {
  // A story is loaded first so that each refused upload can be shown to leave it in place.
  ASSERT_EQ(studio.PostJSON("/api/demo", "{}").status, 200);
  // Must match the boundary written into the default content type of the form helper below, or the
  // rows would fail for the wrong reason.
  const std::string boundary = "XyZ";
  const std::string good = Studio::MultipartBody(boundary, {{"file", ktb, "s.ktb"}});
  // An empty error means that only the "load telemetry: " prefix is checked, because the rest of
  // the message comes from the reader of the recording.
  struct Row {
    const char* name;
    Request request;
    int status;
    std::string error;
  };
  auto form = [&](std::string body, std::string type = "multipart/form-data; boundary=XyZ") {
    return Request{.method = "POST", .target = "/api/analyze", .headers = {{"Content-Type", type}}, .body = std::move(body)};
  };
  // The declared length is 64 * 1024 * 1024 + 1 = 67108865, while the body sent is smaller, so
  // that row is refused on the header alone. The NUL file name is built with an explicit length of
  // 6 because a plain literal would stop at "x"; its ending is a permitted one, so the NUL is what
  // gets it refused.
  const std::vector<Row> rows = {
      {"wrong extension", form(Studio::MultipartBody(boundary, {{"file", ktb, "session.ktb.txt"}})), 400,
       "file must end in .ktb or .json"},
      {"no extension", form(Studio::MultipartBody(boundary, {{"file", ktb, "session"}})), 400,
       "file must end in .ktb or .json"},
      {"no file part", form(Studio::MultipartBody(boundary, {{"driver_name", "x"}})), 400, "missing 'file' upload"},
      {"file field without a file name", form(Studio::MultipartBody(boundary, {{"file", ktb}})), 400,
       "missing 'file' upload"},
      {"body cut short", form(good.substr(0, good.size() / 2)), 400, "invalid multipart upload: malformed multipart body"},
      {"no closing boundary", form(good.substr(0, good.size() - 8)), 400,
       "invalid multipart upload: malformed multipart body"},
      {"garbage", form("this is not a multipart body at all"), 400, "invalid multipart upload: malformed multipart body"},
      {"no boundary parameter", form(good, "multipart/form-data"), 400, "invalid multipart upload: malformed multipart body"},
      {"empty body", form(""), 400, "invalid multipart upload: multipart: NextPart: EOF"},
      {"declared over 64 MiB", Request{.method = "POST", .target = "/api/analyze",
                                       .headers = {{"Content-Type", "multipart/form-data; boundary=XyZ"},
                                                   {"Content-Length", "67108865"}},
                                       .body = good},
       400, "invalid multipart upload: http: request body too large"},
      {"not telemetry", form(Studio::MultipartBody(boundary, {{"file", platform::ReadFile(FixturePath("ktb/not-telemetry.ktb")).value_or(""), "x.ktb"}})),
       400, ""},
      {"JSON without frames", form(Studio::MultipartBody(boundary, {{"file", "{\"hello\": 1}", "x.json"}})), 400,
       "analyze telemetry: telemetry contains no frames"},
      {"file name holding NUL", form(Studio::MultipartBody(boundary, {{"file", "{}", std::string("x\0.ktb", 6)}})), 400,
       "invalid file path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply r = studio.Send(row.request);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (!row.error.empty()) {
      EXPECT_EQ(r.Error(), row.error);
    } else {
      EXPECT_TRUE(r.Error().starts_with("load telemetry: ")) << r.Error();
    }
    // Checked after every row, so a leftover file or a replaced story is reported under the row
    // that caused it.
    EXPECT_TRUE(Uploads().empty());
    EXPECT_EQ(studio.server().snapshotStatus().source_kind, "demo (ktb)");
  }
}

TEST_F(StudioEndpoints, UploadOfExactly64MiBIsTakenAndOneByteMoreIsNot) {
  // Sent chunked, so the limit is met while reading rather than up front.
  const std::string boundary = "B0undary";
  // Builds the body and cuts it into chunks of 1 MiB, the last one holding the rest. Each chunk is
  // its size in hexadecimal, a line break, the data and a line break, so a full chunk starts with
  // "100000"; a chunk of size zero ends the body.
  auto chunked = [&](std::size_t fileBytes) {
    std::string body = Studio::MultipartBody(boundary, {{"file", std::string(fileBytes, 'x'), "big.json"}});
    std::string wire;
    for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
      const std::size_t n = std::min<std::size_t>(1 << 20, body.size() - at);
      wire += fmt::format("{:x}\r\n", n) + body.substr(at, n) + "\r\n";
    }
    wire += "0\r\n\r\n";
    return Request{.method = "POST", .target = "/api/analyze",
                   .headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"Transfer-Encoding", "chunked"}},
                   .body = wire};
  };
  // The file alone is 67108864 bytes, and the part headers and boundaries make the body somewhat
  // longer. It is still read to its end: the error comes from loading a file full of "x" as
  // telemetry, not from the size limit.
  const Reply atLimit = studio.Send(chunked(64 << 20));
  EXPECT_TRUE(atLimit.Error().starts_with("load telemetry: ")) << atLimit.body.substr(0, 200);
  const Reply over = studio.Send(chunked((64 << 20) + 1));
  EXPECT_EQ(over.Error(), "invalid multipart upload: http: request body too large");
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(StudioEndpoints, AnalysisByLocalPath) {
  TempDir data;
  const std::string capturePath = platform::JoinPath(data.path(), "race.telemetry.json");
  {
    std::string json;
    // The built-in demo written out as a capture gives a valid file without needing the shared
    // fixtures.
    ASSERT_TRUE(testdata::WriteCaptureJSON(detect::BuildWatkinsGlenDemo(), &json).has_value());
    auto f = platform::CreateFile(capturePath, 0600, false);
    ASSERT_TRUE(f && f->WriteAll(json) && f->Close());
  }
  // A folder with a permitted ending gets past the check of the name, so its row tests the check
  // for directories.
  ASSERT_TRUE(platform::MkdirAll(platform::JoinPath(data.path(), "folder.json"), 0755).has_value());
  // Readable by the studio, but neither telemetry nor named like it.
  const std::string secret = platform::JoinPath(data.path(), "secret");
  {
    auto f = platform::CreateFile(secret, 0600, false);
    // The marker in this text is searched for in every refused reply below, to show that no file
    // content is quoted back.
    ASSERT_TRUE(f && f->WriteAll("root:TOPSECRET-HASH:19000:0:99999:7:::\n") && f->Close());
  }
  // A JSON string may hold NUL, which ends the path where the system reads it.
  auto nulPath = [](const std::string& before, const std::string& after) {
    return "{\"file_path\":" + JsonText(before).insert(JsonText(before).size() - 1, "\\u0000" + after) + "}";
  };

  // Here an empty error means that only the "invalid JSON body: " prefix is checked, since the
  // parser words the rest.
  struct Row {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  // In the row over 1 MiB the run of "a" is already 1048576 bytes, so the key, quotes and ending
  // around it take the body past the limit. The rows with NUL pair it with permitted endings
  // before and after, so a check of the ending alone would let them through.
  const std::vector<Row> rows = {
      {"empty body", "", 400, "invalid JSON body: EOF"},
      {"not JSON", "file_path=x", 400, ""},
      {"array", "[]", 400, "invalid JSON body: expected a JSON object, got array"},
      {"wrong type", R"({"video_ui_hidden":"yes","file_path":"a.ktb"})", 400, ""},
      {"no path", R"({"driver_name":"x"})", 400, "file_path is required"},
      {"blank path", R"({"file_path":"   "})", 400, "file_path is required"},
      {"other extension", R"({"file_path":"/etc/passwd"})", 400, "file_path must end in .ktb or .json"},
      {"missing file", R"({"file_path":"/nonexistent/x.ktb"})", 400, "file_path does not exist or is a directory"},
      {"a folder", "{\"file_path\":" + JsonText(platform::JoinPath(data.path(), "folder.json")) + "}", 400,
       "file_path does not exist or is a directory"},
      {"over 1 MiB", "{\"file_path\":\"" + std::string(1 << 20, 'a') + ".ktb\"}", 400,
       "invalid JSON body: http: request body too large"},
      {"NUL before a .ktb ending", nulPath(secret, ".ktb"), 400, "invalid file path"},
      {"NUL before a .json ending", nulPath(secret, ".json"), 400, "invalid file path"},
      {"NUL alone", nulPath("", ""), 400, "invalid file path"},
      {"NUL after the ending", nulPath(capturePath, ""), 400, "invalid file path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply r = studio.PostJSON("/api/analyze", row.body);
    EXPECT_EQ(r.body.find("TOPSECRET"), std::string::npos);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.error.empty()) {
      EXPECT_TRUE(r.Error().starts_with("invalid JSON body: ")) << r.Error();
    } else {
      EXPECT_EQ(r.Error(), row.error);
    }
    // Nothing was loaded beforehand, so any stored story would have come from a refused request.
    EXPECT_FALSE(studio.server().snapshotStatus().has_private);
  }

  // Path elements are cleaned; keys match in any case.
  const std::string messy = data.path() + "/./sub/../race.telemetry.json";
  const Reply ok = studio.PostJSON("/api/analyze", "{\"FILE_PATH\":" + JsonText("  " + messy + " ") +
                                                       ",\"video_ui_hidden\":true,\"unknown\":[1,2]}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const auto s = Object(ok);
  EXPECT_EQ(s.at("source_kind"), "ktb");  // the capture keeps the demo's own source kind
  EXPECT_EQ(s.at("has_public"), true);
  EXPECT_GT(s.at("moments_count").as_int64(), 0);

  // A failed analysis leaves the stored story as it was.
  const Reply bad = studio.PostJSON("/api/analyze", R"({"file_path":"/nonexistent/y.json"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(studio.server().snapshotStatus().story_id, s.at("story_id").as_string().c_str());
  EXPECT_EQ(studio.Get("/preview/public").status, 200);
}

TEST_F(StudioEndpoints, SummaryFailureIsAnOutsideFailureAndStoresNothing) {
  LW_NEED_SHARED_FIXTURES();
  const Reply r = studio.PostJSON("/api/analyze", "{\"file_path\":" + JsonText(kShortKtb) + ",\"summarize\":true}");
  // The counter decides which outcome is right for this recording, so the test holds whether or
  // not the story has something to summarise.
  if (runner->calls.load() == 0) {
    // A story without moments or corners has nothing to summarise; then it is stored.
    EXPECT_EQ(r.status, 200) << r.body;
    return;
  }
  // 502 marks a failure of something outside the studio, as opposed to the 400 given for a bad
  // request. The update routes use the same status when an install fails.
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.Error().starts_with("summarize via ordvik: ")) << r.Error();
  EXPECT_FALSE(studio.server().snapshotStatus().has_private);
}

TEST_F(StudioEndpoints, ExportWritesBelowTheBaseOnly) {
  LW_NEED_SHARED_FIXTURES();
  ASSERT_EQ(studio.PostJSON("/api/demo", "{}").status, 200);
  const std::string base = platform::JoinPath(out.path(), "bundles");

  // With an empty body the export writes both stories into a folder named after the story id.
  const Reply all = studio.PostJSON("/api/export", "");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.body, "{\"files\":[\"index.html\",\"story.json\",\"public_story.json\"],\"out_dir\":" +
                          JsonText(platform::JoinPath(base, "rst_20261220_watkins_gt3_demo")) + ",\"public_only\":false}\n");
  EXPECT_TRUE(platform::Exists(platform::JoinPath(base, "rst_20261220_watkins_gt3_demo/story.json")));

  // The spaces around the folder name are trimmed. A public-only export must leave story.json out
  // of both the reply and the folder.
  const Reply pub = studio.PostJSON("/api/export", R"({"public_only":true,"subdir":" shared-1 "})");
  ASSERT_EQ(pub.status, 200) << pub.body;
  EXPECT_EQ(Object(pub).at("files"), boost::json::array({"index.html", "public_story.json"}));
  EXPECT_FALSE(platform::Exists(platform::JoinPath(base, "shared-1/story.json")));
  EXPECT_TRUE(platform::Exists(platform::JoinPath(base, "shared-1/public_story.json")));

  {
    // In a raw string the escape stays as text, so it is the JSON parser that makes the NUL. It is
    // refused with the path error, not the one for folder names.
    const Reply r = studio.PostJSON("/api/export", R"({"subdir":"a\u0000b"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), "invalid file path");
  }
  // "." and ".." consist only of characters the message permits and are refused all the same,
  // since they would name the base itself or its parent.
  for (const char* subdir : {"..", "../escape", "a/b", "a\\b", ".", "/tmp"}) {
    SCOPED_TRACE(subdir);
    const Reply r = studio.PostJSON("/api/export", "{\"subdir\":" + JsonText(subdir) + "}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), "invalid export folder name (use letters, digits, '.', '_', '-')");
  }
  // This is where "../escape" would have ended up, beside the base folder.
  EXPECT_FALSE(platform::Exists(platform::JoinPath(out.path(), "escape")));
  EXPECT_EQ(studio.PostJSON("/api/export", "{\"public_only\":1}").status, 400);
  EXPECT_EQ(studio.PostJSON("/api/export", "{oops").status, 400);

  // Public-only with no public story stored: refused with the reason.
  ASSERT_EQ(studio.PostJSON("/api/analyze", "{\"file_path\":" + JsonText(kShortKtb) + "}").status, 200);
  const Reply refused = studio.PostJSON("/api/export", R"({"public_only":true})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.Error(), story::ErrVisibleUINotAllowed.message());
}

TEST_F(StudioEndpoints, ConcurrentAnalysesAndReadersShareTheState) {
  LW_NEED_SHARED_FIXTURES();
  std::vector<std::future<int>> work;
  for (int i = 0; i < 6; ++i) {
    // By i % 3, requests 0 and 3 load the demo, 1 and 4 upload, and 2 and 5 read the status. The
    // index is captured by value because the loop changes it while the tasks run.
    work.push_back(std::async(std::launch::async, [&, i] {
      if (i % 3 == 0) return studio.PostJSON("/api/demo", "{}").status;
      if (i % 3 == 1) return Upload("s.ktb", ktb, {{"video_ui_hidden", "1"}}).status;
      return studio.Get("/api/status").status;
    }));
  }
  // Waits for all six before the state is read. A status read succeeds even if it arrives before
  // any story is loaded.
  for (auto& w : work) EXPECT_EQ(w.get(), 200);
  const StatusResponse s = studio.server().snapshotStatus();
  // Either kind of analysis may finish last, so both source kinds are correct.
  EXPECT_TRUE(s.source_kind == "ktb" || s.source_kind == "demo (ktb)") << s.source_kind;
  EXPECT_TRUE(Uploads().empty());
}

// Holds only the service, because each test needs its own configuration. A studio made inside a
// test is destroyed before the service it talks to.
class StudioUpdateEndpoints : public ::testing::Test {
 protected:
  updater::testing::UpdateService service;
};

TEST_F(StudioUpdateEndpoints, CheckReportsTheServiceOrWhyItCouldNot) {
  // The trailing slash is deliberate: the check must still reach "/api/version" on the service.
  Studio studio{Config{.WorkerURL = service.BaseURL() + "/"}};
  service.SetReply("/api/version", updater::testing::Reply::Body(
                                       R"({"latest_version":"0.2.0","min_client_version":"0.1.0",)"
                                       R"("download_url":"https://example.test/dl","manifest_url":"x"})"));
  const Reply newer = studio.Get("/api/update/check");
  EXPECT_EQ(newer.status, 200);
  // The keys are in alphabetical order, and the service's manifest_url is not passed on.
  EXPECT_EQ(newer.body,
            "{\"current_version\":\"0.1.1\",\"download_url\":\"https://example.test/dl\",\"latest_version\":\"0.2.0\","
            "\"min_client_version\":\"0.1.0\",\"update_available\":true}\n");

  // The latest version equals the running one, 0.1.1, so there is nothing to offer.
  service.SetReply("/api/version", updater::testing::Reply::Body(R"({"latest_version":"0.1.1"})"));
  EXPECT_EQ(Object(studio.Get("/api/update/check")).at("update_available"), false);

  service.SetReply("/api/version", updater::testing::Reply::Body("nope", 500));
  // A failed check still answers 200, with the reason in the error field and no update offered, so
  // the page can show it as an ordinary result.
  const Reply failed = studio.Get("/api/update/check");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body,
            "{\"current_version\":\"0.1.1\",\"error\":\"fetch version info: HTTP 500\",\"update_available\":false}\n");

  // Port 1 on the loopback address stands for a service that cannot be reached; no version can be
  // reported, so that key is left out.
  Studio offline{Config{.WorkerURL = "http://127.0.0.1:1"}};
  const auto o = Object(offline.Get("/api/update/check"));
  EXPECT_EQ(o.at("update_available"), false);
  EXPECT_FALSE(o.contains("latest_version"));
  EXPECT_TRUE(std::string(o.at("error").as_string()).starts_with("fetch version info: ")) << o;
  EXPECT_EQ(offline.Send(Request{.method = "POST", .target = "/api/update/check"}).status, 405);
}

TEST_F(StudioUpdateEndpoints, ApplyRunsOneInstallAtATime) {
  // Declared before the studio, so they outlive it: the update function holds references to all of
  // them.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  updater::Options seen;
  Config cfg{.WorkerURL = service.BaseURL()};
  // Takes the place of the real install. It records its options, announces that it has begun and
  // then waits; the wait gives up the mutex, which lets the test thread take it and set the
  // release flag.
  cfg.UpdateFunc = [&](const base::Context&, const updater::Options& o) -> base::Result<updater::UpdateResult> {
    std::unique_lock lock(mu);
    seen = o;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return updater::UpdateResult{.Updated = true, .CurrentVersion = "0.1.1", .TargetVersion = "0.2.0",
                                 .BinaryName = "lapwright-windows-amd64.exe", .ExecutablePath = "C:\\lw.exe",
                                 .SHA256 = "ab", .DownloadURL = "u"};
  };
  Studio studio{cfg};
  // Sent from another thread, because the reply does not come until the install is released.
  auto first = std::async(std::launch::async, [&] { return studio.PostJSON("/api/update/apply", "{}"); });
  {
    std::unique_lock lock(mu);
    // Without this wait the second request might arrive first, become the install itself and block
    // for good, since the release comes only after its reply.
    cv.wait(lock, [&] { return entered; });
  }
  const Reply second = studio.PostJSON("/api/update/apply", "{}");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.Error(), "an update is already being installed");
  {
    std::lock_guard lock(mu);
    // Set under the mutex so that the waiting install cannot miss the change between testing the
    // flag and going to sleep.
    release = true;
  }
  cv.notify_all();
  // Once this reply is in, the install has returned, so its recorded options can be read below
  // without the lock.
  const Reply done = first.get();
  EXPECT_EQ(done.status, 200);
  // The backslash in the path is escaped once for JSON and again for C++, hence four in the source
  // for one in the path.
  EXPECT_EQ(done.body,
            "{\"updated\":true,\"current_version\":\"0.1.1\",\"target_version\":\"0.2.0\",\"binary_name\":"
            "\"lapwright-windows-amd64.exe\",\"executable_path\":\"C:\\\\lw.exe\",\"sha256\":\"ab\",\"download_url\":\"u\"}\n");
  EXPECT_EQ(seen.BaseURL, service.BaseURL());
  EXPECT_EQ(seen.CurrentVersion, "0.1.1");
  EXPECT_FALSE(seen.Force);
  EXPECT_FALSE(seen.CheckOnly);
  // Once the first is over, another may run.
  EXPECT_EQ(studio.PostJSON("/api/update/apply", "{}").status, 200);
}

TEST_F(StudioUpdateEndpoints, ApplyFailureIsAnOutsideFailure) {
  // The real self-update: the service's manifest is not signed by a release key.
  service.ServeManifest(updater::testing::ManifestJSON("0.2.0", {{"lapwright-linux-amd64", "00", 1}}));
  Studio studio{Config{.WorkerURL = service.BaseURL()}};
  const Reply r = studio.PostJSON("/api/update/apply", "{}");
  // The request itself was sound and what the service supplied was not, hence 502 and not 400.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "manifest Ed25519 signature verification failed");
}

}  // namespace
}  // namespace lapwright::localui::testing
