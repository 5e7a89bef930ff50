#pragma once

namespace lapwright::updater {

// Removes executables that an earlier self-update moved aside (PATH.old and
// PATH.old.*). Never fails: every error is ignored.
void CleanupOldBinary();

}  // namespace lapwright::updater
