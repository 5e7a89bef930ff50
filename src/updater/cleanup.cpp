#include "updater/cleanup.h"

#include "platform/platform.h"

namespace lapwright::updater {

void CleanupOldBinary() {
  auto exe = platform::ExecutablePath();
  if (!exe) return;
  CleanupOldBinaryAt(*exe);
}

void CleanupOldBinaryAt(const std::string& exe_path) {
  (void)platform::Remove(exe_path + ".old");
  // The names PATH.old.* would match, found by prefix so that pattern
  // characters in the path itself ("[", "*") cannot change what is removed.
  const std::string dir = platform::DirName(exe_path);
  const std::string prefix = platform::BaseName(exe_path) + ".old.";
  auto names = platform::ReadDirNames(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.starts_with(prefix)) (void)platform::Remove(platform::JoinPath(dir, name));
  }
}

}  // namespace lapwright::updater
