// Address checks, export folder names and small form rules.

#include <gtest/gtest.h>


#include "harness.h"
#include "localui/addr.h"
#include "localui/internal.h"
#include "localui/server.h"
#include "platform/platform.h"
#include "common/env.h"

namespace lapwright::localui {
namespace {

// Runs each address through isLoopbackAddr, which returns the host alone in a canonical spelling,
// without port or brackets, or an error whose full text is compared.
TEST(StudioIsLoopbackAddr, AcceptsLoopbackOnly) {
  struct Row {
    const char* addr;
    const char* canonical;  // nullptr: refused
    const char* error;
  };
  const std::vector<Row> rows = {
      {"127.0.0.1:0", "127.0.0.1", nullptr},
      {" 127.0.0.1:8080 ", "127.0.0.1", nullptr},
      {"localhost:0", "localhost", nullptr},
      {"LOCALHOST:9", "localhost", nullptr},
      {"127.0.0.2:7000", "127.0.0.2", nullptr},
      {"127.255.255.254:1", "127.255.255.254", nullptr},
      {"[::1]:0", "::1", nullptr},
      {"[0:0:0:0:0:0:0:1]:5", "::1", nullptr},
      {"[::ffff:127.0.0.1]:5", "127.0.0.1", nullptr},
      {"0.0.0.0:80", nullptr,
       "refusing non-loopback --addr \"0.0.0.0:80\" (use 127.0.0.1:0, localhost:<port>, or [::1]:<port>)"},
      {":8080", nullptr, "refusing non-loopback --addr \":8080\" (use 127.0.0.1:0, localhost:<port>, or [::1]:<port>)"},
      {"studio.local:80", nullptr,
       "refusing non-loopback --addr \"studio.local:80\" (use 127.0.0.1:0, localhost:<port>, or [::1]:<port>)"},
      {"192.168.0.4:80", nullptr,
       "refusing non-loopback --addr \"192.168.0.4:80\" (use 127.0.0.1:0, localhost:<port>, or [::1]:<port>)"},
      {"[::]:80", nullptr, "refusing non-loopback --addr \"[::]:80\" (use 127.0.0.1:0, localhost:<port>, or [::1]:<port>)"},
      {"127.0.0.01:80", nullptr,
       "refusing non-loopback --addr \"127.0.0.01:80\" (use 127.0.0.1:0, localhost:<port>, or [::1]:<port>)"},
      {"127.0.0.1", nullptr,
       "invalid --addr \"127.0.0.1\" (expected loopback host:port): address 127.0.0.1: missing port in address"},
      {"::1:80", nullptr, "invalid --addr \"::1:80\" (expected loopback host:port): address ::1:80: too many colons in address"},
      {"[::1:80", nullptr, "invalid --addr \"[::1:80\" (expected loopback host:port): address [::1:80: missing ']' in address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.addr);
    auto got = isLoopbackAddr(row.addr);
    if (row.canonical != nullptr) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, row.canonical);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), row.error);
    }
  }
}

TEST(StudioIsLoopbackHostname, ExactNamesOnly) {
  for (const char* ok : {"127.0.0.1", "localhost", "LocalHost", "::1", "[::1]", "[[127.0.0.1]]"}) {
    EXPECT_TRUE(isLoopbackHostname(ok)) << ok;
  }
  for (const char* bad : {"", "[]", "127.0.0.2", "127.0.0.1.evil.test", "localhost.", "0.0.0.0", "::", "0:0:0:0:0:0:0:1"}) {
    EXPECT_FALSE(isLoopbackHostname(bad)) << bad;
  }
}

// The result is lower-cased and keeps its dot. Both slash and backslash end a folder name, so the
// dot in "C:\\dir.ktb\\session" belongs to the folder and the file has no extension.
TEST(StudioFileExtension, LastDotOfTheLastElement) {
  EXPECT_EQ(internal::fileExtension("Session.KTB"), ".ktb");
  EXPECT_EQ(internal::fileExtension("a.telemetry.json"), ".json");
  EXPECT_EQ(internal::fileExtension("session.ktb.txt"), ".txt");
  EXPECT_EQ(internal::fileExtension("C:\\dir.ktb\\session"), "");
  EXPECT_EQ(internal::fileExtension("/dir.json/session"), "");
  EXPECT_EQ(internal::fileExtension("noext"), "");
}

