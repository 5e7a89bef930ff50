#include "render/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/platform.h"
#include "render/sample_stories.h"
#include "common/env.h"
#include "base/gofmt.h"

namespace lapwright::render {
namespace {

// The text between the first `open` after `from` and the following `close`.
std::string between(const std::string& page, const std::string& open, const std::string& close,
                    std::size_t from = 0) {
  const std::size_t a = page.find(open, from);
  if (a == std::string::npos) return "<missing " + open + ">";
  const std::size_t b = page.find(close, a + open.size());
  if (b == std::string::npos) return "<unclosed " + open + ">";
  return page.substr(a + open.size(), b - a - open.size());
}

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

const std::string kPrivOpen = "<script id=\"story-data-private\" type=\"application/json\">";
const std::string kPubOpen = "<script id=\"story-data-public\" type=\"application/json\">";

TEST(Sha256Base64, KnownDigests) {
  EXPECT_EQ(sha256Base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(sha256Base64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_EQ(sha256Base64(std::string("a\0b", 3)).size(), 44u);
}

TEST(EscapeEmbeddedJSON, Cases) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"plain", R"({"a":"b"})", R"({"a":"b"})"},
      {"script close", "\"</script><!--\"", "\"\\u003c/script>\\u003c!--\""},
      {"every lt", "<<", "\\u003c\\u003c"},
      {"line separator", "\"a\xE2\x80\xA8" "b\"", "\"a\\u2028b\""},
      {"paragraph separator", "\xE2\x80\xA9", "\\u2029"},
      {"other E2 80 sequence untouched", "\xE2\x80\x94", "\xE2\x80\x94"},
      {"truncated sequence at end untouched", "x\xE2\x80", "x\xE2\x80"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(escapeEmbeddedJSON(row.in), row.want);
  }
}

TEST(RenderHTML, RequiresAStory) {
  const story::Story pub = samples::PublicFromRich();
  const story::Story priv = samples::RichPrivateStory();
  for (const auto& [name, p, opts] : {std::tuple{"nothing", (const story::Story*)nullptr, Options{}},
                                      std::tuple{"public only flag, no public", &priv, Options{.PublicOnly = true}}}) {
    SCOPED_TRACE(name);
    auto page = RenderHTML(p, nullptr, opts);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), "at least one story (private or public) is required to render HTML");
  }
}

