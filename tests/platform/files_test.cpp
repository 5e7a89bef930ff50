/*
 * Exercises the platform layer's file, lock, environment and limit calls against the real system.
 * The FilesTest cases share a fixture that makes a fresh temporary folder before each case and
 * deletes the tree after it, so no case sees another's files. Inside a case the order matters,
 * since later checks rely on what earlier steps left on disk. Failures are matched by error kind,
 * by exact message, or both, with the system's own wording taken from the testing constants. The
 * lock tests stand outside the fixture and make and remove their own folders.
 */
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "common/env.h"

namespace lapwright::platform {
namespace {

using lapwright::testing::kDirNotEmptyText;
using lapwright::testing::kFileExistsText;
using lapwright::testing::kNoSuchFileText;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MakeTempDir("", "lw-files-*");
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies can count on dir_
    // naming a real folder.
    ASSERT_TRUE(d.has_value()) << d.error().message();
    dir_ = *d;
  }
  void TearDown() override { (void)RemoveAll(dir_); }
  std::string P(const std::string& name) const { return JoinPath(dir_, name); }
  // Replaces a file that is already there, as the last argument to CreateFile asks for no
  // exclusivity. An ASSERT that fails here returns from this helper only: the calling test is
  // marked failed but carries on.
  void Write(const std::string& path, std::string_view data, unsigned mode = 0644) {
    auto f = CreateFile(path, mode, false);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_TRUE(f->WriteAll(data).has_value());
    ASSERT_TRUE(f->Close().has_value());
  }
  std::string dir_;
};

TEST_F(FilesTest, TempDirIsOwnerOnly) {
  auto info = Stat(dir_);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->is_dir);
  EXPECT_EQ(info->mode, 0700u);
  // rfind with position 0 can only match at the very start, so a result of 0 means "has this
  // prefix".
  EXPECT_EQ(BaseName(dir_).rfind("lw-files-", 0), 0u);
}

TEST_F(FilesTest, CreateReadAndPositionedReads) {
#if defined(_WIN32)
  Write(P("a.bin"), "0123456789", 0600);
#else
  // Pins the umask so that the caller's shell cannot alter the result: 0600 with 022 masked off is
  // still 0600. The mask belongs to the whole process, hence the restore straight after the write.
  const mode_t old = ::umask(022);
  Write(P("a.bin"), "0123456789", 0600);
  ::umask(old);
#endif
  auto info = Stat(P("a.bin"));
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->is_regular);
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_EQ(info->size, 10u);
  EXPECT_EQ(*ReadFile(P("a.bin")), "0123456789");

  auto f = OpenRead(P("a.bin"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f->Size(), 10u);
  // Must hold the largest n in the rows below, which is 8.
  char buf[8];
  struct Row {
    std::uint64_t offset;
    std::size_t n;
    std::string want;
  };
  // The file has 10 bytes, so asking for 8 at offset 6 gives the 4 that remain. Reading at the end
  // (10) or far past it (1000) is a success with a count of 0, not an error.
  for (const Row& r : {Row{0, 4, "0123"}, Row{6, 8, "6789"}, Row{10, 4, ""}, Row{1000, 4, ""}}) {
    SCOPED_TRACE(r.offset);
    auto got = f->ReadAt(buf, r.n, r.offset);
    ASSERT_TRUE(got.has_value());
    // Only the first *got bytes belong to this read; the rest of buf may still hold an earlier
    // row's data.
    EXPECT_EQ(std::string(buf, *got), r.want);
  }
  ASSERT_TRUE(f->Close().has_value());
  // Closing twice is reported, not ignored, and the message still carries the path after the
  // handle is gone.
  EXPECT_EQ(f->Close().error().message(), "close " + P("a.bin") + ": file already closed");
}

