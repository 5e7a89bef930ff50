#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace lapwright::base {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
      }
      start = ++i;
      continue;
    }
    const auto [r, width] = DecodeRune(s.substr(i));
    if (r == kRuneError && width == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += width;
      start = i;
      continue;
    }
    i += width;
  }
  out.append(s.substr(start));
  out += '"';
}

namespace {

// Story numbers are mostly rounded to at most three decimals. For such a
// value below 1e9 the decimal k/1000 is the only number with three or fewer
// decimals inside the value's rounding interval, so trimming it gives the
// shortest round-trip form without the general conversion. Returns the end
// pointer, or nullptr when the value does not qualify.
char* AppendMilliDecimal(double v, char* out) {
  if (!(std::fabs(v) < 1e9) || v == 0) return nullptr;
  const double scaled = std::nearbyint(v * 1000);
  if (scaled / 1000 != v) return nullptr;
  auto k = static_cast<std::int64_t>(scaled);
  if (k < 0) {
    *out++ = '-';
    k = -k;
  }
  out = std::to_chars(out, out + 24, k / 1000).ptr;
  int frac = static_cast<int>(k % 1000);
  if (frac != 0) {
    char digits[3] = {static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                      static_cast<char>('0' + frac % 10)};
    int n = 3;
    while (digits[n - 1] == '0') --n;
    *out++ = '.';
    for (int i = 0; i < n; ++i) *out++ = digits[i];
  }
  return out;
}

// Writes the finite number v in encoding/json's form; returns the end pointer.
// `buf` must hold at least 64 bytes.
char* AppendJsonNumber(double v, char* buf) {
  if (char* end = AppendMilliDecimal(v, buf)) return end;
  const double a = std::fabs(v);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char* end = std::to_chars(buf, buf + 64, v, exponent ? std::chars_format::scientific : std::chars_format::fixed).ptr;
  if (exponent) {
    // e-07 -> e-7, as encoding/json writes it.
    const std::ptrdiff_t n = end - buf;
    if (n >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
  }
  return end;
}

}  // namespace

Result<std::string> FormatJsonNumber(double v) {
  if (!std::isfinite(v)) {
    return Failf("json: unsupported value: {}", FormatG(v));
  }
  char buf[64];
  return std::string(buf, AppendJsonNumber(v, buf));
}

JsonWriter::JsonWriter(JsonStyle style) : style_(style) {}

void JsonWriter::Newline() {
  out_ += '\n';
  out_.append(2 * counts_.size(), ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (style_ == JsonStyle::kIndented) Newline();
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  counts_.push_back(0);
}

void JsonWriter::EndObject() {
  const int n = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (n > 0 && style_ == JsonStyle::kIndented) Newline();
  out_ += '}';
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  counts_.push_back(0);
}

void JsonWriter::EndArray() {
  const int n = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (n > 0 && style_ == JsonStyle::kIndented) Newline();
  out_ += ']';
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += style_ == JsonStyle::kIndented ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(std::int64_t v) {
  BeforeValue();
  out_ += FormatInt(v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    if (error_.empty()) error_ = FormatJsonNumber(v).error().message();
    out_ += "null";
    return;
  }
  char buf[64];
  out_.append(buf, AppendJsonNumber(v, buf));
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  // Re-emit the value in this writer's layout (as encoding/json does for a
  // RawMessage): white space outside strings is dropped, and in indented
  // mode each element starts on its own line.
  const std::size_t base_depth = counts_.size();
  std::vector<bool> nonempty;
  bool in_string = false;
  bool pending_open = false;  // just after '{' or '['
  auto indent = [&](std::size_t depth) {
    out_ += '\n';
    out_.append(2 * depth, ' ');
  };
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out_ += c;
      if (c == '\\' && i + 1 < json.size()) {
        out_ += json[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    const bool indented = style_ == JsonStyle::kIndented;
    if (c == '}' || c == ']') {
      if (indented && !pending_open) indent(base_depth + nonempty.size() - 1);
      if (!nonempty.empty()) nonempty.pop_back();
      pending_open = false;
      out_ += c;
      continue;
    }
    if (pending_open) {
      if (indented) indent(base_depth + nonempty.size());
      pending_open = false;
    }
    if (c == '{' || c == '[') {
      out_ += c;
      nonempty.push_back(true);
      pending_open = true;
    } else if (c == ',') {
      out_ += c;
      if (indented) indent(base_depth + nonempty.size());
    } else if (c == ':') {
      out_ += indented ? ": " : ":";
    } else {
      if (c == '"') in_string = true;
      out_ += c;
    }
  }
}

Result<std::string> JsonWriter::Finish() && {
  if (!error_.empty()) return Fail(Error(error_));
  return std::move(out_);
}

}  // namespace lapwright::base
