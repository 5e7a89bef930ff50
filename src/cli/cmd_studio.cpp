#include "cli/commands.h"

namespace lapwright::cli {

// Placeholder until the studio command lands: refuses clearly rather than pretending.
Result<void> runStudio(const Args&, std::ostream&, std::ostream&) {
  return base::Failf("the studio command is not available in this build yet");
}

}  // namespace lapwright::cli