TEST(RenderHTML, PageLayoutAndPolicy) {
  const story::Story priv = samples::RichPrivateStory();
  const story::Story pub = samples::PublicFromRich();
  auto page = RenderHTML(&priv, &pub, Options{});
  ASSERT_TRUE(page) << page.error().message();
  const std::string& html = *page;

  const std::string css = between(html, "<style>", "</style>\n</head>\n<body>\n");
  const std::size_t scriptAt = html.rfind("<script>");
  ASSERT_NE(scriptAt, std::string::npos);
  const std::string js = between(html, "<script>", "</script>\n</body>\n</html>\n", scriptAt);
  ASSERT_FALSE(css.empty());
  ASSERT_FALSE(js.empty());

  const std::string policy =
      "default-src 'none'; script-src 'sha256-" + sha256Base64(js) + "'; style-src 'sha256-" + sha256Base64(css) +
      "'; media-src 'self' https:; img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
      "form-action 'none';";
  EXPECT_EQ(ContentSecurityPolicy(js, css), policy);
  const std::string head =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">\n"
      "<title>lapwright \xC2\xB7 Interactive 3D Lapwrightboard</title>\n<style>";
  EXPECT_EQ(html.substr(0, head.size()), head);
  EXPECT_TRUE(html.ends_with("</script>\n</body>\n</html>\n"));

  // Markup, then private data, then public data, then the script, with
  // nothing in between but the newline after each data element.
  const std::size_t body = html.find("<body>\n") + 7;
  const std::size_t priv0 = html.find(kPrivOpen);
  const std::size_t pub0 = html.find(kPubOpen);
  ASSERT_NE(priv0, std::string::npos);
  ASSERT_NE(pub0, std::string::npos);
  EXPECT_LT(body, priv0);
  EXPECT_LT(priv0, pub0);
  EXPECT_LT(pub0, scriptAt);
  EXPECT_TRUE(html.substr(body).starts_with("<div class=\"app\" id=\"app\">"));
  EXPECT_EQ(html.substr(priv0 - 1, 1), "\n") << "markup ends with its own newline";
  auto privJSON = story::MarshalStory(priv, story::JsonForm::kPage);
  auto pubJSON = story::MarshalStory(pub, story::JsonForm::kPage);
  ASSERT_TRUE(privJSON && pubJSON);
  EXPECT_EQ(html.substr(priv0, pub0 - priv0), kPrivOpen + escapeEmbeddedJSON(*privJSON) + "</script>\n");
  EXPECT_EQ(html.substr(pub0, scriptAt - pub0), kPubOpen + escapeEmbeddedJSON(*pubJSON) + "</script>\n");

  // The ids the viewer binds are all in the markup.
  for (const char* id : {"track-title", "car-name", "session-meta", "pos-pill", "arch-pill", "btn-private",
                         "btn-public", "privacy-banner", "banner-text", "banner-checks", "scene", "hud-title",
                         "hud-sub", "btn-play", "btn-speed", "btn-reset", "play-scrub", "play-label", "tab-moments",
                         "tab-corners", "tab-laps", "dock-body", "tension-svg", "tension-meta", "tooltip"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(count(html, std::string("id=\"") + id + "\""), 1u);
  }
  // Inline handlers would be refused by the policy and are never used.
  EXPECT_EQ(count(html.substr(0, priv0), " on"), 0u);
}

// The embedded assets are the source files byte for byte (the build step
// must not re-encode, trim or add anything), so what was reviewed is served.
TEST(RenderHTML, AssetsAreTheSourceFilesExactly) {
  const story::Story pub = samples::EmptyListsStory();
  auto page = RenderHTML(nullptr, &pub, Options{});
  ASSERT_TRUE(page);
  auto file = [](const char* name) {
    auto data = platform::ReadFile(std::string(LAPWRIGHT_SOURCE_DIR) + "/src/render/assets/" + name);
    return data ? *data : std::string("<unreadable>");
  };
  // The script's files are joined in the order the build lists them.
  std::string js;
  for (const char* part : {"viewer/core.js", "viewer/scene.js", "viewer/panels.js", "viewer/laps.js", "viewer/main.js"}) {
    js += file(part);
  }
  const std::string css = file("viewer.css"), markup = file("viewer.html");
  EXPECT_NE(page->find("<style>" + css + "</style>\n</head>\n<body>\n" + markup + kPubOpen), std::string::npos);
  EXPECT_TRUE(page->ends_with("</script>\n<script>" + js + "</script>\n</body>\n</html>\n"));
  // Non-ASCII text survives the build step (the hint's middle dots).
  EXPECT_NE(markup.find("Drag to orbit \xC2\xB7 Shift-drag"), std::string::npos);
}

// The lap document rides in one more data element after the stories,
// escaped the same way, and leaves the policy as it was.
TEST(RenderHTML, LapDataElement) {
  const story::Story pub = samples::PublicFromRich();
  const std::string laps = R"({"sectors":[{"name":"</script><script>alert(1)</script> "}],"laps":[]})";
  auto without = RenderHTML(nullptr, &pub, Options{});
  auto with = RenderHTML(nullptr, &pub, Options{.LapsJSON = laps});
  ASSERT_TRUE(without && with);
  EXPECT_EQ(count(*without, "id=\"lap-data\""), 0u);
  const std::string open = "<script id=\"lap-data\" type=\"application/json\">";
  ASSERT_EQ(count(*with, open), 1u);
  EXPECT_EQ(between(*with, open, "</script>"), escapeEmbeddedJSON(laps));
  EXPECT_GT(with->find(open), with->find(kPubOpen));
  EXPECT_LT(with->find(open), with->rfind("<script>"));
  EXPECT_EQ(between(*with, "http-equiv=\"Content-Security-Policy\" content=\"", "\""),
            between(*without, "http-equiv=\"Content-Security-Policy\" content=\"", "\""));
  // Take the element out again and the page is the page without it.
  std::string stripped = *with;
  const std::size_t at = stripped.find(open);
  stripped.erase(at, stripped.find("</script>\n", at) + 10 - at);
  EXPECT_EQ(stripped, *without);
}

TEST(RenderHTML, WhichStoriesAreEmbedded) {
  const story::Story priv = samples::RichPrivateStory();
  const story::Story pub = samples::PublicFromRich();
  struct Row {
    const char* name;
    const story::Story* priv;
    const story::Story* pub;
    Options opts;
    bool wantPriv, wantPub;
  };
  const Row rows[] = {
      {"public only", nullptr, &pub, {}, false, true},
      {"both with PublicOnly", &priv, &pub, {.PublicOnly = true}, false, true},
      {"private only", &priv, nullptr, {}, true, false},
      {"both", &priv, &pub, {}, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto page = RenderHTML(row.priv, row.pub, row.opts);
    ASSERT_TRUE(page);
    EXPECT_EQ(count(*page, kPrivOpen), row.wantPriv ? 1u : 0u);
    EXPECT_EQ(count(*page, kPubOpen), row.wantPub ? 1u : 0u);
    EXPECT_EQ(page->find("Sam Verhoeven") != std::string::npos, row.wantPriv);
    EXPECT_EQ(page->find("sam.verhoeven@example.com") != std::string::npos, row.wantPriv);
  }
}

TEST(RenderHTML, HostileTextStaysInsideTheDataElement) {
  story::Story s = samples::EmptyListsStory();
  const std::string title = "</script><script>alert(1)</script> \xE2\x80\xA8 line \xE2\x80\xA9 para & <!--";
  s.session.track_name = title;
  auto page = RenderHTML(nullptr, &s, Options{});
  ASSERT_TRUE(page);
  const std::string data = between(*page, kPubOpen, "</script>");
  EXPECT_EQ(data.find('<'), std::string::npos);
  EXPECT_EQ(data.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(data.find("\xE2\x80\xA9"), std::string::npos);
  auto back = story::UnmarshalStory(data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->session.track_name, title);
  // One data element and one program script: nothing else opened a script.
  EXPECT_EQ(count(*page, "<script"), 2u);
}

TEST(RenderHTML, MarshalFailuresAreWrapped) {
  story::Story bad = samples::EmptyListsStory();
  bad.tension->push_back({.tension = std::numeric_limits<double>::quiet_NaN()});
  const story::Story good = samples::EmptyListsStory();
  auto priv = RenderHTML(&bad, &good, Options{});
  ASSERT_FALSE(priv);
  EXPECT_TRUE(priv.error().message().starts_with("marshal private story: json: unsupported value: "))
      << priv.error().message();
  auto pub = RenderHTML(&good, &bad, Options{});
  ASSERT_FALSE(pub);
  EXPECT_TRUE(pub.error().message().starts_with("marshal public story: ")) << pub.error().message();
}

// ---- Bundles ------------------------------------------------------------------

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::MakeTempDir("", "render-bundle-*");
    ASSERT_TRUE(dir);
    root_ = *dir;
  }
  void TearDown() override { (void)platform::RemoveAll(root_); }

  std::string path(const std::string& name) const { return platform::JoinPath(root_, name); }
  static unsigned mode(const std::string& p) {
    auto info = platform::Stat(p);
    return info ? info->mode & 0777 : 01000;
  }
  // The mode Stat reports for a POSIX mode. Windows keeps only whether a
  // file is the user's alone (a DACL for the user only) and, for folders
  // and programs, the execute bits: 0755 reads 0777 there, 0600 stays.
  static unsigned want(unsigned posix) {
#if defined(_WIN32)
    const unsigned base = (posix & 0100) ? 0777 : 0666;
    return (posix & 0077) == 0 ? base & 0700 : base;
#else
    return posix;
#endif
  }
  static bool exists(const std::string& p) { return platform::Exists(p); }
  static void put(const std::string& p, const std::string& data) {
    auto f = platform::CreateFile(p, 0666, false);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->WriteAll(data));
    ASSERT_TRUE(f->Close());
    ASSERT_TRUE(platform::Chmod(p, 0666));
  }
  static std::string read(const std::string& p) {
    auto data = platform::ReadFile(p);
    return data ? *data : "<unreadable>";
  }

  std::string root_;
  const story::Story priv_ = samples::RichPrivateStory();
  const story::Story pub_ = samples::PublicFromRich();
};