TEST_F(FilesTest, CreateTruncatesUnlessExclusive) {
  Write(P("x"), "long content");
  // Shorter than the first text on purpose: without truncation the file would read "newg content".
  Write(P("x"), "new");
  EXPECT_EQ(*ReadFile(P("x")), "new");
  // With the exclusive flag, an existing file is an error and must stay untouched.
  auto ex = CreateFile(P("x"), 0600, true);
  ASSERT_FALSE(ex.has_value());
  EXPECT_TRUE(ex.error().Is(ErrExist));
  EXPECT_EQ(ex.error().message(), "open " + P("x") + ": " + kFileExistsText);
  EXPECT_EQ(*ReadFile(P("x")), "new");  // nothing lost
}

TEST_F(FilesTest, ErrorsReadLikeGo) {
  auto missing = ReadFile(P("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + P("nope") + ": " + kNoSuchFileText);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_FALSE(missing.error().Is(ErrExist));

  // A folder fails at the read step, not at open, so the message starts with "read".
  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "read " + dir_ + ": is a directory");

  EXPECT_TRUE(Stat(P("nope")).error().Is(ErrNotExist));
  EXPECT_EQ(Lstat(P("nope")).error().message(), "lstat " + P("nope") + ": " + kNoSuchFileText);
  EXPECT_FALSE(Exists(P("nope")));
  // Remove treats a missing path as an error, unlike RemoveAll, which accepts one.
  EXPECT_TRUE(Remove(P("nope")).error().Is(ErrNotExist));
  EXPECT_TRUE(Rename(P("nope"), P("b")).error().Is(ErrNotExist));
}

TEST_F(FilesTest, MkdirAllRenameRemove) {
  const std::string deep = P("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0755).has_value());
  ASSERT_TRUE(MkdirAll(deep + "/", 0755).has_value());  // exists already
  EXPECT_TRUE(Stat(deep)->is_dir);
  Write(P("a/file"), "x");
  // A regular file stands where a folder is needed. The error names the part that blocked the way,
  // a/file, and not the full path asked for.
  auto over = MkdirAll(P("a/file/sub"), 0755);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "mkdir " + P("a/file") + ": not a directory");

  ASSERT_TRUE(Rename(P("a/file"), P("a/b/moved")).has_value());
  EXPECT_FALSE(Exists(P("a/file")));
  EXPECT_EQ(*ReadFile(P("a/b/moved")), "x");

  ASSERT_TRUE(Chmod(P("a/b/moved"), 0640).has_value());
#if defined(_WIN32)
  // No group bits on Windows: owner-only or not, and writable or not.
  EXPECT_EQ(Stat(P("a/b/moved"))->mode, 0666u);
  ASSERT_TRUE(Chmod(P("a/b/moved"), 0400).has_value());
  EXPECT_EQ(Stat(P("a/b/moved"))->mode, 0400u);
  // Writable again before the Remove below, since Windows' plain delete call refuses a file with
  // the read-only attribute.
  ASSERT_TRUE(Chmod(P("a/b/moved"), 0644).has_value());
#else
  EXPECT_EQ(Stat(P("a/b/moved"))->mode, 0640u);
#endif

  // Remove does not recurse: "a" still holds b, with c and moved inside it.
  auto notempty = Remove(P("a"));
  ASSERT_FALSE(notempty.has_value());
  EXPECT_EQ(notempty.error().message(), "remove " + P("a") + ": " + kDirNotEmptyText);
  ASSERT_TRUE(Remove(P("a/b/moved")).has_value());
  // Leaves a/b in place, which the link check further down needs.
  ASSERT_TRUE(Remove(deep).has_value());  // empty folder

  // Wine's CreateSymbolicLinkW succeeds without making a link: there the
  // link cases cannot run.
  if (!lapwright::testing::UnderWine()) {
#if defined(_WIN32)
    ASSERT_TRUE(CreateSymbolicLinkW(lapwright::testing::WideForEnv(P("link")).c_str(),
                                    lapwright::testing::WideForEnv(P("a")).c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        << GetLastError();
#else
    ASSERT_TRUE(::symlink(P("a").c_str(), P("link").c_str()) == 0);
#endif
    // Lstat describes the link itself, while Stat follows it to the folder.
    EXPECT_TRUE(Lstat(P("link"))->is_symlink);
    EXPECT_TRUE(Stat(P("link"))->is_dir);
    // Both sides are resolved because the temporary folder may itself lie behind a link.
    EXPECT_EQ(*RealPath(P("link")), *RealPath(P("a")));
    ASSERT_TRUE(RemoveAll(P("link")).has_value());  // the link only
    // Had RemoveAll gone through the link, a/b would be gone with it.
    EXPECT_TRUE(Exists(P("a/b")));
  }

  ASSERT_TRUE(RemoveAll(P("a")).has_value());
  EXPECT_FALSE(Exists(P("a")));
  EXPECT_TRUE(RemoveAll(P("a")).has_value());  // already gone is fine
  // Built by plain concatenation because JoinPath would clean the "/." away. A path ending in "."
  // is refused, and the folder must survive.
  EXPECT_FALSE(RemoveAll(dir_ + "/.").has_value());
  EXPECT_TRUE(Exists(dir_));
}

TEST_F(FilesTest, CreateTempNames) {
  auto f = CreateTemp(dir_, "lapwright-*.tmp", 0600);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  const std::string name = BaseName(f->path());
  EXPECT_EQ(DirName(f->path()), dir_);
  EXPECT_EQ(name.rfind("lapwright-", 0), 0u);
  EXPECT_TRUE(name.ends_with(".tmp"));
  // The bare prefix and suffix make 14 characters, so anything longer shows that the star was
  // filled in.
  EXPECT_GT(name.size(), std::string("lapwright-.tmp").size());
  EXPECT_EQ(Stat(f->path())->mode & 0077, 0u);

  // Without a star the pattern serves as a prefix.
  auto g = CreateTemp(dir_, "plain", 0600);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(BaseName(g->path()).rfind("plain", 0), 0u);
  EXPECT_NE(g->path(), f->path());

  auto bad = CreateTemp(dir_, "a/b*", 0600);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "createtemp a/b*: pattern contains path separator");
}

TEST_F(FilesTest, GlobAndReadDir) {
  for (const char* n : {"lw.old", "lw.old.1", "lw.old.abc", ".lw.old.hidden", "lw.older", "other"}) Write(P(n), "");
  ASSERT_TRUE(MkdirAll(P("sub1"), 0755).has_value());
  ASSERT_TRUE(MkdirAll(P("sub2"), 0755).has_value());
  Write(P("sub1/x.json"), "");
  Write(P("sub2/y.json"), "");
  Write(P("sub2/y.txt"), "");

  // The order is part of the check. The second dot in the pattern keeps out lw.old and lw.older.
  EXPECT_EQ(Glob(P("lw.old.*")), (std::vector<std::string>{P("lw.old.1"), P("lw.old.abc")}));
  EXPECT_EQ(Glob(P("*.old.*")),
            (std::vector<std::string>{P(".lw.old.hidden"), P("lw.old.1"), P("lw.old.abc")}));  // dot files too
  // A class stands for exactly one character, so "1" fits and "abc" does not.
  EXPECT_EQ(Glob(P("lw.old.[0-9]")), (std::vector<std::string>{P("lw.old.1")}));
  // Wildcards work in folder parts too; y.txt drops out by its ending.
  EXPECT_EQ(Glob(P("sub?/*.json")), (std::vector<std::string>{P("sub1/x.json"), P("sub2/y.json")}));
  // A pattern without wildcards yields the path itself if it exists, and nothing otherwise.
  EXPECT_EQ(Glob(P("lw.old")), (std::vector<std::string>{P("lw.old")}));
  EXPECT_TRUE(Glob(P("missing")).empty());
  EXPECT_TRUE(Glob(P("lw.old.[")).empty());  // malformed
  EXPECT_TRUE(Glob(P("nodir/*")).empty());

  auto names = ReadDirNames(dir_);
  ASSERT_TRUE(names.has_value());
  // Six files and two folders. What lies inside sub1 and sub2 is not counted, nor are "." and
  // "..".
  EXPECT_EQ(names->size(), 8u);
  EXPECT_EQ(names->front(), ".lw.old.hidden");
  EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
}

TEST(Platform, ExecutableAndEnvironment) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
#if defined(_WIN32)
  // Tied to the name of the test binary: renaming the build target means changing it here and in
  // the other branch.
  EXPECT_EQ(BaseName(*exe), "platform_test.exe");
#else
  EXPECT_EQ(BaseName(*exe), "platform_test");
#endif
  EXPECT_TRUE(IsAbsPath(*exe));
  EXPECT_EQ(ExecutableMode(), 0755u);

  lapwright::testing::SetEnv("LW_TEST_EMPTY", "");
  lapwright::testing::UnsetEnv("LW_TEST_UNSET");
  // Set but empty differs from unset: only the latter gives nullopt.
  EXPECT_EQ(Getenv("LW_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(Getenv("LW_TEST_UNSET"), std::nullopt);
}

TEST(FileLock, IsExclusiveUntilReleased) {
  auto dir = MakeTempDir("", "lw-lock-*");
  ASSERT_TRUE(dir.has_value());
  const std::string path = JoinPath(*dir, "update.lock");
  {
    auto first = FileLock::TryLock(path);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // The second try comes from the same process and must fail too. Classic POSIX fcntl record
    // locks would not do, as they never conflict within one process.
    auto second = FileLock::TryLock(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "lock " + path + ": held by another process");
    FileLock moved = std::move(*first);  // the lock travels with the object
    EXPECT_FALSE(FileLock::TryLock(path).has_value());
  }
  // Leaving the block destroyed both first and moved, which frees the lock for a new holder.
  EXPECT_TRUE(FileLock::TryLock(path).has_value());
  (void)RemoveAll(*dir);
}

// Links and FIFOs are POSIX facts; the Windows lock's refusal of a reparse
// point is tested with the Windows platform tests.
#if !defined(_WIN32)
TEST(FileLock, RefusesALinkOrOtherFileInItsPlace) {
  auto dir = MakeTempDir("", "lw-lock-*");
  ASSERT_TRUE(dir.has_value());
  const std::string victim = JoinPath(*dir, "victim");
  ASSERT_TRUE(CreateFile(victim, 0600, true).has_value());
  const std::string absent = JoinPath(*dir, "would-be-created");
  const std::string toFile = JoinPath(*dir, "to-file.lock");
  const std::string dangling = JoinPath(*dir, "dangling.lock");
  const std::string fifo = JoinPath(*dir, "fifo.lock");
  ASSERT_EQ(::symlink(victim.c_str(), toFile.c_str()), 0);
  // Opening this link with a create flag would bring its missing target into being.
  ASSERT_EQ(::symlink(absent.c_str(), dangling.c_str()), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, so a TryLock that did so would
  // hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {toFile, dangling, fifo}) {
    SCOPED_TRACE(path);
    auto lock = FileLock::TryLock(path);
    EXPECT_FALSE(lock.has_value());
  }
  EXPECT_FALSE(Exists(absent));  // the link was not followed to create its target
  // The fallback "x" makes an unreadable or missing victim fail the comparison, since the file was
  // created empty.
  EXPECT_EQ(ReadFile(victim).value_or("x"), "");
  (void)RemoveAll(*dir);
}

TEST(OpenFileLimit, IsTheSoftLimit) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // RLIM_INFINITY is a marker, not a count, so it must come back as nullopt and not as a huge
  // number.
  if (rl.rlim_cur == RLIM_INFINITY) {
    EXPECT_EQ(OpenFileLimit(), std::nullopt);
  } else {
    EXPECT_EQ(OpenFileLimit(), std::optional<std::size_t>(rl.rlim_cur));
  }
}
#else
TEST(OpenFileLimit, HasNoPerProcessLimitOnWindows) { EXPECT_EQ(OpenFileLimit(), std::nullopt); }
#endif

}  // namespace
}  // namespace lapwright::platform
