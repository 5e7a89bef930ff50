/*
 * Runs CLIJobsRunner against a real child process, the fake `ordvik` script, and checks what
 * arrives there and what comes back. A test builds a FakeOrdvikEnv, picks the script's mode and
 * reply, calls RunPrompt and then reads the script's logs: arguments, staged files, file modes and
 * the staging path. A log that does not exist shows that the runner stopped before that command.
 * Error messages are compared as text, so their wording is fixed here, and most tests also check
 * that no temporary folder is left.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jobsrun/jobsrun.h"
#include "jobsrun/test_env.h"

namespace lapwright::jobsrun {
namespace {

using testing::FakeOrdvikEnv;
using namespace std::chrono_literals;

SubmitRequest Request() {
  SubmitRequest req;
  req.Prompt = "line one\nline two {{SELF}}";  // no final line feed: none may be added
  req.ContextJSON = "{\n  \"laps\": 3\n}";
  return req;
}

// Gives the exact argument list, in order, for the submit call. An input pairs the name the tool
// sees with the staged path, and prompt_file refers to the prompt by that name. The staging
// folder's name is partly random, so callers read it from the script's log.
std::vector<std::string> SubmitArgs(const std::string& staging, const std::string& agent = "lapwright",
                                    const std::string& codebase = "lapwright") {
  return {"submit",   "--type",     "llm-prompt-no-tools",
          "--agent",  agent,        "--codebase",
          codebase,   "--ephemeral", "--wait",
          "--json",   "--input",    "prompt.txt=" + staging + "/prompt.txt",
          "--input",  "context.json=" + staging + "/context.json",
          "--param",  "prompt_file=prompt.txt"};
}

// Removes the line feed that stat and dirname end their output with, so "600\n" compares equal to
// "600". A log that is absent becomes empty text, which makes the comparison fail without touching
// an empty optional.
std::string Trimmed(std::optional<std::string> s) {
  std::string v = s.value_or("");
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

TEST(CLIJobsRunner, SubmitsDownloadsAndCleansUp) {
  FakeOrdvikEnv env;
  env.SetResponse("```json\n{\"moments\": {}}\n```\n");
  CLIJobsRunner runner;  // "ordvik" on the search path
  auto r = runner.RunPrompt(base::Context(), Request());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->JobID, "job-123");  // job_id wins over id
  // The script prints chatter on stdout while downloading, so this holds only if the reply is read
  // from response.md. The fence stays on, since unwrapping is the summarizer's work.
  EXPECT_EQ(r->ResponseMD, "```json\n{\"moments\": {}}\n```\n");

  const std::string staging = Trimmed(env.Log("staging.path"));
  EXPECT_TRUE(platform::BaseName(staging).starts_with("lapwright-jobs-")) << staging;
  EXPECT_EQ(platform::DirName(staging), env.tmp());
  EXPECT_EQ(env.Args("submit"), SubmitArgs(staging));
  EXPECT_EQ(env.Args("download"),
            (std::vector<std::string>{"download", "job-123", "--name", "response.md", "--out", staging + "/out"}));

  EXPECT_EQ(env.Log("prompt.txt"), Request().Prompt);
  EXPECT_EQ(env.Log("context.json"), Request().ContextJSON);
  // The staged prompt and context are for their owner alone. The script notes the modes while it
  // runs, because the folder is gone by the time RunPrompt returns.
  EXPECT_EQ(Trimmed(env.Log("prompt.mode")), "600");
  EXPECT_EQ(Trimmed(env.Log("context.mode")), "600");
  EXPECT_EQ(Trimmed(env.Log("staging.mode")), "700");
  EXPECT_EQ(Trimmed(env.Log("out.mode")), "700");
  EXPECT_TRUE(env.TempLeftovers().empty());
  EXPECT_FALSE(platform::Exists(staging));
}

TEST(CLIJobsRunner, AgentCodebaseAndBinary) {
  FakeOrdvikEnv env;
  SubmitRequest req = Request();
  req.Agent = "coach";
  req.Codebase = "race tools";  // one argument, blanks and all
  CLIJobsRunner byPath(env.tool());
  // With a full path the search path is not consulted.
  testing::ScopedEnv noPath("PATH", "/usr/bin:/bin");
  auto r = byPath.RunPrompt(base::Context(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string staging = Trimmed(env.Log("staging.path"));
  EXPECT_EQ(env.Args("submit"), SubmitArgs(staging, "coach", "race tools"));

  // noPath still holds here, so the bare name is not found. Its two folders stay listed because
  // the script itself needs cp, stat and dirname.
  CLIJobsRunner byName;
  auto missing = byName.RunPrompt(base::Context(), Request());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "ordvik submit failed: exec: \"ordvik\": executable file not found in $PATH");

  CLIJobsRunner gone(env.root() + "/nowhere/ordvik");
  auto absent = gone.RunPrompt(base::Context(), Request());
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(),
            "ordvik submit failed: fork/exec " + env.root() + "/nowhere/ordvik: no such file or directory");
  EXPECT_TRUE(env.TempLeftovers().empty());
}

TEST(CLIJobsRunner, ToolOutcomes) {
  struct Row {
    const char* name;
    const char* mode;
    std::string want;  // error text; empty: success with wantJob
    std::string wantJob;
    bool downloads;
  };
  // A job ID with a leading dash is refused because it becomes a separate argument of download,
  // where the tool could read it as an option. The last row stops at "open " since the path that
  // follows holds the random folder name.
  const Row rows[] = {
      {"only id, in another case", "id_only", "", "id-7", true},
      {"empty object", "empty", "ordvik submit response missing job id", "", false},
      {"not json", "not_json", "parse ordvik submit json: invalid json at offset 0", "", false},
      {"exit status 2", "exit2", "ordvik submit failed: exit status 2", "", false},
      {"job id that reads as an option", "dash_id",
       "ordvik submit response has invalid job id \"--out=/tmp/elsewhere\"", "", false},
      {"download fails", "download_fails", "ordvik download job-123 failed: exit status 3", "", true},
      {"no response.md", "no_response", "read response.md: open ", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new environment for each row, so a download log from an earlier row cannot answer for this
    // one.
    FakeOrdvikEnv env;
    env.SetMode(row.mode);
    env.SetResponse("reply text");
    auto r = CLIJobsRunner().RunPrompt(base::Context(), Request());
    if (row.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->JobID, row.wantJob);
      EXPECT_EQ(r->ResponseMD, "reply text");
      EXPECT_EQ(env.Args("download")[1], row.wantJob);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message().starts_with(row.want)) << r.error().message();
    }
    EXPECT_EQ(env.Log("download.args").has_value(), row.downloads);
    EXPECT_TRUE(env.TempLeftovers().empty());
  }
}

TEST(CLIJobsRunner, MissingResponseNamesTheFile) {
  FakeOrdvikEnv env;
  env.SetMode("no_response");
  auto r = CLIJobsRunner().RunPrompt(base::Context(), Request());
  ASSERT_FALSE(r.has_value());
  const std::string staging = Trimmed(env.Log("staging.path"));
  EXPECT_EQ(r.error().message(), "read response.md: open " + staging + "/out/response.md: no such file or directory");
  EXPECT_TRUE(r.error().Is(platform::ErrNotExist));
}

TEST(CLIJobsRunner, OutFolderThatCannotBeMadeIsReportedUnchanged) {
  FakeOrdvikEnv env;
  // Submit succeeds but leaves a plain file where the runner then wants to make its out folder.
  env.SetMode("block_out");
  auto r = CLIJobsRunner().RunPrompt(base::Context(), Request());
  ASSERT_FALSE(r.has_value());
  const std::string staging = Trimmed(env.Log("staging.path"));
  EXPECT_EQ(r.error().message(), "mkdir " + staging + "/out: not a directory");
  EXPECT_FALSE(env.Log("download.args").has_value());
  EXPECT_TRUE(env.TempLeftovers().empty());
}

// Gone, or a zombie waiting for a parent that is not us to reap it.
bool ProcessGone(pid_t pid) {
  // Signal 0 sends nothing and only tests for existence, which a zombie still passes.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold blanks or a ')', so count from the last one: in "12
  // (sleep) Z 1" it is at offset 9 and the state letter at 11.
  const auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

TEST(CLIJobsRunner, DeadlineKillsTheToolAndItsChildren) {
  FakeOrdvikEnv env;
  env.SetMode("sleep");
  const auto start = std::chrono::steady_clock::now();
  // Long enough for the script to write both process IDs before it is killed, as the check below
  // needs them.
  const base::Context ctx = base::Context::WithTimeout(base::Context(), 2000ms);
  auto r = CLIJobsRunner().RunPrompt(ctx, Request());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "ordvik submit failed: signal: killed");
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
  EXPECT_LT(took, 20s);  // the tool would sleep a minute
  EXPECT_FALSE(env.Log("download.args").has_value());
  EXPECT_TRUE(env.TempLeftovers().empty());

  std::istringstream pids(env.Log("pids").value_or(""));
  pid_t shell = 0, child = 0;
  // Without both numbers the loop would probe process 0, which kill takes as the caller's own
  // process group.
  ASSERT_TRUE(pids >> shell >> child);
  for (pid_t pid : {shell, child}) {
    SCOPED_TRACE(pid);
    bool gone = false;
    // A killed process may take a moment to vanish, so ask up to 100 times, 20 ms apart, about two
    // seconds for each.
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = ProcessGone(pid);
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
  }
}

TEST(CLIJobsRunner, EndedContextStartsNothing) {
  FakeOrdvikEnv env;
  const base::Context ctx = base::Context::WithCancel(base::Context());
  ctx.Cancel();
  auto r = CLIJobsRunner().RunPrompt(ctx, Request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "ordvik submit failed: context canceled");
  EXPECT_FALSE(env.Log("submit.args").has_value());
  EXPECT_TRUE(env.TempLeftovers().empty());
}

TEST(CLIJobsRunner, StagingFailures) {
  FakeOrdvikEnv env;
  const std::string missing = env.root() + "/no-such-tmp";
  testing::ScopedEnv tmp("TMPDIR", missing);
  auto r = CLIJobsRunner().RunPrompt(base::Context(), Request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "create temp dir: mkdirtemp " + missing + "/lapwright-jobs-*: no such file or directory");
  EXPECT_FALSE(env.Log("submit.args").has_value());
}

// Files larger than the process's file-size limit cannot be written (with
// SIGXFSZ ignored the write fails with EFBIG), which stands in for a full disk.
class FileSizeLimit {
 public:
  // Ignoring the signal comes before lowering the limit, because its default action would end the
  // test process at the failing write. Only the soft limit is lowered; the hard limit stays, so
  // the destructor may raise the soft one again.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Limit first, then handler: in the other order a write in between could end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

TEST(CLIJobsRunner, StagedFilesThatCannotBeWritten) {
  struct Row {
    const char* name;
    bool bigPrompt;
    std::string want;
  };
  const Row rows[] = {
      {"prompt", true, "write prompt temp file: write "},
      {"context", false, "write context temp file: write "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeOrdvikEnv env;
    SubmitRequest req = Request();
    (row.bigPrompt ? req.Prompt : req.ContextJSON) = std::string(1 << 16, 'x');
    base::Result<SubmitResult> r;
    {
      // 65536 bytes against a limit of 4096: the large file fails, while the small one would fit.
      // The block lifts the limit before the checks, which may write output of their own.
      FileSizeLimit limit(1 << 12);
      r = CLIJobsRunner().RunPrompt(base::Context(), req);
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(row.want)) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(": file too large")) << r.error().message();
    EXPECT_FALSE(env.Log("submit.args").has_value());
    EXPECT_TRUE(env.TempLeftovers().empty());
  }
}

TEST(CLIJobsRunner, ConcurrentCallsKeepTheirOwnFolders) {
  // The calls share one log folder and overwrite one another's logs, so only replies and leftovers
  // are checked.
  FakeOrdvikEnv env;
  env.SetResponse("same reply");
  std::vector<std::thread> threads;
  // int and not bool: vector<bool> packs flags together, and threads setting neighbouring ones
  // would race.
  std::vector<int> ok(6, 0);
  for (std::size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&ok, i] {
      auto r = CLIJobsRunner().RunPrompt(base::Context(), Request());
      ok[i] = r.has_value() && r->ResponseMD == "same reply";
    });
  }
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
  EXPECT_TRUE(env.TempLeftovers().empty());
}

}  // namespace
}  // namespace lapwright::jobsrun
