#pragma once
// The update command with its update function replaceable, so that it can be
// run against a test service, a test key and a copy of an executable.

#include <iosfwd>
#include <string>

#include "cli/commands.h"
#include "updater/updater.h"

namespace lapwright::cli::detail {

// runUpdate with the worker URL default and the update function given.
[[nodiscard]] Result<void> runUpdateWith(const Args& args, std::ostream& out, std::ostream& err,
                                         const std::string& default_worker_url, const updater::UpdateFunc& update);

}  // namespace lapwright::cli::detail
