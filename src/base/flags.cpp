/*
 * Parses command-line words into variables that the caller registered beforehand. A definition
 * stores a type tag, an untyped pointer and the default as text; Parse finds the flag by name,
 * converts the value as the tag demands and writes it through the pointer. Flags therefore have to
 * be defined before Parse runs, and a variable keeps its default unless its flag is given. A
 * failed parse prints its message and the flag listing before the error is returned.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>

#include "base/gofmt.h"

namespace lapwright::base {

const Error ErrHelp = Error::Sentinel("flag: help requested");

namespace {

// strconv's two failure kinds, as the flag package reports them.
constexpr std::string_view kParseError = "parse error";
// The integer and float helpers return one of these two texts as the reason for a failure, or an
// empty view for success.
constexpr std::string_view kRangeError = "value out of range";

// Accepts exactly the listed spellings, so "tRUE" and "yes" fail, and leaves out untouched on
// failure.
bool ParseBoolText(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

// Underscores may only separate digits, or a base prefix from a digit.
bool UnderscoresOK(std::string_view s) {
  // An underscore is legal only straight after a '0' state: "1_000" passes, "_1" fails at the
  // start mark and "1__0" fails at the second underscore.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char c = static_cast<char>(s[1] | 0x20);
    if (c == 'x' || c == 'o' || c == 'b') {
      i = 2;
      // The prefix counts as a digit, which is what lets "0x_1f" through.
      saw = '0';
      hex = c == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A character that is no digit may not follow an underscore, as in "1_.5".
    if (saw == '_') return false;
    saw = '!';
  }
  // Rejects a trailing underscore, as in "1_".
  return saw != '_';
}

// strconv.ParseInt(s, 0, 64): sign, then 0x / 0o / 0b / leading-0 octal
// prefixes, underscores between digits.
std::string_view ParseInt64Text(std::string_view s, std::int64_t& out) {
  if (s.empty()) return kParseError;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // A bare leading zero selects octal but stays in the digits: "010" gives 8, and "08" fails
  // because 8 is no octal digit. A lone "0" is too short to carry a prefix and is read as decimal.
  int base = 10;
  bool prefixed = false;
  if (body.size() >= 2 && body[0] == '0') {
    const char c = static_cast<char>(body[1] | 0x20);
    if (c == 'x') base = 16, prefixed = true;
    else if (c == 'o') base = 8, prefixed = true;
    else if (c == 'b') base = 2, prefixed = true;
    else base = 8;
  }
  if (prefixed) body.remove_prefix(2);
  std::string digits;
  for (char c : body) {
    if (c != '_') digits += c;
  }
  // Differing sizes mean underscores were dropped. Their placement is checked on the full s,
  // because UnderscoresOK skips the sign and prefix itself.
  if (digits.size() != body.size() && !UnderscoresOK(s)) return kParseError;
  if (digits.empty()) return kParseError;
  std::uint64_t mag = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // from_chars stops without an error at the first character it cannot use, so "12x" is caught
  // only by comparing the end pointer.
  if (res.ptr != digits.data() + digits.size() && res.ec != std::errc::result_out_of_range) return kParseError;
  if (res.ec == std::errc::result_out_of_range) {
    // Still a syntax error if a later character is no digit.
    for (char c : digits) {
      const char lower = static_cast<char>(c | 0x20);
      const int d = c >= '0' && c <= '9' ? c - '0' : (lower >= 'a' && lower <= 'z' ? lower - 'a' + 10 : 99);
      // Twenty nines followed by "z" is a parse error in base 10, while twenty nines alone is a
      // range error.
      if (d >= base) return kParseError;
    }
    return kRangeError;
  }
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    if (mag > kMaxPos + 1) return kRangeError;
    // The magnitude 2^63 has no positive int64 form, so the minimum is assigned directly instead
    // of being reached by negation.
    out = mag == kMaxPos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  } else {
    if (mag > kMaxPos) return kRangeError;
    out = static_cast<std::int64_t>(mag);
  }
  return {};
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// strconv.ParseFloat(s, 64): decimal and 0x...p... input, "inf",
// "infinity" and "nan", underscores between digits.
std::string_view ParseDoubleText(std::string_view s, double& out) {
  if (s.empty()) return kParseError;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return {};
  }
  if (EqualFold(body, "nan") && body.size() == s.size()) {
    out = std::numeric_limits<double>::quiet_NaN();
    return {};
  }
  // from_chars accepts a minus of its own, so without this test "--1" would be read as 1.
  if (body.empty() || body[0] == '+' || body[0] == '-') return kParseError;
  std::chars_format fmt = std::chars_format::general;
  std::string text(body);
  if (text.find('_') != std::string::npos) {
    if (!UnderscoresOK(s)) return kParseError;
    text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
  }
  if (text.size() > 2 && text[0] == '0' && (text[1] | 0x20) == 'x') {
    // from_chars wants hex input without its prefix: "0x1p-2" is passed on as "1p-2" and gives
    // 0.25.
    text.erase(0, 2);
    fmt = std::chars_format::hex;
    // Go requires the binary exponent for hex mantissas.
    if (text.find_first_of("pP") == std::string::npos) return kParseError;
  }
  double v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v, fmt);
  if (res.ptr != text.data() + text.size()) return kParseError;
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is a range error; underflow gives zero, as in Go.
    v = std::strtod(text.c_str(), nullptr);
    // Unlike from_chars, strtod needs the prefix to read the text as hex.
    if (fmt == std::chars_format::hex) v = std::strtod(("0x" + text).c_str(), nullptr);
    // from_chars reports both extremes with the same code. strtod tells them apart: 1e400 becomes
    // infinity and fails here, while 1e-400 becomes 0 and passes.
    if (!(std::fabs(v) < 1)) return kRangeError;
    out = neg ? -v : v;
    return {};
  }
  if (res.ec != std::errc()) return kParseError;
  out = neg ? -v : v;
  return {};
}

}  // namespace

FlagSet::FlagSet(std::string name, std::ostream& errors) : name_(std::move(name)), errors_(errors) {}

// The default text is copied from the target now, so the variable has to hold its default before
// it is registered. The other definition methods work the same way.
void FlagSet::String(std::string* target, std::string name, std::string help) {
  flags_.push_back({std::move(name), std::move(help), Kind::kString, target, *target});
}

void FlagSet::Bool(bool* target, std::string name, std::string help) {
  flags_.push_back({std::move(name), std::move(help), Kind::kBool, target, *target ? "true" : "false"});
}

void FlagSet::Int(int* target, std::string name, std::string help) {
  flags_.push_back({std::move(name), std::move(help), Kind::kInt, target, FormatInt(*target)});
}

void FlagSet::Int64(std::int64_t* target, std::string name, std::string help) {
  flags_.push_back({std::move(name), std::move(help), Kind::kInt64, target, FormatInt(*target)});
}

void FlagSet::Double(double* target, std::string name, std::string help) {
  flags_.push_back({std::move(name), std::move(help), Kind::kDouble, target, FormatG(*target)});
}

// The result points into flags_, so defining another flag may invalidate it.
const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  // The last definition wins, so a redefinition replaces the earlier one.
  for (auto it = flags_.rbegin(); it != flags_.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

bool FlagSet::Visited(const std::string& name) const {
  return std::find(visited_.begin(), visited_.end(), name) != visited_.end();
}

void FlagSet::PrintDefaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) {
    // Leaves out definitions that a later one of the same name has replaced.
    if (Find(f.name) == &f) sorted.push_back(&f);
  }
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A name in back quotes inside the help text names the value.
    std::string help = f->help;
    std::string value_name;
    const auto open = help.find('`');
    const auto close = open == std::string::npos ? std::string::npos : help.find('`', open + 1);
    if (close != std::string::npos) {
      value_name = help.substr(open + 1, close - open - 1);
      // The quotes go but the word stays: "read `path` first" lists the value as path and prints
      // "read path first".
      help = help.substr(0, open) + value_name + help.substr(close + 1);
    } else {
      switch (f->kind) {
        case Kind::kString: value_name = "string"; break;
        case Kind::kBool: break;
        case Kind::kInt: value_name = "int"; break;
        case Kind::kInt64: value_name = "int64"; break;
        case Kind::kDouble: value_name = "float"; break;
      }
    }
    // A plain boolean adds no value name, so "-v" with its indent stays at four characters and
    // gets the short tab form below.
    if (!value_name.empty()) line += " " + value_name;
    // One-letter boolean flags keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Defaults that equal the type's zero value are not printed. The comparison uses the stored
    // text, so it depends on how the definition methods format zero.
    const bool zero = f->kind == Kind::kString ? f->default_text.empty()
                      : f->kind == Kind::kBool ? f->default_text == "false"
                                               : f->default_text == "0";
    if (!zero) {
      line += " (default " + (f->kind == Kind::kString ? Quote(f->default_text) : f->default_text) + ")";
    }
    errors_ << line << "\n";
  }
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  auto usage = [&] {
    if (name_.empty()) {
      errors_ << "Usage:\n";
    } else {
      errors_ << "Usage of " << name_ << ":\n";
    }
    PrintDefaults();
  };
  auto fail = [&](std::string msg) -> Result<void> {
    errors_ << msg << "\n";
    usage();
    return Fail(Error(std::move(msg)));
  };

  std::size_t i = 0;
  // Cleared up front so that a bad flag does not leave Args holding words from an earlier call.
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty word or a single "-" counts as an argument, not a flag, and ends the parsing.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Catches "---x" and "-=x". It also guarantees that the name has a first character other than
    // '='.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first '=' splits, so "-a=b=c" sets a to "b=c". "-a=" counts as having a value, the
    // empty one.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // Reached only when no such flag is defined, so a command can define its own -h or -help.
      if (name == "help" || name == "h") {
        usage();
        rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return Fail(ErrHelp);
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (flag->kind == Kind::kBool) {
      bool b = true;
      // A boolean never takes the next word: "-v false" sets v to true and leaves "false" as the
      // first argument.
      if (has_value && !ParseBoolText(value, b)) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, kParseError));
      }
      *static_cast<bool*>(flag->target) = b;
    } else {
      // The next word is taken whatever it looks like, so "-n -5" passes -5 as the value.
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return fail("flag needs an argument: -" + name);
      std::string_view problem;
      switch (flag->kind) {
        case Kind::kString:
          *static_cast<std::string*>(flag->target) = value;
          break;
        case Kind::kInt: {
          std::int64_t v = 0;
          problem = ParseInt64Text(value, v);
          // The value is parsed as 64 bits first, so 3000000000 parses but is refused here where
          // int has 32 bits.
          if (problem.empty() && (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())) {
            problem = kRangeError;
          }
          // Written only on success, so a rejected value leaves the variable as it was. Flags
          // handled earlier in the same call keep their new values.
          if (problem.empty()) *static_cast<int*>(flag->target) = static_cast<int>(v);
          break;
        }
        case Kind::kInt64: {
          std::int64_t v = 0;
          problem = ParseInt64Text(value, v);
          if (problem.empty()) *static_cast<std::int64_t*>(flag->target) = v;
          break;
        }
        case Kind::kDouble: {
          double v = 0;
          problem = ParseDoubleText(value, v);
          if (problem.empty()) *static_cast<double*>(flag->target) = v;
          break;
        }
        case Kind::kBool:
          break;
      }
      if (!problem.empty()) {
        return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, problem));
      }
    }
    // Recorded once, after the value was accepted, however often the flag is repeated; the last
    // value given stands.
    if (!Visited(name)) visited_.push_back(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // Checked after all flags were applied, so the variables are already set when this fails, and
  // Args still returns the refused words.
  if (refuse_args_ && !rest_.empty()) {
    return fail(fmt::format("unexpected argument {} ({} takes only flags)", Quote(rest_.front()),
                            name_.empty() ? std::string("the command") : name_));
  }
  return {};
}

}  // namespace lapwright::base
