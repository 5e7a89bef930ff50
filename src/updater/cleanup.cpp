#include "updater/cleanup.h"

#include "platform/platform.h"

namespace lapwright::updater {

void CleanupOldBinary() {
  auto exe = platform::ExecutablePath();
  if (!exe) return;
  (void)platform::Remove(*exe + ".old");
  for (const std::string& path : platform::Glob(*exe + ".old.*")) {
    (void)platform::Remove(path);
  }
}

}  // namespace lapwright::updater