TEST_F(BundleTest, LayoutAndModes) {
  struct Row {
    const char* name;
    const story::Story* priv;
    const story::Story* pub;
    Options opts;
    unsigned dirMode, indexMode;
    bool storyJSON, publicJSON;
  };
  const Row rows[] = {
      {"public only", nullptr, &pub_, {}, 0755, 0644, false, true},
      {"both with PublicOnly", &priv_, &pub_, {.PublicOnly = true}, 0755, 0644, false, true},
      {"private only", &priv_, nullptr, {}, 0700, 0600, true, false},
      {"both", &priv_, &pub_, {}, 0700, 0600, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = path(std::string(row.name) + "/nested/out");
    // Files from an earlier export of the other kind must not survive.
    ASSERT_TRUE(platform::MkdirAll(dir, 0755));
    put(platform::JoinPath(dir, "story.json"), "stale private");
    put(platform::JoinPath(dir, "public_story.json"), "stale public");

    auto written = WriteBundle(dir, row.priv, row.pub, row.opts);
    ASSERT_TRUE(written) << written.error().message();
    // An existing folder keeps its mode unless the bundle is private.
    EXPECT_EQ(mode(dir), want(row.dirMode));
    EXPECT_EQ(mode(platform::JoinPath(dir, "index.html")), want(row.indexMode));
    auto page = RenderHTML(row.priv, row.pub, row.opts);
    ASSERT_TRUE(page);
    EXPECT_EQ(read(platform::JoinPath(dir, "index.html")), *page);

    EXPECT_EQ(exists(platform::JoinPath(dir, "story.json")), row.storyJSON);
    if (row.storyJSON) {
      EXPECT_EQ(mode(platform::JoinPath(dir, "story.json")), want(0600u));
      EXPECT_EQ(read(platform::JoinPath(dir, "story.json")), *story::MarshalStory(*row.priv, story::JsonForm::kFile));
    }
    EXPECT_EQ(exists(platform::JoinPath(dir, "public_story.json")), row.publicJSON);
    if (row.publicJSON) {
      EXPECT_EQ(mode(platform::JoinPath(dir, "public_story.json")), want(0644u));
      EXPECT_EQ(read(platform::JoinPath(dir, "public_story.json")),
                *story::MarshalStory(*row.pub, story::JsonForm::kFile));
    }
    // Nothing else: no temporary files left behind.
    EXPECT_EQ(platform::Glob(platform::JoinPath(dir, "*")).size(),
              1u + (row.storyJSON ? 1u : 0u) + (row.publicJSON ? 1u : 0u));
    EXPECT_TRUE(platform::Glob(platform::JoinPath(dir, ".*tmp*")).empty());
  }
}

// laps.json holds the bytes the page embeds, takes the page's mode, and a
// bundle written without a lap document loses an earlier one.
TEST_F(BundleTest, LapDocumentBesideTheStories) {
  const std::string laps = R"({"schema_version":"1.0","laps":[]})";
  struct Row {
    const char* name;
    const story::Story* priv;
    Options opts;
    unsigned lapsMode;
  };
  const Row rows[] = {
      {"private", &priv_, {.LapsJSON = laps}, 0600},
      {"public only", &priv_, {.PublicOnly = true, .LapsJSON = laps}, 0644},
      {"no lap document", &priv_, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = path(row.name);
    ASSERT_TRUE(platform::MkdirAll(dir, 0755));
    put(platform::JoinPath(dir, "laps.json"), "stale laps");
    auto written = WriteBundle(dir, row.priv, &pub_, row.opts);
    ASSERT_TRUE(written) << written.error().message();
    const std::string file = platform::JoinPath(dir, "laps.json");
    ASSERT_EQ(exists(file), row.lapsMode != 0);
    if (row.lapsMode == 0) continue;
    EXPECT_EQ(mode(file), want(row.lapsMode));
    EXPECT_EQ(read(file), laps);
    EXPECT_EQ(read(platform::JoinPath(dir, "index.html")), *RenderHTML(row.priv, &pub_, row.opts));
  }
}

TEST_F(BundleTest, NewFoldersGetTheModeOfTheBundle) {
  ASSERT_TRUE(WriteBundle(path("pub/a"), nullptr, &pub_, Options{}));
  EXPECT_EQ(mode(path("pub")), want(0755u));
  EXPECT_EQ(mode(path("pub/a")), want(0755u));
  ASSERT_TRUE(WriteBundle(path("priv/a"), &priv_, nullptr, Options{}));
  EXPECT_EQ(mode(path("priv")), want(0700u));
  EXPECT_EQ(mode(path("priv/a")), want(0700u));
}

TEST_F(BundleTest, ReexportRestoresModes) {
  const std::string dir = path("bundle");
  ASSERT_TRUE(WriteBundle(dir, &priv_, &pub_, Options{}));
  for (const char* name : {"index.html", "story.json", "public_story.json"}) {
    ASSERT_TRUE(platform::Chmod(platform::JoinPath(dir, name), 0666));
  }
  ASSERT_TRUE(platform::Chmod(dir, 0777));
  ASSERT_TRUE(WriteBundle(dir, &priv_, &pub_, Options{}));
  EXPECT_EQ(mode(dir), want(0700u));
  EXPECT_EQ(mode(platform::JoinPath(dir, "index.html")), want(0600u));
  EXPECT_EQ(mode(platform::JoinPath(dir, "story.json")), want(0600u));
  EXPECT_EQ(mode(platform::JoinPath(dir, "public_story.json")), want(0644u));
}

TEST_F(BundleTest, MissingStoryFailsAfterCleaningTheFolder) {
  for (const auto& [name, p, opts] :
       {std::tuple{"nothing", (const story::Story*)nullptr, Options{}},
        std::tuple{"PublicOnly without public", &priv_, Options{.PublicOnly = true}}}) {
    SCOPED_TRACE(name);
    const std::string dir = path(name);
    ASSERT_TRUE(platform::MkdirAll(dir, 0755));
    put(platform::JoinPath(dir, "story.json"), "stale");
    put(platform::JoinPath(dir, "public_story.json"), "stale");
    auto written = WriteBundle(dir, p, nullptr, opts);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "at least one story (private or public) is required to render HTML");
    EXPECT_FALSE(exists(platform::JoinPath(dir, "story.json")));
    EXPECT_FALSE(exists(platform::JoinPath(dir, "public_story.json")));
    EXPECT_FALSE(exists(platform::JoinPath(dir, "index.html")));
  }
}

TEST_F(BundleTest, BlankDirectoryIsRefusedUntouched) {
  for (const char* dir : {"", "   ", " \t\n", "\u3000", "\u00a0 \u2003"}) {
    SCOPED_TRACE(::testing::PrintToString(dir));
    auto written = WriteBundle(dir, &priv_, &pub_, Options{});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "output directory is required");
    if (*dir != '\0') {
      EXPECT_FALSE(platform::Exists(dir));
    }
  }
}

