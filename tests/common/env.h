#pragma once
// Setting and removing environment variables in tests, on both systems. On
// Windows the process environment (which platform::Getenv and child
// processes read) and the C runtime's copy are both changed, in UTF-16 so
// that names outside the ANSI code page survive.

#include <cstdlib>
#include <string>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#if defined(_WIN32)
#include "platform/platform.h"  // <windows.h>, with CreateFile left alone
#endif

namespace lapwright::testing {

#if defined(_WIN32)
inline std::wstring WideForEnv(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
#endif

// Whether a Windows build runs under Wine, which leaves a few things out
// (CreateSymbolicLinkW reports success and makes nothing, for one).
inline bool UnderWine() {
#if defined(_WIN32)
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Makes `link` a symbolic link to `target`; false when the system made
// none (Wine, or Windows without the right to make links).
inline bool MakeSymlink(const std::string& target, const std::string& link, bool folder = false) {
#if defined(_WIN32)
  if (UnderWine()) return false;
  return CreateSymbolicLinkW(WideForEnv(link).c_str(), WideForEnv(target).c_str(),
                             (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
#else
  (void)folder;
  return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}

inline void SetEnv(const std::string& name, const std::string& value) {
#if defined(_WIN32)
  _wputenv_s(WideForEnv(name).c_str(), WideForEnv(value).c_str());
  SetEnvironmentVariableW(WideForEnv(name).c_str(), WideForEnv(value).c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void UnsetEnv(const std::string& name) {
#if defined(_WIN32)
  SetEnvironmentVariableW(WideForEnv(name).c_str(), nullptr);
  _wputenv_s(WideForEnv(name).c_str(), L"");
#else
  ::unsetenv(name.c_str());
#endif
}

// The system's texts in error messages, as the platform layer gives them.
#if defined(_WIN32)
inline constexpr const char* kNoSuchFileText = "The system cannot find the file specified.";
inline constexpr const char* kNoSuchPathText = "The system cannot find the path specified.";
inline constexpr const char* kFileExistsText = "The file exists.";
inline constexpr const char* kDirNotEmptyText = "The directory is not empty.";
inline constexpr const char* kAccessDeniedText = "Access is denied.";
#else
inline constexpr const char* kNoSuchFileText = "no such file or directory";
inline constexpr const char* kNoSuchPathText = "no such file or directory";
inline constexpr const char* kFileExistsText = "file exists";
inline constexpr const char* kDirNotEmptyText = "directory not empty";
inline constexpr const char* kAccessDeniedText = "permission denied";
#endif

// The separator of entries in PATH.
#if defined(_WIN32)
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathListSeparator = ':';
#endif

}  // namespace lapwright::testing