// Surrounding spaces and letter case are ignored, but the whole word must match: "y" and "truee"
// are false, and so is any number but 1 among those tried.
TEST(StudioParseBoolForm, OnlyTheFourTrueWords) {
  for (const char* t : {"1", "on", "yes", "true", " TRUE ", "Yes"}) EXPECT_TRUE(internal::parseBoolForm(t)) << t;
  for (const char* f : {"", "0", "false", "off", "y", "truee", "2"}) EXPECT_FALSE(internal::parseBoolForm(f)) << f;
}

TEST(StudioSanitizeExportDir, OneFolderBelowTheBase) {
  testing::TempDir tmp;
  const std::string base = tmp.path() + "/bundles";
  struct Row {
    const char* name;
    std::string subdir;
    std::string want;  // "" with error
    const char* error;
  };
  const char* bad = "invalid export folder name (use letters, digits, '.', '_', '-')";
  // The length limit is tested on both sides, 64 accepted and 65 refused. "..", "a..b", "." and
  // "-rf" use only characters the error text permits, so they show that dots and a leading dash
  // have rules of their own beyond the character set.
  const std::vector<Row> rows = {
      {"blank uses the story id", "  ", platform::JoinPath(base, "rst_1"), nullptr},
      {"plain name", "race-01_v1.2", platform::JoinPath(base, "race-01_v1.2"), nullptr},
      {"64 characters", std::string(64, 'a'), platform::JoinPath(base, std::string(64, 'a')), nullptr},
      {"65 characters", std::string(65, 'a'), "", bad},
      {"parent", "..", "", bad},
      {"dots inside", "a..b", "", bad},
      {"lone dot", ".", "", bad},
      {"slash", "a/b", "", bad},
      {"backslash", "a\\b", "", bad},
      {"absolute", "/etc", "", bad},
      {"leading dash", "-rf", "", bad},
      {"space inside", "my race", "", bad},
      {"non-ASCII", "rennen\xc3\xa4", "", bad},
  };
  // The base folder does not exist yet during these rows, so a valid name must be accepted before
  // anything has been created on disk.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = internal::sanitizeExportDir(base, row.subdir, "rst_1");
    if (row.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), row.error);
    }
  }
  // A link put in the export's place would carry the bundle elsewhere.
  // (Wine makes no links: there this case cannot run.)
  ASSERT_TRUE(platform::MkdirAll(base, 0755).has_value());
  // The name "linked" passes every spelling rule, yet it points to the parent of base. Only
  // resolving the link reveals that, hence the different error.
  if (lapwright::testing::MakeSymlink(tmp.path(), platform::JoinPath(base, "linked"), true)) {
    auto linked = internal::sanitizeExportDir(base, "linked", "rst_1");
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().message(), "export path escapes base directory");
  } else {
    // A failed link is tolerated under Wine alone; on other systems it fails the test, so the case
    // cannot be skipped unnoticed.
    EXPECT_TRUE(lapwright::testing::UnderWine()) << "no symbolic link made";
  }
  // A relative base is taken from the working directory.
  auto rel = internal::sanitizeExportDir("out/bundles", "", "rst_1");
  ASSERT_TRUE(rel.has_value());
  // The empty folder name falls back to the id, so from /w the result is /w/out/bundles/rst_1.
  EXPECT_EQ(*rel, platform::JoinPath(*platform::Getwd(), "out/bundles/rst_1"));
}

// 32 hex digits hold 16 bytes. Two equal tokens in a row would point to a fixed or reseeded
// source, since chance alone practically never repeats that many.
TEST(StudioRandomToken, FreshHexEachTime) {
  const std::string a = internal::randomCSRFToken(), b = internal::randomCSRFToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace lapwright::localui
