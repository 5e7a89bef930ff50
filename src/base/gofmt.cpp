#include "base/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "base/utf8.h"

namespace lapwright::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Go's unicode.IsPrint without its full tables: letters, marks, numbers,
// punctuation, symbols and the ASCII space are printable. Without the tables
// we treat as non-printable the categories that matter in practice: controls,
// separators other than U+0020, format characters, private use, surrogates,
// noncharacters and the planes that have no assigned characters.
bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return false;
  if (r < 0x7f) return true;
  switch (r) {
    case 0x00a0: case 0x00ad: case 0x061c: case 0x06dd: case 0x070f: case 0x08e2:
    case 0x1680: case 0x180e: case 0x2028: case 0x2029: case 0x202f: case 0x205f:
    case 0x3000: case 0xfeff: case 0x110bd: case 0x110cd: case 0xe0001:
      return false;
    default:
      break;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;  // spaces, ZW*, marks
  if (r >= 0x202a && r <= 0x202e) return false;
  if (r >= 0x2060 && r <= 0x206f) return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if (r >= 0xfdd0 && r <= 0xfdef) return false;
  if (r >= 0xfff0 && r <= 0xfffb) return false;
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r >= 0x13430 && r <= 0x1343f) return false;
  if (r >= 0x1bca0 && r <= 0x1bca3) return false;
  if (r >= 0x1d173 && r <= 0x1d17a) return false;
  if (r >= 0x40000 && r <= 0xdffff) return false;
  if (r >= 0xe0020 && r <= 0xe007f) return false;
  if (r >= 0xe0000 && r <= 0xe00ff) return false;
  if (r >= 0xe01f0) return false;  // private use planes and beyond
  return true;
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xf];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto [r, width] = DecodeRune(s.substr(i));
    if (r == kRuneError && width == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += width;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7f) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

std::string FormatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest round-trip digits in scientific form give the decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  const auto e = s.find('e');
  const int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(s);  // to_chars writes e+06 / e-05 as Go does
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string FormatFixed(double v, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (precision < 0) precision = 0;
  // Large precisions of large numbers need up to ~330 integer digits.
  std::string buf(400 + static_cast<std::size_t>(precision), '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, precision);
  if (res.ec != std::errc()) return FormatG(v);
  buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
  return buf;
}

std::string FormatInt(std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace lapwright::base
