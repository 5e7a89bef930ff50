/*
 * Runs one command and maps its outcome to the exit status, 0 or 1.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "platform/platform.h"
#include "updater/cleanup.h"

int main(int argc, char** argv) {
  lapwright::updater::CleanupOldBinary();
  const std::vector<std::string> args = lapwright::platform::CommandArgs(argc, argv);
  auto result = lapwright::cli::run(args, std::cout, std::cerr);
  // Flushed here so that the command's output precedes the error line.
  std::cout.flush();
  if (!result) {
    std::cerr << "lapwright: " << result.error().message() << "\n";
    return 1;
  }
  return 0;
}
