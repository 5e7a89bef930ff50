#pragma once
// The analyze command with its jobs runner and summary time limit given, so
// that a test can use a fake jobs tool and a short deadline.

#include <chrono>
#include <iosfwd>

#include "cli/commands.h"
#include "jobsrun/jobsrun.h"

namespace lapwright::cli::detail {

[[nodiscard]] Result<void> runAnalyzeWith(const Args& args, std::ostream& out, std::ostream& err,
                                          jobsrun::Runner& runner, std::chrono::milliseconds summaryTimeout);

}  // namespace lapwright::cli::detail