TEST_F(BundleTest, FolderThatCannotBeCreated) {
  put(path("file"), "x");
  const std::string dir = path("file/bundle");
  auto written = WriteBundle(dir, nullptr, &pub_, Options{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "create output dir " + base::Quote(dir) + ": mkdir " + path("file") + ": not a directory");
}

TEST_F(BundleTest, WriteFailuresNameTheFileAndKeepTheOldPage) {
  const std::string dir = path("bundle");
  ASSERT_TRUE(WriteBundle(dir, nullptr, &pub_, Options{}));
  const std::string oldPage = read(platform::JoinPath(dir, "index.html"));

  // A folder where story.json belongs cannot be replaced by a file: the fresh
  // index.html stays beside it, as the step order promises.
  ASSERT_TRUE(platform::MkdirAll(platform::JoinPath(dir, "story.json/keep"), 0755));
  auto written = WriteBundle(dir, &priv_, &pub_, Options{});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("write story.json: rename ")) << written.error().message();
  auto fresh = RenderHTML(&priv_, &pub_, Options{});
  EXPECT_EQ(read(platform::JoinPath(dir, "index.html")), *fresh);
  EXPECT_TRUE(platform::Glob(platform::JoinPath(dir, ".*tmp*")).empty());

  // The same for index.html itself: the call fails and no half page appears.
  const std::string dir2 = path("bundle2");
  ASSERT_TRUE(platform::MkdirAll(platform::JoinPath(dir2, "index.html/keep"), 0755));
  written = WriteBundle(dir2, nullptr, &pub_, Options{});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("write index.html: rename ")) << written.error().message();
  EXPECT_FALSE(exists(platform::JoinPath(dir2, "public_story.json")));
  EXPECT_TRUE(platform::Glob(platform::JoinPath(dir2, ".*tmp*")).empty());
  (void)oldPage;
}

