/*
 * Checks the path helpers with tables of inputs and expected results, nearly all of it pure text
 * work that needs no files. Rows are written once in POSIX form: PosixOnly drops those that mean
 * something else on Windows, and Native turns the expected text into that system's separators.
 * Inputs are passed in unchanged, so on Windows the helpers must also accept forward slashes.
 * Cases that hold for one system only sit in the conditional block of JoinDirBase.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace lapwright::platform {
namespace {

// The tables are written with "/"; Go's Windows rules give the same results
// with backslashes. Rows of "//" (a UNC volume on Windows) and of backslash
// escapes (a separator there) are POSIX-only and skipped on Windows.
std::string Native(std::string s) {
#if defined(_WIN32)
  // Going byte by byte is fine for UTF-8, where the bytes of a multi-byte character are all above
  // 0x7F and cannot equal a slash.
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
#endif
  return s;
}

// Meant for a row's input, not its expected result. Off Windows it is always false, so every row
// runs.
bool PosixOnly(const std::string& s) {
#if defined(_WIN32)
  return s.find("//") != std::string::npos || s.find('\\') != std::string::npos;
#else
  (void)s;
  return false;
#endif
}

TEST(Paths, CleanLikeGo) {
  struct Row {
    const char* in;
    const char* want;
  };
  // In a relative path, ".." cancels the name before it and is kept once none is left: in
  // "abc/def/../../../ghi/jkl/../../../mno" two cancel def and abc, one stays, two cancel jkl and
  // ghi, one stays, giving "../../mno". In a rooted path the surplus ".." vanishes, so
  // "/abc/def/../../.." ends at "/".
  const Row rows[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"/abc/", "/abc"},
      {"//abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    if (PosixOnly(r.in)) continue;
    EXPECT_EQ(CleanPath(r.in), Native(r.want));
  }
}

TEST(Paths, JoinDirBase) {
  EXPECT_EQ(JoinPath("a", "b"), Native("a/b"));
  // A leading slash on the second part does not restart the path at the root.
  EXPECT_EQ(JoinPath("a/", "/b/"), Native("a/b"));
  // Empty parts are skipped; joining them with a separator would wrongly give "/b".
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  // Stays empty, whereas CleanPath turns an empty path into ".".
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/out", "../etc"), Native("/etc"));  // lexical: callers must check containment

  struct Row {
    const char* in;
    const char* dir;
    const char* base;
  };
  // A trailing slash is treated differently by the two: DirName cuts at the last slash, so
  // "/usr/bin/" gives "/usr/bin", while BaseName first drops the slash and gives "bin". Joining
  // the two results therefore need not restore the input.
  const Row rows[] = {
      {"", ".", "."},
      {".", ".", "."},
      {"/.", "/", "."},
      {"/", "/", "/"},
      {"////", "/", "/"},
      {"/foo", "/", "foo"},
      {"x/", "x", "x"},
      {"abc", ".", "abc"},
      {"abc/def", "abc", "def"},
      {"a/b/.x", "a/b", ".x"},
      {"a/b/c.", "a/b", "c."},
      {"a/b/c.x", "a/b", "c.x"},
      {"/usr/bin/", "/usr/bin", "bin"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    if (PosixOnly(r.in)) continue;
    EXPECT_EQ(DirName(r.in), Native(r.dir));
    EXPECT_EQ(BaseName(r.in), Native(r.base));
  }
  EXPECT_FALSE(IsAbsPath("a/b"));
  EXPECT_FALSE(IsAbsPath(""));
  // A relative path is resolved against the current folder and cleaned, so "x/.." disappears
  // though no x need exist.
  auto abs = AbsPath("x/../y");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(*abs, JoinPath(*Getwd(), "y"));
#if defined(_WIN32)
  // Drive letters: only "C:\..." is absolute; "\a" and "C:a" depend on the
  // current drive or its folder.
  EXPECT_EQ(PathSeparator(), '\\');
  EXPECT_FALSE(IsAbsPath("/a"));
  EXPECT_FALSE(IsAbsPath("C:a"));
  EXPECT_TRUE(IsAbsPath("C:\\a"));
  EXPECT_TRUE(IsAbsPath("d:/a"));
  // Forward slashes are accepted on input but come out as backslashes.
  EXPECT_EQ(CleanPath("C:/a/../b/"), "C:\\b");
  // The drive root cannot be climbed past, just like "/" on POSIX.
  EXPECT_EQ(CleanPath("C:\\..\\x"), "C:\\x");
  EXPECT_EQ(DirName("C:\\Überholmanöver\\レース.ktb"), "C:\\Überholmanöver");
  EXPECT_EQ(BaseName("C:\\Überholmanöver\\レース.ktb"), "レース.ktb");
  EXPECT_EQ(DirName("C:\\x"), "C:\\");
  EXPECT_EQ(JoinPath("C:\\out", "..\\etc"), "C:\\etc");
  EXPECT_EQ(*AbsPath("C:/a/./b/"), "C:\\a\\b");
#else
  EXPECT_TRUE(IsAbsPath("/a"));
  EXPECT_EQ(PathSeparator(), '/');
  EXPECT_EQ(*AbsPath("/a/./b/"), "/a/b");
#endif
}

TEST(Paths, MatchLikeGo) {
  struct Row {
    const char* pattern;
    const char* name;
    bool match;
    bool bad;
  };
  const Row rows[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "abc", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b", "a☺b", true, false},
      {"a[^a]b", "a☺b", true, false},
      {"a???b", "a☺b", false, false},
      {"a[!a]b", "a☺b", false, false},  // "!" is no negation
      {"[a-ζ]*", "α", true, false},
      {"*[a-ζ]", "A", false, false},
      {"a?b", "a/b", false, false},
      {"a*b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "x", true, false},
      {"[x\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[\\-x]", "a", false, false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x", "xxx", true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " ~ " + r.name);
    if (PosixOnly(r.pattern)) continue;
    auto got = MatchPattern(r.pattern, r.name);
    // For a malformed pattern the match column is ignored. The error is due even where the name
    // already differs, as with "a[" against "x", so a mismatch must not end the syntax check
    // early.
    if (r.bad) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrBadPattern));
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, r.match);
    }
  }
}

}  // namespace
}  // namespace lapwright::platform
