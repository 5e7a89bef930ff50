#include "telemetry/session_yaml.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"

namespace lapwright::telemetry::internal {

namespace {

// Code points of Windows-1252's bytes 0x80-0x9f; the five it leaves
// undefined decode as U+FFFD. Bytes from 0xa0 on are Latin-1.
constexpr char32_t kCP1252High[32] = {
    0x20ac, 0xfffd, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xfffd, 0x017d, 0xfffd, 0xfffd, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0xfffd, 0x017e, 0x0178,
};

std::string FromCP1252(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      base::AppendRune(out, b < 0xa0 ? kCP1252High[b - 0x80] : char32_t{b});
    }
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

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

// Base-10 integer with an optional sign, nothing else around it. Values that
// do not fit T do not convert.
template <typename T>
std::optional<T> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A float64 in decimal or 0x-prefixed hexadecimal notation, or inf / nan.
std::optional<double> ParseFloat64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto format = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    format = std::chars_format::hex;
    s.remove_prefix(2);
  }
  // from_chars takes no sign of its own here: the one above is the only one.
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, format);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

template <typename T>
void AssignInt(std::string_view value, T* field) {
  if (auto v = ParseDecimal<T>(value)) *field = *v;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The escapes of a double-quoted YAML scalar; an unknown or cut escape stays
// as written.
std::string UnescapeDoubleQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char e = s[i + 1];
    std::size_t hex = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (hex > 0) {
      if (i + 2 + hex > s.size() ||
          !std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i + 2),
                       s.begin() + static_cast<std::ptrdiff_t>(i + 2 + hex), IsHex)) {
        out.push_back(s[i]);
        continue;
      }
      char32_t cp = 0;
      for (std::size_t k = 0; k < hex; ++k) {
        const char h = s[i + 2 + k];
        cp = cp * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      base::AppendRune(out, cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? base::kRuneError : cp);
      i += 1 + hex;
      continue;
    }
    const char* plain = nullptr;
    switch (e) {
      case '0': plain = "\0"; break;
      case 'a': plain = "\a"; break;
      case 'b': plain = "\b"; break;
      case 't': case '\t': plain = "\t"; break;
      case 'n': plain = "\n"; break;
      case 'v': plain = "\v"; break;
      case 'f': plain = "\f"; break;
      case 'r': plain = "\r"; break;
      case 'e': plain = "\x1b"; break;
      case ' ': plain = " "; break;
      case '"': plain = "\""; break;
      case '/': plain = "/"; break;
      case '\\': plain = "\\"; break;
      case 'N': plain = "\u0085"; break;
      case '_': plain = "\u00a0"; break;
      case 'L': plain = "\u2028"; break;
      case 'P': plain = "\u2029"; break;
      default: break;
    }
    if (plain == nullptr) {
      out.push_back(s[i]);
      continue;
    }
    out.append(e == '0' ? std::string_view("\0", 1) : std::string_view(plain));
    ++i;
  }
  return out;
}

