#pragma once
// Reading JSON with Boost.JSON the way the program's inputs are specified:
// numbers exactly as written (correctly rounded doubles), member names
// matched without regard to ASCII letter case, unknown members ignored, and
// typed access that names the offending field in its error.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace lapwright::base {

// Parses one whole JSON text. Doubles are correctly rounded from their
// decimal text; invalid UTF-8 inside strings is kept (AsString replaces it).
// Fails with "invalid json at offset N: ..." on malformed input, trailing
// data or nesting deeper than 128.
[[nodiscard]] Result<boost::json::value> ParseJson(std::string_view text);
// Like ParseJson, but reads only the first JSON value of the text and ignores
// whatever follows it (as a stream decoder reading one value does).
[[nodiscard]] Result<boost::json::value> ParseFirstJson(std::string_view text);

// The member named `key`, matched exactly or else without regard to ASCII
// case; with several matches the last one wins (as in Go's decoder).
// nullptr when absent.
const boost::json::value* FindKey(const boost::json::object& obj, std::string_view key);

// "string", "number", "object", "array", "bool" or "null".
std::string_view JsonKindName(const boost::json::value& v);

// "parent.key" (or "key" at top level) and "parent[i]", for messages.
std::string FieldPath(std::string_view parent, std::string_view key);
std::string IndexPath(std::string_view parent, std::size_t index);

// Typed views. Errors read "FIELD: expected a number, got string".
[[nodiscard]] Result<const boost::json::object*> AsObject(const boost::json::value& v, std::string_view field);
[[nodiscard]] Result<const boost::json::array*> AsArray(const boost::json::value& v, std::string_view field);
[[nodiscard]] Result<double> AsDouble(const boost::json::value& v, std::string_view field);
// Integers only: 1.5 or 1e3 are refused, as are values outside int64.
[[nodiscard]] Result<std::int64_t> AsInt64(const boost::json::value& v, std::string_view field);
[[nodiscard]] Result<int> AsInt(const boost::json::value& v, std::string_view field);
[[nodiscard]] Result<bool> AsBool(const boost::json::value& v, std::string_view field);
// Invalid UTF-8 bytes come back as U+FFFD.
[[nodiscard]] Result<std::string> AsString(const boost::json::value& v, std::string_view field);

// Optional members: when `key` is absent or null, `out` keeps its value (Go's
// Unmarshal behaviour); otherwise it is converted or the error names
// FieldPath(path, key).
[[nodiscard]] Result<void> ReadMember(const boost::json::object& obj, std::string_view key, std::string_view path, double& out);
[[nodiscard]] Result<void> ReadMember(const boost::json::object& obj, std::string_view key, std::string_view path, std::int64_t& out);
[[nodiscard]] Result<void> ReadMember(const boost::json::object& obj, std::string_view key, std::string_view path, int& out);
[[nodiscard]] Result<void> ReadMember(const boost::json::object& obj, std::string_view key, std::string_view path, bool& out);
[[nodiscard]] Result<void> ReadMember(const boost::json::object& obj, std::string_view key, std::string_view path, std::string& out);

}  // namespace lapwright::base
