/*
 * Parses JSON text into a Boost value tree and converts its members to C++ types, with errors that
 * carry the field's path. Both parse functions go through parseValue, which drives Boost's
 * streaming parser with a handler that collects values on a stack and reads each double again from
 * its decimal text. On the reading side, ReadMember looks a key up, extends the path and hands the
 * value to the converter for the target type. Text is kept byte for byte while parsing, and
 * malformed UTF-8 is replaced only when a string is read out.
 */
#include "base/json_read.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace lapwright::base {

namespace json = boost::json;

namespace {

// Builds values like Boost's own parser, but converts each double from its
// full decimal text with from_chars, which rounds correctly.
struct ExactHandler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // Holds finished values and half-built strings; parseValue must reset it before the first push
  // and release it once the document is complete.
  json::value_stack st;
  // Text of the number being read, which may arrive in pieces. Every accepted number must leave it
  // empty, or its digits would be put in front of the next one.
  std::string number;
  // Set only by on_double; parseValue prefers it to Boost's general message because it quotes the
  // number.
  std::string failure;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    // The n members already lie on the stack as key and value pairs; this replaces them with one
    // object, so {"a":1,"b":2} arrives here with n = 2.
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  // Boost's own conversion, the unnamed first argument, is ignored. The piece in s is only the
  // last one, so it is joined to the earlier pieces before converting.
  bool on_double(double, json::string_view s, json::error_code& ec) {
    number.append(s.data(), s.size());
    double d = 0;
    const auto res = std::from_chars(number.data(), number.data() + number.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      // Underflow is no error (Go reads it as zero); only overflow is.
      d = std::strtod(number.c_str(), nullptr);
      // from_chars reports both directions alike, so the size of strtod's result tells them apart:
      // 1e400 gives infinity and is refused, 1e-400 gives 0 and is kept.
      if (std::fabs(d) >= 1) d = HUGE_VAL;
    } else if (res.ec != std::errc() || res.ptr != number.data() + number.size()) {
      // Text that is not consumed to its end takes the same failure path as an overflow.
      d = HUGE_VAL;
    }
    if (!std::isfinite(d)) {
      failure = "number " + number + " out of range";
      // A handler that returns false has to set the error code as well, since that is what
      // parseValue tests.
      ec = json::error::exponent_overflow;
      return false;
    }
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  // Comments stay disabled in the parse options; these two exist because the parser requires them
  // of its handler.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// Folds only A to Z, so bytes of non-ASCII letters must match exactly and the result does not
// depend on the locale.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error TypeError(std::string_view field, std::string_view want, const json::value& v) {
  return Errorf("{}: expected {}, got {}", field, want, JsonKindName(v));
}

}  // namespace

namespace {

Result<json::value> parseValue(std::string_view text, bool allow_trailing) {
  json::parse_options opts;
  opts.max_depth = 128;
  opts.allow_invalid_utf8 = true;
  // Building values allocates and may throw; callers get such exceptions as an ordinary error.
  try {
    json::basic_parser<ExactHandler> p(opts, json::storage_ptr());
    p.handler().st.reset();
    json::error_code ec;
    // The false says that no more text follows, so a number at the very end, such as 12, is
    // completed. Parsing stops after the first value and the white space behind it: for "{} x" n
    // is 3, which ParseJson refuses and ParseFirstJson accepts.
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) {
      std::string why = p.handler().failure.empty() ? ec.message() : p.handler().failure;
      return Failf("invalid json at offset {}: {}", n, why);
    }
    if (n < text.size() && !allow_trailing) {
      return Failf("invalid json at offset {}: data after the top-level value", n);
    }
    // The stack may be released only when it holds one complete value.
    if (!p.done()) return Failf("invalid json at offset {}: unexpected end of input", n);
    return p.handler().st.release();
  } catch (const std::exception& e) {
    return Failf("invalid json: {}", e.what());
  }
}

}  // namespace

Result<json::value> ParseJson(std::string_view text) { return parseValue(text, false); }
Result<json::value> ParseFirstJson(std::string_view text) { return parseValue(text, true); }

// The result points into obj and is valid only while obj lives unchanged.
const json::value* FindKey(const json::object& obj, std::string_view key) {
  // Go's decoder assigns every matching member in order, so the last one
  // that matches decides; an exact match earlier counts for nothing.
  const json::value* found = nullptr;
  for (const auto& member : obj) {
    if (EqualFoldASCII(std::string_view(member.key().data(), member.key().size()), key)) found = &member.value();
  }
  return found;
}