// An integer as YAML writes one: decimal with an optional sign, 0x hex or
// 0o octal.
std::optional<std::int64_t> ParseYAMLInt(std::string_view s) {
  if (auto v = ParseDecimal<std::int64_t>(s)) return v;
  int base = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8;
  if (base == 0) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

class SessionInfoScanner {
 public:
  void Line(std::string_view line);
  parsedSessionInfo Finish();

 private:
  // Entries past the caps are counted, not kept: every line of a block can
  // open one, and the block may be 16 MiB.
  void FinishDriver() {
    if (driver_) {
      if (out_.Drivers.size() < kSessionInfoMaxDrivers) {
        for (IdentitySpelling& sp : driver_spellings_) {
          sp.CarIdx = driver_->CarIdx;
          out_.OtherIdentities.push_back(std::move(sp));
        }
        out_.Drivers.push_back(std::move(*driver_));
      } else {
        out_.TooManyDrivers = true;
      }
    }
    driver_spellings_.clear();
    driver_.reset();
  }
  // Other spellings of a text identity, and of an ID in decimal when a
  // spelling reads as a number the stored value does not give.
  void NoteText(IdentitySpelling::What kind, std::string_view raw, bool inDriver, bool wholeOnly = false) {
    for (std::string& v : yamlSpellings(raw)) Note({kind, -1, std::move(v), wholeOnly}, inDriver);
  }
  void NoteID(IdentitySpelling::What kind, std::string_view raw, std::string_view stored, bool inDriver,
              bool always = false) {
    const std::optional<std::int64_t> kept = ParseDecimal<std::int64_t>(stored);
    std::vector<std::string> forms = yamlSpellings(raw);
    forms.emplace_back(stored);
    for (const std::string& f : forms) {
      const std::optional<std::int64_t> v = ParseYAMLInt(TrimSpace(f));
      if (v && *v > 0 && (always || v != kept)) Note({kind, -1, std::to_string(*v), false}, inDriver);
    }
  }
  void Note(IdentitySpelling sp, bool inDriver) {
    if (inDriver) {
      driver_spellings_.push_back(std::move(sp));
    } else {
      out_.OtherIdentities.push_back(std::move(sp));
    }
  }
  void FinishSector() {
    if (sector_) {
      if (out_.Sectors.size() >= kSessionInfoMaxSectors) {
        out_.TooManySectors = true;
      } else {
        // Wide: the number may be the largest int.
        if (sector_->Name.empty()) sector_->Name = fmt::format("S{}", std::int64_t{sector_->Num} + 1);
        out_.Sectors.push_back(std::move(*sector_));
      }
    }
    sector_.reset();
  }
  void Assign(std::string_view key, std::string_view value, std::string_view raw);

  parsedSessionInfo out_;
  std::string section_;
  std::string sub_section_;
  std::optional<DriverInfo> driver_;
  std::vector<IdentitySpelling> driver_spellings_;
  std::optional<SectorInfo> sector_;
  std::string short_track_name_;
  std::string display_track_name_;
  std::string event_type_;
  std::vector<std::string> session_types_;
};

void SessionInfoScanner::Line(std::string_view line) {
  const std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty() || trimmed == "---" || trimmed == "...") return;

  // Only spaces indent; a tab is content.
  std::size_t indent = 0;
  while (indent < line.size() && line[indent] == ' ') ++indent;
  std::string_view body = line.substr(indent);
  if (body.starts_with('#')) return;

  if (indent == 0) {
    const std::string_view head = TrimSpace(body);
    if (head.ends_with(':')) {
      FinishDriver();
      FinishSector();
      section_.assign(head.substr(0, head.size() - 1));
      sub_section_.clear();
      return;
    }
  }

  std::string_view kv_text = body;
  const bool list_item = body.starts_with("- ");
  if (list_item) {
    kv_text = TrimSpace(body.substr(2));
    if (section_ == "DriverInfo" && sub_section_ == "Drivers") {
      FinishDriver();
      driver_.emplace();
    } else if (section_ == "SplitTimeInfo" && sub_section_ == "Sectors") {
      FinishSector();
      sector_.emplace();
    }
  }

  const auto kv = splitYAMLKV(kv_text);
  if (!kv) return;
  const std::string_view value = unquoteYAML(kv->Value);

  if (value.empty() && !list_item && indent <= 2) {
    sub_section_.assign(kv->Key);
    FinishDriver();
    FinishSector();
    return;
  }
  Assign(kv->Key, value, kv->Value);
}

void SessionInfoScanner::Assign(std::string_view key, std::string_view value, std::string_view raw) {
  using What = IdentitySpelling::What;
  if (section_ == "WeekendInfo") {
    if (key == "SessionID") {
      out_.SessionID.assign(value);
      NoteText(What::kSessionID, raw, false);
    } else if (key == "TrackName") {
      short_track_name_.assign(value);
    } else if (key == "TrackDisplayName") {
      display_track_name_.assign(value);
    } else if (key == "SubSessionID") {
      AssignInt(value, &out_.SubsessionID);
      NoteID(What::kSubsessionID, raw, value, false);
    } else if (key == "EventType") {
      event_type_.assign(value);
    }
    return;
  }
  if (section_ == "SessionInfo" && sub_section_ == "Sessions" && key == "SessionType") {
    session_types_.emplace_back(value);
    return;
  }
  if (section_ == "DriverInfo") {
    if (sub_section_.empty()) {
      if (key == "DriverCarIdx") AssignInt(value, &out_.PlayerCarIdx);
      // The focal driver's member ID, which the model keeps only from the
      // driver's own entry.
      if (key == "DriverUserID") NoteID(What::kMemberID, raw, value, false, true);
      return;
    }
    if (sub_section_ != "Drivers" || !driver_) return;
    DriverInfo& d = *driver_;
    if (key == "CarIdx") {
      AssignInt(value, &d.CarIdx);
    } else if (key == "UserID") {
      AssignInt(value, &d.MemberID);
      NoteID(What::kMemberID, raw, value, true);
    } else if (key == "UserName") {
      d.DriverName.assign(value);
      NoteText(What::kDriverName, raw, true);
    } else if (key == "TeamName" || key == "AbbrevName") {
      // Not kept by the model, but often the driver's own name (a solo
      // entry's team is the driver), so forbidden as written.
      Note({What::kDriverName, -1, std::string(value), true}, true);
      NoteText(What::kDriverName, raw, true, true);
    } else if (key == "CarNumber") {
      d.CarNum.assign(value);
    } else if (key == "CarIsPaceCar") {
      d.IsPaceCar = value == "1" || EqualFoldASCII(value, "true");
    } else if (key == "CarScreenName") {
      d.CarName.assign(value);
    } else if (key == "CarClassShortName") {
      d.CarClass.assign(value);
    }
    return;
  }
  if (section_ == "SplitTimeInfo" && sub_section_ == "Sectors" && sector_) {
    if (key == "SectorNum") {
      AssignInt(value, &sector_->Num);
    } else if (key == "SectorStartPct") {
      if (auto v = ParseFloat64(value)) sector_->StartPct = *v;
    }
  }
}

