#include "cli/commands.h"

namespace lapwright::cli {

// Placeholder until the analyze command lands: refuses clearly rather than pretending.
Result<void> runAnalyze(const Args&, std::ostream&, std::ostream&) {
  return base::Failf("the analyze command is not available in this build yet");
}

}  // namespace lapwright::cli
