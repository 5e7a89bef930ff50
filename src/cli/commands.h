#pragma once
// The commands of the lapwright executable. Each takes the words after the
// command name and the two writers, and returns an error value; main prints it.

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"

namespace lapwright::cli {

using Args = std::vector<std::string>;
using base::Result;

[[nodiscard]] Result<void> run(const Args& args, std::ostream& out, std::ostream& err);
void printUsage(std::ostream& w);
// LAPWRIGHT_WORKER_URL trimmed, else the build's default.
std::string defaultWorkerURL();

[[nodiscard]] Result<void> runDemo(const Args& args, std::ostream& out, std::ostream& err);
[[nodiscard]] Result<void> runAnalyze(const Args& args, std::ostream& out, std::ostream& err);
[[nodiscard]] Result<void> runStudio(const Args& args, std::ostream& out, std::ostream& err);
[[nodiscard]] Result<void> runUpdate(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace lapwright::cli
