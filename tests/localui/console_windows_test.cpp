// Ctrl-C at the console of the real lapwright.exe, on Windows: the program
// runs in a console of its own, the test attaches to that console and
// raises the event there, as a user pressing Ctrl-C in that window would.
// The studio shuts down in order and says "interrupt"; an update waiting on
// the service and a summary waiting on the jobs tool end through their
// context, the tool's process gone and nothing left behind.
//
// Wine cannot raise Ctrl-Break for a process group, and has no console
// window to close (nor log-off or shut-down): those events are not tried.

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/env.h"
#include "common/capture_json.h"
#include "common/race_gen.h"
#include "harness.h"
#include "update_service.h"

namespace lapwright::localui::testing {
namespace {

using namespace std::chrono_literals;

std::wstring W(const std::string& s) { return lapwright::testing::WideForEnv(s); }

// The executable in a console of its own, its output in a file.
class ConsoleProcess {
 public:
  ConsoleProcess(const std::vector<std::string>& args, const std::string& dir) {
    out_ = platform::JoinPath(dir, "out.txt");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE file = CreateFileW(W(out_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    std::wstring cmd = L"\"" + W(LAPWRIGHT_BIN) + L"\"";
    for (const std::string& a : args) cmd += L" \"" + W(a) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdOutput = file;
    si.hStdError = file;
    PROCESS_INFORMATION pi{};
    started_ = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr, nullptr, &si,
                              &pi) != 0;
    CloseHandle(file);
    if (started_) {
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
      pid_ = pi.dwProcessId;
    }
  }
  ~ConsoleProcess() {
    if (process_ != nullptr) {
      if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 9);
      CloseHandle(process_);
    }
  }
  bool started() const { return started_; }
  std::string Output() const { return platform::ReadFile(out_).value_or(""); }
  bool WaitForOutput(const std::string& part, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Output().find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Ctrl-C in the program's console.
  bool Interrupt() const {
    FreeConsole();
    if (!AttachConsole(pid_)) return false;
    SetConsoleCtrlHandler(nullptr, TRUE);  // not for this test process
    const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
    std::this_thread::sleep_for(200ms);  // delivered while attached
    FreeConsole();
    // Children started later would inherit the ignoring.
    SetConsoleCtrlHandler(nullptr, FALSE);
    return sent;
  }
  // The exit status, or -1 if it has not ended within the limit.
  long Wait(std::chrono::milliseconds limit) const {
    if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<long>(code);
  }

 private:
  std::string out_;
  bool started_ = false;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

TEST(ConsoleWindows, CtrlCEndsTheStudioInOrder) {
  TempDir dir;
  ConsoleProcess studio({"studio", "--open=false", "--worker-url", "https://updates.example.test", "--out",
                         platform::JoinPath(dir.path(), "bundles")},
                        dir.path());
  ASSERT_TRUE(studio.started());
  ASSERT_TRUE(studio.WaitForOutput("/?token=", 20s)) << studio.Output();
  // It serves before the interrupt.
  const std::string out = studio.Output();
  const std::size_t at = out.find("127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  const int port = std::atoi(out.c_str() + at + 10);
  EXPECT_NE(RawRequest(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n")
                .status,
            0);
  ASSERT_TRUE(studio.Interrupt());
  EXPECT_EQ(studio.Wait(15s), 0) << studio.Output();
  const std::string all = studio.Output();
  EXPECT_TRUE(all.starts_with("Norvane Lapwright Studio v")) << all;
  EXPECT_TRUE(all.ends_with("\nShutting down (interrupt)...\n")) << all;
}

TEST(ConsoleWindows, CtrlCEndsAnUpdateWaitingOnTheService) {
  TempDir dir;
  updater::testing::UpdateService service;
  service.SetReply("/downloads/manifest.json", updater::testing::Reply::Stall());
  ConsoleProcess update({"update", "--worker-url", service.BaseURL()}, dir.path());
  ASSERT_TRUE(update.started());
  for (int i = 0; i < 1000 && service.Hits("/downloads/manifest.json") == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(service.Hits("/downloads/manifest.json"), 1) << update.Output();
  ASSERT_TRUE(update.Interrupt());
  EXPECT_EQ(update.Wait(15s), 1) << update.Output();
  EXPECT_EQ(update.Output(), "lapwright: fetch manifest: Get \"" + service.BaseURL() +
                                 "/downloads/manifest.json\": context canceled\n");
}

// The jobs tool is lw_test_child.exe named ordvik.exe, which records its
// process ID and waits.
TEST(ConsoleWindows, CtrlCStopsASummaryAndItsTool) {
  TempDir dir;
  const std::string bin = platform::JoinPath(dir.path(), "bin");
  ASSERT_TRUE(platform::MkdirAll(bin, 0755).has_value());
  const std::string tool = platform::JoinPath(bin, "ordvik.exe");
  ASSERT_TRUE(CopyFileW(W(LW_TEST_CHILD).c_str(), W(tool).c_str(), FALSE));
  testdata::RaceParams params;
  params.minutes = 6;
  params.cars = 4;
  std::string capture;
  ASSERT_TRUE(testdata::WriteCaptureJSON(testdata::GenerateRace(params), &capture).has_value());
  const std::string telemetry = platform::JoinPath(dir.path(), "race.json");
  {
    auto f = platform::CreateFile(telemetry, 0600, false);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->WriteAll(capture).has_value());
  }
  const std::string out = platform::JoinPath(dir.path(), "out");
  const auto saved = platform::Getenv("PATH");
  lapwright::testing::SetEnv("PATH", bin + ";" + saved.value_or(""));
  ConsoleProcess run({"analyze", "--telemetry-json", telemetry, "--out", out, "--summarize"}, dir.path());
  lapwright::testing::SetEnv("PATH", saved.value_or(""));
  ASSERT_TRUE(run.started());
  std::string pid_text;
  for (int i = 0; i < 1500 && pid_text.empty(); ++i) {
    pid_text = platform::ReadFile(tool + ".pid").value_or("");
    if (pid_text.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(pid_text.empty()) << "the jobs tool never started: " << run.Output();
  ASSERT_TRUE(run.Interrupt());
  EXPECT_EQ(run.Wait(20s), 1) << run.Output();
  const std::string err = run.Output();
  EXPECT_TRUE(err.starts_with("lapwright: summarize via ordvik: ")) << err;
  EXPECT_TRUE(err.ends_with(" (interrupt)\n")) << err;
  EXPECT_FALSE(platform::Exists(out));
  const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid_text)));
  if (h != nullptr) {
    EXPECT_EQ(WaitForSingleObject(h, 3000), WAIT_OBJECT_0) << "the jobs tool still runs";
    CloseHandle(h);
  }
}

}  // namespace
}  // namespace lapwright::localui::testing
