#include <signal.h>
#include <stdlib.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "cli/commands.h"
#include "platform/platform.h"
#include "updater/cleanup.h"
#include "version/version.h"
#include "common/env.h"

namespace lapwright::cli {
namespace {

const char kUsage[] =
    "Usage:\n"
    "  lapwright                                  Launch local Lapwright Studio in browser\n"
    "  lapwright studio [--addr 127.0.0.1:0] [--open=true] [--worker-url URL] [--out DIR]\n"
    "  lapwright demo --out <dir> [--public-preview]\n"
    "  lapwright analyze (--ktb <file> | --telemetry-json <file>) --out <dir> [options]\n"
    "  lapwright update [--worker-url URL] [--check] [--force] [--json]\n"
    "  lapwright version\n"
    "\n"
    "Analyze options:\n"
    "  --driver-name string      Override focal driver name (private view only)\n"
    "  --car-num string          Override focal car number\n"
    "  --subsession-id int64     Override subsession ID (private view only)\n"
    "  --video-ui-hidden         Mark clips as captured with replay HUD hidden (default false)\n"
    "  --allow-visible-ui        Acknowledge risk and export public preview without video_ui_hidden\n"
    "  --summarize               Run pre-tokenized ordvik llm-prompt-no-tools summarizer\n"
    "  --public-preview          Render bundle containing only PII-scrubbed public_story.json\n";

const char kExpected[] = "(expected 'studio', 'demo', 'analyze', 'update', or 'version')";

TEST(Dispatch, UsageText) {
  std::ostringstream out;
  printUsage(out);
  EXPECT_EQ(out.str(), kUsage);
}

TEST(Dispatch, HelpWordsPrintUsageOnStdout) {
  for (const char* word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    std::ostringstream out, err;
    auto r = run({word, "ignored"}, out, err);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(out.str(), kUsage);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(Dispatch, VersionIgnoresFurtherWords) {
  for (const Args& args : {Args{"version"}, Args{"version", "--json", "extra"}}) {
    std::ostringstream out, err;
    ASSERT_TRUE(run(args, out, err).has_value());
    EXPECT_EQ(out.str(), "lapwright " + version::Version + "\n");
    EXPECT_EQ(err.str(), "");
  }
  EXPECT_EQ(version::Version, "0.1.1");
}

TEST(Dispatch, UnknownSubcommandQuotesTheWord) {
  struct Row {
    const char* name;
    std::string word;
    std::string quoted;
  };
  const Row rows[] = {
      {"capitalised command", "Demo", R"("Demo")"},
      {"version flag", "--version", R"("--version")"},
      {"empty word", "", R"("")"},
      {"control characters", "a\tb\n", R"("a\tb\n")"},
      {"quote and backslash", "x\"\\y", R"("x\"\\y")"},
      {"invalid utf-8", "\xff", R"("\xff")"},
      {"unicode kept", "démo", "\"démo\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::ostringstream out, err;
    auto res = run({r.word, "more"}, out, err);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), "unknown subcommand " + r.quoted + " " + kExpected);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), kUsage);
  }
}

// Go's flag package stops at the first word that is not a flag and the
// words after it (flags included) would be dropped: "update now --check"
// would install. Only version keeps ignoring them.
TEST(Dispatch, CommandsTakeNoPositionalArguments) {
  struct Row {
    Args args;
    std::string want;
  };
  const Row rows[] = {
      {{"update", "now", "--check"}, "unexpected argument \"now\" (update takes only flags)"},
      {{"update", "--check", "--", "now"}, "unexpected argument \"now\" (update takes only flags)"},
      {{"demo", "--out", "x", "extra"}, "unexpected argument \"extra\" (demo takes only flags)"},
      {{"analyze", "--ktb", "a.ktb", "b.ktb", "--out", "x"}, "unexpected argument \"b.ktb\" (analyze takes only flags)"},
      {{"studio", "--open=false", "now"}, "unexpected argument \"now\" (studio takes only flags)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    std::ostringstream out, err;
    auto r = run(row.args, out, err);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), row.want);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(err.str().starts_with(row.want + "\nUsage of " + row.args[0] + ":\n")) << err.str();
  }
  EXPECT_FALSE(platform::Exists("x"));
}

TEST(Dispatch, StudioFolderHoldingNulIsRefusedBeforeListening) {
  std::ostringstream out, err;
  auto r = run({"studio", "--open=false", "--out", std::string("bundles\0x", 9)}, out, err);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid file path");
  EXPECT_EQ(out.str(), "");
}