parsedSessionInfo SessionInfoScanner::Finish() {
  FinishDriver();
  FinishSector();
  out_.TrackName = !display_track_name_.empty() ? display_track_name_ : short_track_name_;
  const bool oneType = !session_types_.empty() &&
                       std::all_of(session_types_.begin(), session_types_.end(),
                                   [&](const std::string& s) { return s == session_types_.front(); });
  out_.SessionType = oneType ? session_types_.front() : event_type_;
  // DriverUserID is the focal driver's.
  for (IdentitySpelling& sp : out_.OtherIdentities) {
    if (sp.CarIdx == -1 && sp.Kind == IdentitySpelling::What::kMemberID) sp.CarIdx = out_.PlayerCarIdx;
  }
  for (DriverInfo& d : out_.Drivers) {
    if (d.CarIdx != out_.PlayerCarIdx) continue;
    d.IsSelf = true;
    if (!d.CarName.empty()) out_.CarName = d.CarName;
  }
  return std::move(out_);
}

}  // namespace

std::optional<yamlKV> splitYAMLKV(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view key = TrimSpace(line.substr(0, colon));
  if (key.empty()) return std::nullopt;
  return yamlKV{key, TrimSpace(line.substr(colon + 1))};
}

std::string_view unquoteYAML(std::string_view value) {
  value = TrimSpace(value);
  if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

std::vector<std::string> yamlSpellings(std::string_view raw) {
  raw = TrimSpace(raw);
  const std::string_view stored = unquoteYAML(raw);
  std::vector<std::string> out;
  auto add = [&](std::string_view v) {
    v = TrimSpace(v);
    if (v.empty() || v == stored || std::find(out.begin(), out.end(), v) != out.end()) return;
    out.emplace_back(v);
  };
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
    const char q = raw.front();
    std::size_t i = 1;
    for (; i < raw.size(); ++i) {
      if (q == '"' && raw[i] == '\\') {
        ++i;
      } else if (raw[i] == q) {
        if (q == '\'' && i + 1 < raw.size() && raw[i + 1] == '\'') {
          ++i;
          continue;
        }
        break;
      }
    }
    // What the quotes enclose, without anything after them (a comment).
    const std::string_view inner = raw.substr(1, std::min(i, raw.size()) - 1);
    add(inner);
    if (q == '"') {
      add(UnescapeDoubleQuoted(inner));
    } else {
      std::string single;
      for (std::size_t k = 0; k < inner.size(); ++k) {
        single.push_back(inner[k]);
        if (inner[k] == '\'' && k + 1 < inner.size() && inner[k + 1] == '\'') ++k;
      }
      add(single);
    }
    return out;
  }
  // A plain scalar's comment starts at a "#" after white space.
  for (std::size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == '#' && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
      add(raw.substr(0, i));
      break;
    }
  }
  return out;
}

parsedSessionInfo parseSessionInfoYAML(std::string_view raw) {
  // The simulator pads the block with zero bytes; CR LF files read as LF.
  while (!raw.empty()) {
    const char c = raw.back();
    if (c != '\0' && c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    raw.remove_suffix(1);
  }
  // Simulators of this family write the block in the Windows code page, so a
  // name such as "Zoë" arrives as one byte per letter; text that is not UTF-8
  // is read as Windows-1252 rather than losing those letters.
  std::string transcoded;
  if (!base::ValidUTF8(raw)) {
    transcoded = FromCP1252(raw);
    raw = transcoded;
  }

  SessionInfoScanner scanner;
  while (true) {
    const std::size_t lf = raw.find('\n');
    std::string_view piece = raw.substr(0, lf);
    // A CR directly before the LF is the CR LF pair: dropped. Any other CR is
    // content, as in the text the simulator wrote.
    if (lf != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
    scanner.Line(piece);
    if (lf == std::string_view::npos) break;
    raw.remove_prefix(lf + 1);
  }
  return scanner.Finish();
}

}  // namespace lapwright::telemetry::internal
