#include "cli/commands.h"

namespace lapwright::cli {

// Placeholder until the demo command lands: refuses clearly rather than pretending.
Result<void> runDemo(const Args&, std::ostream&, std::ostream&) {
  return base::Failf("the demo command is not available in this build yet");
}

}  // namespace lapwright::cli