TEST_F(BundleTest, StaleFileThatCannotBeRemoved) {
  const std::string dir = path("bundle");
  ASSERT_TRUE(platform::MkdirAll(platform::JoinPath(dir, "story.json/keep"), 0755));
  auto written = WriteBundle(dir, nullptr, &pub_, Options{});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("remove stale story.json: remove ")) << written.error().message();
  EXPECT_FALSE(exists(platform::JoinPath(dir, "index.html")));
}

TEST_F(BundleTest, WriteFileModeReplacesAndSetsMode) {
  const std::string file = path("data.txt");
  put(file, "a much longer old content that must not survive");
  ASSERT_TRUE(internal::writeFileMode(file, "new", 0600));
  EXPECT_EQ(read(file), "new");
  EXPECT_EQ(mode(file), want(0600u));
  ASSERT_TRUE(internal::writeFileMode(file, "", 0644));
  EXPECT_EQ(read(file), "");
  EXPECT_EQ(mode(file), want(0644u));

  // A link in place of the file is replaced, not written through.
  const std::string target = path("target.txt");
  put(target, "keep");
  // (Wine makes no links: there this case cannot run.)
  if (lapwright::testing::MakeSymlink(target, path("link.txt"))) {
    ASSERT_TRUE(internal::writeFileMode(path("link.txt"), "fresh", 0600));
    EXPECT_EQ(read(target), "keep");
    EXPECT_EQ(read(path("link.txt")), "fresh");
  } else {
    EXPECT_TRUE(lapwright::testing::UnderWine()) << "no symbolic link made";
  }

  auto missing = internal::writeFileMode(path("no/such/dir/x"), "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::ErrNotExist)) << missing.error().message();
}

}  // namespace
}  // namespace lapwright::render
