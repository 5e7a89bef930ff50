#pragma once
// The program's JSON writer: members come out in the order they are written
// (callers write them in declared order, map keys sorted), with the escaping
// and number forms of the story format.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lapwright::base {

enum class JsonStyle { kCompact, kIndented };

class JsonWriter {
 public:
  // kIndented uses two spaces per level and no prefix; empty objects and
  // arrays are written as {} and [].
  explicit JsonWriter(JsonStyle style = JsonStyle::kCompact);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Inside an object: the next member's key.
  void Key(std::string_view key);

  // Strings: "<", ">", "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped,
  // control characters as \n \r \t or \u00XX; invalid UTF-8 as \ufffd.
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Bool(bool v);
  void Null();
  // Shortest round-trip form; plain notation for 1e-6 <= |x| < 1e21, exponent
  // form (1e-7, 1e+21) outside. A non-finite value makes Finish fail.
  void Double(double v);
  // Inserts already-encoded JSON as a value.
  void Raw(std::string_view json);

  // Capacity hint for the output, to avoid regrowing large documents.
  void Reserve(std::size_t bytes) { out_.reserve(bytes); }

  // The text written so far, or the first error (non-finite number).
  [[nodiscard]] Result<std::string> Finish() &&;

 private:
  void BeforeValue();
  void Newline();

  JsonStyle style_;
  std::string out_;
  // One entry per open container: number of elements written so far.
  std::vector<int> counts_;
  bool after_key_ = false;
  std::string error_;
};

// Encodes a double as the writer does, or fails for NaN/Inf.
[[nodiscard]] Result<std::string> FormatJsonNumber(double v);
// Appends the quoted, escaped form of s.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace lapwright::base