TEST(Dispatch, WorkerURLDefault) {
  struct Row {
    const char* name;
    const char* env;  // nullptr: unset
    std::string want;
  };
  const Row rows[] = {
      {"unset", nullptr, version::DefaultWorkerURL},
      {"empty", "", version::DefaultWorkerURL},
      {"blanks", " \t\r\n ", version::DefaultWorkerURL},
      {"trimmed", "  https://updates.example.test/base \n", "https://updates.example.test/base"},
      {"Unicode space trimmed too", "\u00a0https://updates.example.test\u2003", "https://updates.example.test"},
      {"inner space kept", "https://a.test/x y", "https://a.test/x y"},
  };
  const auto saved = platform::Getenv("LAPWRIGHT_WORKER_URL");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.env == nullptr) {
      lapwright::testing::UnsetEnv("LAPWRIGHT_WORKER_URL");
    } else {
      lapwright::testing::SetEnv("LAPWRIGHT_WORKER_URL", r.env);
    }
    EXPECT_EQ(defaultWorkerURL(), r.want);
  }
  if (saved) {
    lapwright::testing::SetEnv("LAPWRIGHT_WORKER_URL", saved->c_str());
  } else {
    lapwright::testing::UnsetEnv("LAPWRIGHT_WORKER_URL");
  }
  EXPECT_FALSE(version::DefaultWorkerURL.empty());
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = platform::MakeTempDir("", "lw-cli-*");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
  }
  void TearDown() override { (void)platform::RemoveAll(dir_); }
  std::string P(const std::string& name) const { return platform::JoinPath(dir_, name); }
  void Touch(const std::string& path, std::string_view data = "x", unsigned mode = 0644) {
    auto f = platform::CreateFile(path, mode, false);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_TRUE(f->WriteAll(data).has_value());
  }
  std::string dir_;
};

using CleanupTest = TempDirTest;

