#include "cli/commands.h"

namespace lapwright::cli {

// Placeholder until the update command lands: refuses clearly rather than pretending.
Result<void> runUpdate(const Args&, std::ostream&, std::ostream&) {
  return base::Failf("the update command is not available in this build yet");
}

}  // namespace lapwright::cli