std::string_view JsonKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return "string";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::object: return "object";
    case json::kind::array: return "array";
    case json::kind::bool_: return "bool";
    case json::kind::null: return "null";
  }
  return "value";
}

std::string FieldPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string out(parent);
  out += '.';
  out += key;
  return out;
}

std::string IndexPath(std::string_view parent, std::size_t index) {
  return fmt::format("{}[{}]", parent, index);
}

// On success the pointer refers into v, so v must outlive it; the same holds for AsArray.
Result<const json::object*> AsObject(const json::value& v, std::string_view field) {
  if (const auto* o = v.if_object()) return o;
  return Fail(TypeError(field, "an object", v));
}

Result<const json::array*> AsArray(const json::value& v, std::string_view field) {
  if (const auto* a = v.if_array()) return a;
  return Fail(TypeError(field, "an array", v));
}

Result<double> AsDouble(const json::value& v, std::string_view field) {
  switch (v.kind()) {
    case json::kind::double_: return v.get_double();
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case json::kind::int64: return static_cast<double>(v.get_int64());
    case json::kind::uint64: return static_cast<double>(v.get_uint64());
    default: return Fail(TypeError(field, "a number", v));
  }
}

Result<std::int64_t> AsInt64(const json::value& v, std::string_view field) {
  switch (v.kind()) {
    case json::kind::int64: return v.get_int64();
    case json::kind::uint64:
      // Compared as unsigned before the cast, which would turn 9223372036854775808 into a negative
      // number.
      if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Failf("{}: number {} out of range", field, v.get_uint64());
      }
      return static_cast<std::int64_t>(v.get_uint64());
    case json::kind::double_:
      // The kind decides, not the value: 1e3 is refused although it is whole, and so is an integer
      // too large for uint64, which the parser delivers as a double.
      return Failf("{}: expected an integer, got {}", field, FormatG(v.get_double()));
    default: return Fail(TypeError(field, "an integer", v));
  }
}

Result<int> AsInt(const json::value& v, std::string_view field) {
  const std::int64_t i = LW_TRY(AsInt64(v, field));
  // 2147483648 passes AsInt64 but is refused here where int has 32 bits.
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
    return Failf("{}: number {} out of range", field, i);
  }
  return static_cast<int>(i);
}

Result<bool> AsBool(const json::value& v, std::string_view field) {
  if (const bool* b = v.if_bool()) return *b;
  return Fail(TypeError(field, "a bool", v));
}

Result<std::string> AsString(const json::value& v, std::string_view field) {
  const auto* s = v.if_string();
  if (s == nullptr) return Fail(TypeError(field, "a string", v));
  const std::string_view in(s->data(), s->size());
  if (ValidUTF8(in)) return std::string(in);
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const auto d = DecodeRune(in.substr(i));
    // The width separates a malformed byte from a real U+FFFD, which decodes to the same rune with
    // width 3 and is copied. Input is not empty here, so the width is at least 1 and the loop
    // advances.
    if (d.rune == kRuneError && d.width == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(in.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

namespace {

template <typename T, typename Conv>
Result<void> ReadWith(const json::object& obj, std::string_view key, std::string_view path, T& out, Conv conv) {
  const json::value* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return {};
  // A failed conversion returns before the assignment, so out keeps its value then too. The path
  // is a temporary that ends with this statement; conv must not keep the view.
  out = LW_TRY(conv(*v, FieldPath(path, key)));
  return {};
}

}  // namespace

// The type of out alone picks the converter in these overloads: 1.0 is accepted for a double and
// refused for an integer.
Result<void> ReadMember(const json::object& obj, std::string_view key, std::string_view path, double& out) {
  return ReadWith(obj, key, path, out, AsDouble);
}
Result<void> ReadMember(const json::object& obj, std::string_view key, std::string_view path, std::int64_t& out) {
  return ReadWith(obj, key, path, out, AsInt64);
}
Result<void> ReadMember(const json::object& obj, std::string_view key, std::string_view path, int& out) {
  return ReadWith(obj, key, path, out, AsInt);
}
Result<void> ReadMember(const json::object& obj, std::string_view key, std::string_view path, bool& out) {
  return ReadWith(obj, key, path, out, AsBool);
}
Result<void> ReadMember(const json::object& obj, std::string_view key, std::string_view path, std::string& out) {
  return ReadWith(obj, key, path, out, AsString);
}

}  // namespace lapwright::base