TEST_F(CleanupTest, RemovesMovedAsideExecutablesOnly) {
  // ("*" cannot be in a Windows file name.)
#if defined(_WIN32)
  for (const std::string exe : {"lapwright.exe", "lap[1]wright.exe"}) {
#else
  for (const std::string exe : {"lapwright", "lap[1]*wright"}) {
#endif
    SCOPED_TRACE(exe);
    const std::vector<std::string> gone = {".old", ".old.", ".old.1", ".old.20260101", ".old.a.b"};
    const std::vector<std::string> kept = {"", ".older", ".old~", ".new"};
    ASSERT_TRUE(platform::MkdirAll(P(exe + ".old.dir/sub"), 0755).has_value());  // cannot be removed
    for (const auto& s : gone) Touch(P(exe + s));
    for (const auto& s : kept) Touch(P(exe + s));
    Touch(P("other.old"));
    updater::CleanupOldBinaryAt(P(exe));
    for (const auto& s : gone) EXPECT_FALSE(platform::Exists(P(exe + s))) << s;
    for (const auto& s : kept) EXPECT_TRUE(platform::Exists(P(exe + s))) << s;
    EXPECT_TRUE(platform::Exists(P("other.old")));
    EXPECT_TRUE(platform::Exists(P(exe + ".old.dir")));  // its failure stopped nothing
  }
  updater::CleanupOldBinaryAt(P("missing-dir/lapwright"));  // nothing to do, no crash
}

platform::ProcessResult RunExe(const std::string& exe, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.argv = {exe};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.capture_stderr = true;
  auto ctx = base::Context::WithTimeout(base::Context(), std::chrono::seconds(60));
  auto r = platform::RunProcess(o, ctx);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(platform::ProcessResult{});
}

using ExecutableTest = TempDirTest;

TEST_F(ExecutableTest, ExitStatusAndErrorLine) {
  auto bad = RunExe(LAPWRIGHT_EXE, {"Studio"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.stdout_text, "");
  EXPECT_EQ(bad.stderr_text, std::string(kUsage) + "lapwright: unknown subcommand \"Studio\" " + kExpected + "\n");

  auto help = RunExe(LAPWRIGHT_EXE, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.stdout_text, kUsage);
  EXPECT_EQ(help.stderr_text, "");

  auto ver = RunExe(LAPWRIGHT_EXE, {"version", "now"});
  EXPECT_EQ(ver.exit_code, 0);
  EXPECT_EQ(ver.stdout_text, "lapwright " + version::Version + "\n");
}

TEST_F(ExecutableTest, StartRemovesOldBinaries) {
  auto image = platform::ReadFile(LAPWRIGHT_EXE);
  ASSERT_TRUE(image.has_value());
#if defined(_WIN32)
  const std::string exe = P("lapwright.exe");
#else
  const std::string exe = P("lapwright");
#endif
  Touch(exe, *image, 0755);
  Touch(exe + ".old");
  Touch(exe + ".old.123");
  Touch(exe + ".older");
  auto ver = RunExe(exe, {"version"});
  EXPECT_EQ(ver.exit_code, 0);
  EXPECT_FALSE(platform::Exists(exe + ".old"));
  EXPECT_FALSE(platform::Exists(exe + ".old.123"));
  EXPECT_TRUE(platform::Exists(exe + ".older"));
  EXPECT_TRUE(platform::Exists(exe));
}

#if !defined(_WIN32)
// /proc and POSIX signals; the Windows console events are tried in
// tests/localui.
// The lapwright child of this test process once it catches the interrupt,
// so that a signal reaches the studio and not the default action; -1 when
// none does in time.
long StudioChildCatchingInterrupt() {
  const std::string self = std::to_string(::getpid());
  for (int tries = 0; tries < 1000; ++tries) {
    for (const std::string& pid : platform::ReadDirNames("/proc").value_or(std::vector<std::string>{})) {
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = platform::ReadFile("/proc/" + pid + "/stat").value_or("");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(lapwright)") == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state, ppid;
      if (!(rest >> state >> ppid) || ppid != self) continue;
      const std::string status = platform::ReadFile("/proc/" + pid + "/status").value_or("");
      const std::size_t at = status.find("SigCgt:");
      if (at == std::string::npos) continue;
      const unsigned long long caught = std::stoull(status.substr(at + 7), nullptr, 16);
      if ((caught >> (SIGINT - 1)) & 1) return std::stol(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Without arguments the executable runs the studio, and the browser is sent
// to exactly the launch address it prints; --open=false opens nothing.
TEST_F(ExecutableTest, StudioIsTheDefaultAndOpensItsLaunchAddress) {
  const std::string bin = P("bin");
  const std::string seen = P("opened");
  ASSERT_TRUE(platform::MkdirAll(bin, 0755).has_value());
  Touch(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + seen + ".tmp\"\nmv \"" + seen + ".tmp\" \"" + seen + "\"\n",
        0755);
  const auto savedPath = platform::Getenv("PATH");
  const auto savedURL = platform::Getenv("LAPWRIGHT_WORKER_URL");
  lapwright::testing::SetEnv("PATH", (bin + ":" + savedPath.value_or("/usr/bin:/bin")).c_str());
  lapwright::testing::SetEnv("LAPWRIGHT_WORKER_URL", "https://updates.example.test");

  struct Row {
    const char* name;
    Args args;
    bool opens;
  };
  const Row rows[] = {{"no arguments", {}, true}, {"studio --open=false", {"studio", "--open=false"}, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)platform::Remove(seen);
    platform::ProcessResult r;
    std::thread studio([&] { r = RunExe(LAPWRIGHT_EXE, row.args); });
    const long pid = StudioChildCatchingInterrupt();
    EXPECT_GT(pid, 0) << "the studio never started";
    // The browser is started before the interrupt is caught; its stand-in
    // only needs a moment to write down what it was given.
    for (int i = 0; i < (row.opens ? 500 : 20) && !platform::Exists(seen); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGINT);
    studio.join();

    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "");
    const std::string prefix = "Norvane Lapwright Studio v" + version::Version + " listening on ";
    const std::size_t nl = r.stdout_text.find('\n');
    ASSERT_TRUE(r.stdout_text.starts_with(prefix) && nl != std::string::npos) << r.stdout_text;
    const std::string url = r.stdout_text.substr(prefix.size(), nl - prefix.size());
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:") && url.find("/?token=") != std::string::npos) << url;
    EXPECT_EQ(r.stdout_text.substr(nl + 1), "Shutting down (interrupt)...\n");
    EXPECT_EQ(platform::ReadFile(seen).value_or(""), row.opens ? url + "\n" : "");
  }
  if (savedPath) lapwright::testing::SetEnv("PATH", savedPath->c_str());
  if (savedURL) {
    lapwright::testing::SetEnv("LAPWRIGHT_WORKER_URL", savedURL->c_str());
  } else {
    lapwright::testing::UnsetEnv("LAPWRIGHT_WORKER_URL");
  }
}
#endif  // !_WIN32

}  // namespace
}  // namespace lapwright::cli
