#pragma once
// Command-line flags with the semantics of Go's flag package: one or two
// dashes, "-name value" or "-name=value", booleans alone or "-name=value",
// parsing stops at the first non-flag argument, "--" ends the flags.

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace lapwright::base {

// Returned by Parse for -h / --help (after printing the flag listing).
extern const Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  // Diagnostics and the flag listing go to `errors`.
  FlagSet(std::string name, std::ostream& errors);

  // The pointers must outlive Parse; each holds the default on entry.
  void String(std::string* target, std::string name, std::string help);
  void Bool(bool* target, std::string name, std::string help);
  void Int(int* target, std::string name, std::string help);
  void Int64(std::int64_t* target, std::string name, std::string help);
  void Double(double* target, std::string name, std::string help);

  // For a command that takes nothing but flags: a word left after them
  // fails the parse (Go's flag package would leave it in Args, and every
  // flag after it unread).
  void RefuseArguments() { refuse_args_ = true; }

  // Parses args (the words after the command). On failure prints the
  // diagnostic and the listing to the error stream and returns the error.
  [[nodiscard]] Result<void> Parse(const std::vector<std::string>& args);
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag was given on the command line.
  bool Visited(const std::string& name) const;

  void PrintDefaults() const;

 private:
  enum class Kind { kString, kBool, kInt, kInt64, kDouble };
  struct Flag {
    std::string name;
    std::string help;
    Kind kind;
    void* target;
    std::string default_text;
  };
  const Flag* Find(const std::string& name) const;

  std::string name_;
  std::ostream& errors_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> visited_;
  bool refuse_args_ = false;
};

}  // namespace lapwright::base
