// A child program for the Windows process tests, which have no shell to
// script: `lw_test_child MODE ARGS...`.
//   args A B...     prints each argument (read from the wide command line,
//                   as UTF-8) on its own line
//   exit N          exits with status N after printing "partial"
//   cwd             prints the working folder, writes "oops" to stderr and
//                   what it reads from stdin as "stdin:<text>"
//   flood N         writes N zero bytes to stdout
//   sleep MS        sleeps
//   tree MS         starts `sleep MS` as its own child, prints both process
//                   IDs, then sleeps MS itself
//   leave MS        starts `sleep MS` holding stdout, prints its ID, exits
//   lock PATH       tries platform::FileLock on PATH, prints "locked" or the
//                   error
//   console CMD...  runs CMD in a console of its own with this program's
//                   output; a line "interrupt" on standard input presses
//                   Ctrl-C in that console; exits with CMD's status (the
//                   browser tests drive lapwright.exe studio under Wine so)
// A copy named ordvik.exe writes its process ID to "<its path>.pid" and
// sleeps a minute (a jobs tool that never answers). A copy under another
// name (a planted rundll32.exe, say) only writes its
// arguments to "<its own path>.ran" and exits.

#include "platform/platform.h"

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string narrow(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void put(HANDLE h, const std::string& s) {
  DWORD put = 0;
  WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &put, nullptr);
}

DWORD startSelf(const std::wstring& args, bool inherit) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (inherit) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, inherit ? TRUE : FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return 0;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(wargv[i]));
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  wchar_t self[MAX_PATH];
  const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring me(self, len);
  // Named ordvik.exe: a jobs tool that records its process ID and waits.
  if (me.size() >= 10 && _wcsicmp(me.c_str() + me.size() - 10, L"ordvik.exe") == 0) {
    const HANDLE f = CreateFileW((me + L".pid").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    put(f, std::to_string(GetCurrentProcessId()));
    CloseHandle(f);
    Sleep(60000);
    return 0;
  }
  if (me.size() < 17 || _wcsicmp(me.c_str() + me.size() - 17, L"lw_test_child.exe") != 0) {
    std::string text;
    for (const std::string& a : args) text += a + "\n";
    const HANDLE f = CreateFileW((me + L".ran").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    put(f, text);
    CloseHandle(f);
    return 0;
  }
  if (args.empty()) return 2;
  const std::string& mode = args[0];
  const std::string arg = args.size() > 1 ? args[1] : "";
  if (mode == "args") {
    for (std::size_t i = 1; i < args.size(); ++i) put(out, args[i] + "\n");
    return 0;
  }
  if (mode == "exit") {
    put(out, "partial\n");
    return std::stoi(arg);
  }
  if (mode == "cwd") {
    wchar_t buf[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, buf);
    put(out, narrow(buf) + "\n");
    put(err, "oops\n");
    char in[256];
    DWORD got = 0;
    std::string text;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), in, sizeof in, &got, nullptr) && got > 0) text.append(in, got);
    put(out, "stdin:" + text + "\n");
    return 0;
  }
  if (mode == "flood") {
    put(out, std::string(static_cast<std::size_t>(std::stoul(arg)), '\0'));
    return 0;
  }
  if (mode == "sleep") {
    Sleep(static_cast<DWORD>(std::stoul(arg)));
    return 0;
  }
  if (mode == "tree") {
    const DWORD child = startSelf(L"sleep " + std::wstring(arg.begin(), arg.end()), false);
    put(out, std::to_string(GetCurrentProcessId()) + " " + std::to_string(child) + "\n");
    Sleep(static_cast<DWORD>(std::stoul(arg)));
    return 0;
  }
  if (mode == "lock") {
    auto lock = lapwright::platform::FileLock::TryLock(arg);
    put(out, lock ? std::string("locked\n") : lock.error().message() + "\n");
    return 0;
  }
  if (mode == "console") {
    std::wstring cmd;
    for (int i = 2; i < argc; ++i) cmd += (i > 2 ? L" \"" : L"\"") + std::wstring(wargv[i]) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr, nullptr, &si, &pi)) {
      return 127;
    }
    CloseHandle(pi.hThread);
    std::thread([pid = pi.dwProcessId] {
      std::string line;
      char c;
      DWORD got = 0;
      while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        if (line == "interrupt") {
          FreeConsole();
          if (AttachConsole(pid)) {
            SetConsoleCtrlHandler(nullptr, TRUE);
            GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
            Sleep(200);
            FreeConsole();
          }
        }
        line.clear();
      }
    }).detach();
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    ExitProcess(code);
  }
  if (mode == "leave") {
    const DWORD child = startSelf(L"sleep " + std::wstring(arg.begin(), arg.end()), true);
    put(out, std::to_string(child) + "\n");
    return 0;
  }
  return 2;
}
