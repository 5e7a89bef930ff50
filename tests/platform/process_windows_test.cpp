// The Windows side of process launching: argument quoting without a shell,
// the job object that ends a whole process tree, and the browser opener.
// The child is tests/platform/test_child.cpp.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "common/env.h"
#include "platform/platform.h"

namespace lapwright::platform {
namespace {

using namespace std::chrono_literals;

const std::string kChild = LW_TEST_CHILD;

std::wstring W(const std::string& s) { return lapwright::testing::WideForEnv(s); }

ProcessOptions Cmd(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  return o;
}

std::vector<long> Pids(const std::string& text) {
  std::vector<long> out;
  std::istringstream in(text);
  long pid;
  while (in >> pid) out.push_back(pid);
  return out;
}

bool GoneWithin(long pid, std::chrono::milliseconds limit) {
  const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;  // no such process any more
  const bool gone = WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

TEST(RunProcessWindows, ArgumentsArriveExactlyWithoutAShell) {
  const std::vector<std::string> args = {
      "a b", "*", "\"quoted\"", "trailing\\", "back\\\\\"slash", "%PATH%", "x & echo y", "Überholmanöver", "レース", ""};
  std::vector<std::string> argv = {kChild, "args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = RunProcess(Cmd(argv), base::Context());
  ASSERT_TRUE(res.has_value()) << res.error().message();
  std::string want;
  for (const std::string& a : args) want += a + "\n";
  EXPECT_EQ(res->stdout_text, want);
  EXPECT_EQ(res->exit_code, 0);
  EXPECT_EQ(res->exit_error, "");

  auto failed = RunProcess(Cmd({kChild, "exit", "7"}), base::Context());
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->exit_code, 7);
  EXPECT_EQ(failed->exit_error, "exit status 7");
  EXPECT_EQ(failed->stdout_text, "partial\n");
}

TEST(RunProcessWindows, StreamsWorkingDirAndLimits) {
  auto dir = MakeTempDir("", "lw-proc-Überholmanöver *");
  ASSERT_TRUE(dir.has_value());
  ProcessOptions o = Cmd({kChild, "cwd"});
  o.working_dir = *dir;
  o.capture_stderr = true;
  auto res = RunProcess(o, base::Context());
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->stdout_text, *dir + "\nstdin:\n");  // stdin is empty
  EXPECT_EQ(res->stderr_text, "oops\n");

  o = Cmd({kChild, "flood", "100000"});
  o.max_output = 1000;
  res = RunProcess(o, base::Context());
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->stdout_text.size(), 1000u);
  EXPECT_TRUE(res->output_truncated);
  EXPECT_EQ(res->exit_code, 0);
  (void)RemoveAll(*dir);
}

TEST(RunProcessWindows, StartFailures) {
  auto missing = RunProcess(Cmd({"C:\\nonexistent\\tool", "x"}), base::Context());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrExecNotFound)) << missing.error().message();
  auto unknown = RunProcess(Cmd({"lapwright-no-such-tool"}), base::Context());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "exec: \"lapwright-no-such-tool\": executable file not found in %PATH%");
}

// The deadline ends the child and the grandchild it started, which a
// TerminateProcess of the child alone would leave running.
TEST(RunProcessWindows, DeadlineEndsTheWholeTree) {
  const auto start = std::chrono::steady_clock::now();
  auto ctx = base::Context::WithTimeout(base::Context(), 1500ms);
  auto res = RunProcess(Cmd({kChild, "tree", "30000"}), ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_TRUE(res->killed);
  EXPECT_EQ(res->exit_code, -1);
  EXPECT_LT(took, 10s);
  const auto pids = Pids(res->stdout_text);
  ASSERT_EQ(pids.size(), 2u) << res->stdout_text;
  EXPECT_NE(pids[1], 0) << "the grandchild did not start";
  for (long pid : pids) EXPECT_TRUE(GoneWithin(pid, 3s)) << pid;
}

// A grandchild that keeps the output pipe open does not hold the call up.
TEST(RunProcessWindows, StragglersDoNotOutliveTheChild) {
  const auto start = std::chrono::steady_clock::now();
  auto res = RunProcess(Cmd({kChild, "leave", "30000"}), base::Context());
  ASSERT_TRUE(res.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(res->killed);
  EXPECT_EQ(res->exit_code, 0);
  const auto pids = Pids(res->stdout_text);
  ASSERT_EQ(pids.size(), 1u) << res->stdout_text;
  EXPECT_TRUE(GoneWithin(pids[0], 3s));
}

TEST(RunProcessWindows, CancelKills) {
  auto ctx = base::Context::WithCancel(base::Context());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  auto res = RunProcess(Cmd({kChild, "sleep", "30000"}), ctx);
  canceller.join();
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->killed);
}

// The update lock is held against other processes, not only other handles
// of this one, and is free again once released.
TEST(FileLockWindows, HeldByOneProcessRefusedToAnother) {
  auto dir = MakeTempDir("", "lw-lock-レース *");
  ASSERT_TRUE(dir.has_value());
  const std::string path = JoinPath(*dir, "lapwright.exe.update.lock");
  {
    auto held = FileLock::TryLock(path);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    auto other = RunProcess(Cmd({kChild, "lock", path}), base::Context());
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->stdout_text, "lock " + path + ": held by another process\n");
  }
  auto after = RunProcess(Cmd({kChild, "lock", path}), base::Context());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->stdout_text, "locked\n");
  (void)RemoveAll(*dir);
}

// rundll32 comes from the system folder by its full path with exactly
// "url.dll,FileProtocolHandler <url>": copies planted in the working folder
// and beside the executable are never started. Under Wine the real one
// hands the address on to xdg-open, whose stand-in (tests/platform/winebin,
// put first on PATH by CTest) records it.
TEST(OpenBrowserWindows, StartsTheSystemRundll32WithTheAddress) {
  const std::string seen = LW_XDG_SEEN;
  (void)Remove(seen);
  const std::string exeDir = DirName(*ExecutablePath());
  auto work = MakeTempDir("", "lw-browser-*");
  ASSERT_TRUE(work.has_value());
  const std::vector<std::string> planted = {JoinPath(exeDir, "rundll32.exe"), JoinPath(*work, "rundll32.exe")};
  for (const std::string& p : planted) {
    ASSERT_TRUE(CopyFileW(W(kChild).c_str(), W(p).c_str(), FALSE)) << p;
  }
  const std::string saved_wd = *Getwd();
  ASSERT_TRUE(SetCurrentDirectoryW(W(*work).c_str()));
  const std::string url = "http://127.0.0.1:4000/?token=abc&x=1";
  auto r = OpenBrowser(url);
  auto dash = OpenBrowser("--help");
  SetCurrentDirectoryW(W(saved_wd).c_str());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  for (int i = 0; i < 1000 && !Exists(seen); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadFile(seen).value_or(""), "1\n" + url + "\n");
  for (const std::string& p : planted) {
    EXPECT_FALSE(Exists(p + ".ran")) << "a planted rundll32 ran: " << ReadFile(p + ".ran").value_or("");
    (void)Remove(p);
    (void)Remove(p + ".ran");
  }
  ASSERT_FALSE(dash.has_value());
  EXPECT_EQ(dash.error().message(), "open browser: invalid address \"--help\"");
  (void)RemoveAll(*work);
}

}  // namespace
}  // namespace lapwright::platform
