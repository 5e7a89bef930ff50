/*
 * Checks process launching, program lookup, the browser opener and the signal watcher by running
 * real children, mostly short sh scripts. Cmd wraps an argv for RunProcess; where a script prints
 * process IDs, Pids parses them and GoneWithin polls Alive until /proc shows them dead. Some tests
 * alter state shared by the whole process (PATH, the working folder, pending signals), so they
 * cannot run side by side in one process, and they restore PATH and folder before checking
 * results.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "common/env.h"

namespace lapwright::platform {
namespace {

using namespace std::chrono_literals;

// True while pid names a live (not zombie) process.
bool Alive(long pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The command name sits in parentheses and may itself contain ')', so the last one is sought. In
  // "42 (sh) Z 1" it is at index 6 and the state letter at index 8.
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// Polls because the processes checked include grandchildren, which this process cannot wait for
// with waitpid.
bool GoneWithin(long pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

ProcessOptions Cmd(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  return o;
}

// Stops at the first token that is not a number, so unexpected output gives a short list, which
// the callers' size checks catch.
std::vector<long> Pids(const std::string& text) {
  std::vector<long> out;
  std::istringstream in(text);
  long pid;
  while (in >> pid) out.push_back(pid);
  return out;
}

TEST(RunProcess, ArgvWithoutShellAndExitCodes) {
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    int exit_code;
    std::string out;
  };
  // A shell would expand $(id) and * and split at the semicolon; echo must get them untouched.
  // printf reuses its format for each spare argument, so "%s|" with x and y prints "x|y|".
  const Row rows[] = {
      {"literal arguments", {"/bin/echo", "$(id)", "a b", "*", ";x"}, 0, "$(id) a b * ;x\n"},
      {"found on PATH", {"printf", "%s|", "x", "y"}, 0, "x|y|"},
      {"exit status", {"sh", "-c", "echo partial; exit 7"}, 7, "partial\n"},
      {"no output", {"true"}, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = RunProcess(Cmd(r.argv), base::Context());
    // A non-zero exit is still a result with a value; errors are for children that could not be
    // started.
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->exit_code, r.exit_code);
    EXPECT_EQ(res->exit_error, r.exit_code == 0 ? "" : "exit status " + std::to_string(r.exit_code));
    EXPECT_EQ(res->stdout_text, r.out);
    EXPECT_FALSE(res->killed);
  }
}

TEST(RunProcess, StreamsWorkingDirAndLimits) {
  auto dir = MakeTempDir("", "lw-proc-*");
  ASSERT_TRUE(dir.has_value());
  ProcessOptions o;
  o.argv = {"sh", "-c", "pwd; echo oops >&2; read x; echo \"stdin:$x\""};
  o.working_dir = *dir;
  o.capture_stderr = true;
  auto res = RunProcess(o, base::Context());
  ASSERT_TRUE(res.has_value());
  // The temporary folder may lie behind a link, hence RealPath. read meets end of input at once
  // and leaves x empty.
  EXPECT_EQ(res->stdout_text, *RealPath(*dir) + "\nstdin:\n");  // stdin is empty
  EXPECT_EQ(res->stderr_text, "oops\n");

  o.argv = {"sh", "-c", "echo oops >&2; head -c 100000 /dev/zero"};
  o.capture_stderr = false;
  o.max_output = 1000;
  res = RunProcess(o, base::Context());
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->stdout_text.size(), 1000u);
  EXPECT_TRUE(res->output_truncated);
  EXPECT_EQ(res->stderr_text, "");
  // Status 0 shows the surplus was drained: had the pipe been closed after 1000 bytes, head would
  // have failed and the shell with it.
  EXPECT_EQ(res->exit_code, 0);
  (void)RemoveAll(*dir);
}

TEST(RunProcess, SignalledChild) {
  // $$ is the shell itself, so the child dies by a signal RunProcess did not send: killed stays
  // false and the exit code is -1.
  auto res = RunProcess(Cmd({"sh", "-c", "kill -TERM $$"}), base::Context());
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(res->killed);
  EXPECT_EQ(res->exit_code, -1);
  EXPECT_EQ(res->exit_error, "signal: terminated");
}

TEST(RunProcess, StartFailures) {
  // A name with a slash skips the PATH search, so the failure comes from exec itself.
  auto missing = RunProcess(Cmd({"/nonexistent/tool", "x"}), base::Context());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/tool: no such file or directory");

  auto unknown = RunProcess(Cmd({"lapwright-no-such-tool"}), base::Context());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "exec: \"lapwright-no-such-tool\": executable file not found in $PATH");
  EXPECT_TRUE(unknown.error().Is(ErrExecNotFound));

  EXPECT_FALSE(RunProcess(Cmd({}), base::Context()).has_value());

  // Cancelled before the start, the call returns an error; CancelKills covers a child already
  // running, which gives a result with killed set.
  base::Context cancelled = base::Context::WithCancel(base::Context());
  cancelled.Cancel();
  auto early = RunProcess(Cmd({"true"}), cancelled);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().Is(base::ErrCanceled));
}

TEST(RunProcess, DeadlineKillsTheWholeGroup) {
  const auto start = std::chrono::steady_clock::now();
  auto ctx = base::Context::WithTimeout(base::Context(), 300ms);
  // Prints the shell's ID and the background sleep's, then blocks. Killing the shell alone would
  // leave that sleep running for 30 seconds.
  auto res = RunProcess(Cmd({"sh", "-c", "sleep 30 & echo $$ $!; sleep 30"}), ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_TRUE(res->killed);
  EXPECT_EQ(res->exit_code, -1);
  EXPECT_EQ(res->exit_error, "signal: killed");
  EXPECT_LT(took, 5s);
  const auto pids = Pids(res->stdout_text);
  ASSERT_EQ(pids.size(), 2u) << res->stdout_text;
  for (long pid : pids) EXPECT_TRUE(GoneWithin(pid, 2s)) << pid;
}

TEST(RunProcess, CancelKills) {
  auto ctx = base::Context::WithCancel(base::Context());
  std::thread canceller([ctx] {
    // The delay lets the child start first. The lambda holds a copy of ctx, so cancelling must
    // reach the original too.
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto res = RunProcess(Cmd({"sleep", "30"}), ctx);
  // Joined before the first ASSERT, because returning with a joinable thread would terminate the
  // program.
  canceller.join();
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->killed);
}

TEST(RunProcess, StragglersDoNotOutliveTheChild) {
  // The child exits at once but leaves a background process holding stdout.
  const auto start = std::chrono::steady_clock::now();
  auto res = RunProcess(Cmd({"sh", "-c", "sleep 30 & echo $!"}), base::Context());
  ASSERT_TRUE(res.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(res->killed);
  EXPECT_EQ(res->exit_code, 0);
  const auto pids = Pids(res->stdout_text);
  ASSERT_EQ(pids.size(), 1u);
  // Returning early is not enough: the leftover sleep must have been ended too.
  EXPECT_TRUE(GoneWithin(pids[0], 2s));
}

TEST(LookPath, SearchRules) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(IsAbsPath(*sh));
  EXPECT_EQ(*LookPath("/bin/sh"), "/bin/sh");
  auto notexec = LookPath("/etc/passwd");
  ASSERT_FALSE(notexec.has_value());
  EXPECT_EQ(notexec.error().message(), "exec: \"/etc/passwd\": stat /etc/passwd: permission denied");

  // A hit through a relative PATH entry is refused.
  auto dir = MakeTempDir("", "lw-path-*");
  ASSERT_TRUE(dir.has_value());
  const std::string tool = JoinPath(*dir, "lw-rel-tool");
  {
    auto f = CreateFile(tool, 0755, true);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->WriteAll("#!/bin/sh\n").has_value());
  }
  const std::string saved_path = Getenv("PATH").value_or("");
  const std::string saved_wd = *Getwd();
  ASSERT_EQ(::chdir(dir->c_str()), 0);
  // The empty entry between the colons means the current folder, which holds the tool. That hit is
  // refused even though a later absolute entry would match.
  lapwright::testing::SetEnv("PATH", ("/nonexistent::" + *dir).c_str());
  auto rel = LookPath("lw-rel-tool");
  lapwright::testing::SetEnv("PATH", ("/nonexistent:" + *dir).c_str());
  auto abs = LookPath("lw-rel-tool");
  // A failed ASSERT leaves the test at once, so the old PATH and folder go back first.
  lapwright::testing::SetEnv("PATH", saved_path.c_str());
  ASSERT_EQ(::chdir(saved_wd.c_str()), 0);
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().message(),
            "exec: \"lw-rel-tool\": cannot run executable found relative to current directory");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(*abs, tool);
  (void)RemoveAll(*dir);
}

TEST(OpenBrowser, PassesTheAddressAsOneArgument) {
  auto dir = MakeTempDir("", "lw-browser-*");
  ASSERT_TRUE(dir.has_value());
  const std::string seen = JoinPath(*dir, "seen");
  {
    // A stand-in xdg-open that records its arguments, one per line.
    auto f = CreateFile(JoinPath(*dir, "xdg-open"), 0755, true);
    ASSERT_TRUE(f.has_value());
    // Writes the argument count, then each argument, to a temporary name and renames it, so the
    // poll below cannot read half a record.
    ASSERT_TRUE(f->WriteAll("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + seen + ".tmp\"\nmv \"" + seen +
                            ".tmp\" \"" + seen + "\"\n")
                    .has_value());
  }
  const std::string saved_path = Getenv("PATH").value_or("");
  lapwright::testing::SetEnv("PATH", (*dir + ":" + saved_path).c_str());
  const std::string url = "http://127.0.0.1:4000/?token=a b&x=$(id);`id`";
  auto r = OpenBrowser(url);
  auto dash = OpenBrowser("--help");
  lapwright::testing::SetEnv("PATH", saved_path.c_str());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // OpenBrowser may return before the script has run, so wait up to 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && !Exists(seen); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadFile(seen).value_or(""), "1\n" + url + "\n");
  ASSERT_FALSE(dash.has_value());
  EXPECT_EQ(dash.error().message(), "open browser: invalid address \"--help\"");
  (void)RemoveAll(*dir);
}

TEST(SignalWatcher, ReportsTermAndHonoursStop) {
  {
    SignalWatcher w;
    int calls = 0;
    // The third call returns true, and a stop without a signal makes Wait return false.
    EXPECT_FALSE(w.Wait([&] { return ++calls > 2; }));
    EXPECT_FALSE(w.Received());
    std::thread t([] {
      std::this_thread::sleep_for(50ms);
      ::kill(::getpid(), SIGTERM);
    });
    // The stop function stays false, so the SIGTERM sent from the other thread must end the wait.
    EXPECT_TRUE(w.Wait([] { return false; }));
    t.join();
    EXPECT_TRUE(w.Received());
  }
  {
    SignalWatcher w;  // a new watcher starts clean
    EXPECT_FALSE(w.Received());
    ::raise(SIGINT);
    // The signal arrived before Wait and must be remembered; a null stop function is accepted.
    EXPECT_TRUE(w.Wait(nullptr));
  }
}

}  // namespace
}  // namespace lapwright::platform
