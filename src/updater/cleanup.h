#pragma once

#include <string>

namespace lapwright::updater {

// Removes executables that an earlier self-update moved aside (PATH.old and
// PATH.old.*). Never fails: every error is ignored.
void CleanupOldBinary();

// The same for the executable at exe_path.
void CleanupOldBinaryAt(const std::string& exe_path);

}  // namespace lapwright::updater
