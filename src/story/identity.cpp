// The identity matcher: Unicode folding with utf8proc, word boundaries,
// needles for whole identities and the distinctive parts of names, e-mail
// addresses, and the decoded spellings of links.

#include "story/identity.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include "base/utf8.h"
#include "story/text.h"

namespace lapwright::story {

namespace {

enum class CharClass { kOther, kLetter, kDigit };

// Scripts written without spaces between words: each character is a word of
// its own, so a name in them is found inside running text.
bool IsUnspacedScript(char32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF) ||    // Thai, Lao
         (c >= 0x1000 && c <= 0x109F) ||    // Myanmar
         (c >= 0x1780 && c <= 0x17FF) ||    // Khmer
         (c >= 0x3040 && c <= 0x30FF) ||    // Hiragana, Katakana
         (c >= 0x3100 && c <= 0x312F) ||    // Bopomofo
         (c >= 0x31F0 && c <= 0x31FF) ||    // Katakana extensions
         (c >= 0x3400 && c <= 0x4DBF) ||    // CJK extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||    // CJK unified ideographs
         (c >= 0xA000 && c <= 0xA4CF) ||    // Yi
         (c >= 0xAC00 && c <= 0xD7AF) ||    // Hangul syllables
         (c >= 0xF900 && c <= 0xFAFF) ||    // CJK compatibility ideographs
         (c >= 0x20000 && c <= 0x3FFFF);    // CJK extensions B and later
}

struct Char {
  char32_t cp;
  CharClass cls;
  bool upper;
  bool lower;
};

CharClass ClassOf(utf8proc_category_t cat) {
  switch (cat) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return CharClass::kLetter;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return CharClass::kDigit;
    default:
      return CharClass::kOther;
  }
}

// Valid UTF-8: every malformed byte becomes U+FFFD (a separator), so the
// library never refuses a text.
std::string Sanitize(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    if (d.rune == base::kRuneError && d.width == 1) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

// Identity tokens are blanked out: they are the program's own words.
std::string BlankTokens(std::string s) {
  for (std::size_t at = s.find("{{"); at != std::string::npos; at = s.find("{{", at + 1)) {
    std::size_t end = std::string::npos;
    if (s.compare(at, 8, "{{SELF}}") == 0) {
      end = at + 8;
    } else if (s.compare(at, 8, "{{RIVAL_") == 0 && at + 8 < s.size() && s[at + 8] >= '1' && s[at + 8] <= '9') {
      std::size_t k = at + 9;
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
      if (s.compare(k, 2, "}}") == 0) end = k + 2;
    }
    if (end != std::string::npos) std::fill(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(end), ' ');
  }
  return s;
}

// NFKC without marks and default-ignorable characters (soft hyphens,
// zero-width joiners), not yet case folded.
std::string Normalize(std::string_view text) {
  const std::string clean = Sanitize(text);
  utf8proc_uint8_t* out = nullptr;
  const auto opts = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE |
                                                   UTF8PROC_IGNORE | UTF8PROC_STRIPMARK);
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                                          static_cast<utf8proc_ssize_t>(clean.size()), &out, opts);
  if (n < 0 || out == nullptr) {
    std::free(out);
    return clean;
  }
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return result;
}

std::vector<Char> Chars(std::string_view normalized) {
  std::vector<Char> out;
  out.reserve(normalized.size());
  while (!normalized.empty()) {
    const base::DecodedRune d = base::DecodeRune(normalized);
    normalized.remove_prefix(d.width);
    const auto cp = static_cast<utf8proc_int32_t>(d.rune);
    const utf8proc_category_t cat = utf8proc_category(cp);
    out.push_back({d.rune, ClassOf(cat), cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LT,
                   cat == UTF8PROC_CATEGORY_LL});
  }
  return out;
}

// Full case folding of one code point; the dotless i reads as i, so Turkish
// spellings meet their plain Latin ones.
void AppendFolded(std::string& out, char32_t c) {
  std::array<utf8proc_int32_t, 8> buf{};
  utf8proc_int32_t last_bound = 0;
  const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf.data(),
                                                     static_cast<utf8proc_ssize_t>(buf.size()), UTF8PROC_CASEFOLD,
                                                     &last_bound);
  if (n <= 0 || n > static_cast<utf8proc_ssize_t>(buf.size())) {
    base::AppendRune(out, c);
    return;
  }
  for (utf8proc_ssize_t i = 0; i < n; ++i) {
    char32_t f = static_cast<char32_t>(buf[static_cast<std::size_t>(i)]);
    if (f == 0x0131) f = 'i';
    if (ClassOf(utf8proc_category(static_cast<utf8proc_int32_t>(f))) == CharClass::kOther) continue;
    base::AppendRune(out, f);
  }
}

enum : std::uint8_t { kNoBoundary = 0, kJoint = 1, kSeparator = 2 };

// The folded words of a text, with why each boundary is one: kSeparator
// where a character that is neither letter nor digit stood (or an end),
// kJoint where two words touch (letter and digit, camel case, unspaced
// scripts).
struct Words {
  std::string skeleton;
  std::vector<std::uint8_t> kind;  // skeleton.size() + 1 entries
};

Words SplitWords(std::string_view text) {
  const std::vector<Char> chars = Chars(Normalize(BlankTokens(std::string(text))));
  Words w;
  w.skeleton.reserve(text.size());
  w.kind.reserve(text.size() + 1);
  auto mark = [&w](std::uint8_t k) {
    // Sized to the skeleton's current end, then raised to k.
    w.kind.resize(w.skeleton.size() + 1, kNoBoundary);
    w.kind.back() = std::max(w.kind.back(), k);
  };
  mark(kSeparator);
  const Char* prev = nullptr;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Char& c = chars[i];
    if (c.cls == CharClass::kOther) {
      if (prev != nullptr) mark(kSeparator);
      prev = nullptr;
      continue;
    }
    if (prev != nullptr) {
      const bool next_lower = i + 1 < chars.size() && chars[i + 1].lower;
      const bool joint = prev->cls != c.cls || IsUnspacedScript(prev->cp) || IsUnspacedScript(c.cp) ||
                         (prev->lower && c.upper) || (prev->upper && c.upper && next_lower);
      if (joint) mark(kJoint);
    }
    AppendFolded(w.skeleton, c.cp);
    mark(kNoBoundary);
    prev = &c;
  }
  mark(kSeparator);
  return w;
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool AllDigits(std::string_view skeleton) {
  return !skeleton.empty() && std::all_of(skeleton.begin(), skeleton.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Particles that join the parts of many names ("Nyck de Vries", "Ludwig van
// Beethoven", "Mohammed bin Salman"). On their own they are ordinary words of
// track names and languages, so they are never looked for alone; two-letter
// ones are below the size of a distinctive part anyway.
bool IsNameParticle(std::string_view folded) {
  static constexpr std::array<std::string_view, 22> kParticles = {
      "bin", "bint", "ibn", "das", "dei", "degli", "del", "della", "delle", "den", "der",
      "des", "dos", "las", "los", "ten", "ter", "van", "von", "vom", "zum", "zur"};
  return std::find(kParticles.begin(), kParticles.end(), folded) != kParticles.end();
}

// A part is distinctive when it can stand for the person on its own: not a
// particle, not a number (a racer's "42" is a car number as often as a
// name), and at least three letters, a character of an unspaced script
// counting as two (so the two-character given names of Chinese, Japanese and
// Korean count, single characters do not).
bool IsDistinctivePart(std::string_view folded) {
  if (AllDigits(folded) || IsNameParticle(folded)) return false;
  std::size_t weight = 0;
  for (std::string_view rest = folded; !rest.empty();) {
    const base::DecodedRune d = base::DecodeRune(rest);
    weight += IsUnspacedScript(d.rune) ? 2 : 1;
    rest.remove_prefix(d.width);
  }
  return weight >= 3;
}

// Whole names need two letters or digits (two-letter names are real names);
// a value of digits only (an ID) needs three.
bool LongEnough(std::string_view skeleton) {
  if (skeleton.empty()) return false;
  if (AllDigits(skeleton)) return skeleton.size() >= 3;
  return CodePoints(skeleton) >= 2;
}

bool Occurs(const Words& text, std::string_view needle) {
  if (needle.empty() || needle.size() > text.skeleton.size()) return false;
  for (std::size_t at = text.skeleton.find(needle); at != std::string::npos; at = text.skeleton.find(needle, at + 1)) {
    if (text.kind[at] != kNoBoundary && text.kind[at + needle.size()] != kNoBoundary) return true;
  }
  return false;
}

const RE2& EmailPattern() {
  // Letters and digits of any script: an address may have non-ASCII local
  // parts and domains; the last label is a word of two letters or more, or
  // an encoded (xn--) one.
  static const RE2 re(R"([\pL\pN._%+\-]+@(?:[\pL\pN\-]+\.)+(?:\pL{2,}|[xX][nN]--[\pL\pN\-]+))");
  return re;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3492 decoding of one label's code (after "xn--"); false when malformed.
bool DecodePunycode(std::string_view in, std::u32string& out) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  std::uint32_t n = 128, i = 0, bias = 72;
  const std::size_t dash = in.rfind('-');
  std::size_t pos = 0;
  if (dash != std::string_view::npos) {
    for (std::size_t k = 0; k < dash; ++k) {
      if (static_cast<unsigned char>(in[k]) >= 0x80) return false;
      out.push_back(static_cast<char32_t>(in[k]));
    }
    pos = dash + 1;
  }
  while (pos < in.size()) {
    const std::uint32_t oldi = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (pos >= in.size()) return false;
      const char c = in[pos++];
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0') + 26;
      } else if (c >= 'a' && c <= 'z') {
        digit = static_cast<std::uint32_t>(c - 'a');
      } else if (c >= 'A' && c <= 'Z') {
        digit = static_cast<std::uint32_t>(c - 'A');
      } else {
        return false;
      }
      if (digit > (0x10FFFFu * 64 - i) / w) return false;
      i += digit * w;
      const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      if (w > 0x10FFFFu * 64 / (base - t)) return false;
      w *= base - t;
    }
    const auto len = static_cast<std::uint32_t>(out.size() + 1);
    std::uint32_t delta = oldi == 0 ? (i - oldi) / damp : (i - oldi) / 2;
    delta += delta / len;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    bias = k + (base - tmin + 1) * delta / (delta + skew);
    n += i / len;
    i %= len;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return true;
}

}  // namespace

void OwnWording::Add(std::string text, std::vector<TextSpan> outside) {
  auto [it, fresh] = texts_.try_emplace(std::move(text));
  // The same text composed twice keeps every range either time marked as
  // outside: the one safe union.
  it->second.insert(it->second.end(), outside.begin(), outside.end());
}

const std::vector<TextSpan>* OwnWording::Find(std::string_view text) const {
  auto it = texts_.find(text);
  return it == texts_.end() ? nullptr : &it->second;
}

std::string DescribeIdentity(const ForbiddenIdentity& id) {
  const std::string whose = id.Whose.empty() ? std::string("a driver") : id.Whose;
  switch (id.Kind) {
    case IdentityKind::kDriverName:
      return fmt::format("the name of {}", whose);
    case IdentityKind::kMemberID:
      return fmt::format("the member ID of {}", whose);
    case IdentityKind::kSessionID:
      return "the session ID";
    case IdentityKind::kSubsessionID:
      return "the subsession ID";
    case IdentityKind::kOwnerEmail:
      return "the owner's e-mail address";
    case IdentityKind::kForbiddenValue:
      break;
  }
  return id.Whose.empty() ? std::string("a value forbidden by the caller") : id.Whose;
}

std::string DescribeFinding(const IdentityMatcher::Finding& f) {
  if (f.identity == nullptr) return "an e-mail address";
  std::string what = DescribeIdentity(*f.identity);
  if (f.part) what = "a part of " + what;
  if (f.email && f.identity->Kind != IdentityKind::kOwnerEmail) what += " and an e-mail address";
  return what;
}

IdentityMatcher::IdentityMatcher(std::vector<ForbiddenIdentity> forbidden, const std::vector<std::string>& sessionWords)
    : identities_(std::move(forbidden)) {
  std::vector<std::string> common;
  for (const std::string& text : sessionWords) {
    const Words w = SplitWords(text);
    std::size_t start = 0;
    for (std::size_t k = 1; k <= w.skeleton.size(); ++k) {
      if (w.kind[k] == kNoBoundary) continue;
      common.push_back(w.skeleton.substr(start, k - start));
      start = k;
    }
  }
  for (std::size_t i = 0; i < identities_.size(); ++i) {
    const ForbiddenIdentity& id = identities_[i];
    const Words w = SplitWords(id.Value);
    if (LongEnough(w.skeleton)) needles_.push_back({w.skeleton, i, false});
    if (id.Kind != IdentityKind::kDriverName || id.WholeOnly) continue;
    // Parts: the pieces between separators of the name as written, so
    // "McLaren" and "Driver7" stay whole, "Sam Verhoeven Kim" gives three
    // parts and "Jean-Éric" two.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t k = 1; k <= w.skeleton.size(); ++k) {
      if (w.kind[k] != kSeparator) continue;
      if (k > start) parts.push_back(w.skeleton.substr(start, k - start));
      start = k;
    }
    if (parts.size() < 2) continue;
    std::vector<bool> distinctive(parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
      distinctive[k] = IsDistinctivePart(parts[k]) && std::find(common.begin(), common.end(), parts[k]) == common.end();
    }
    // Each distinctive part alone, and each run of consecutive parts short
    // of the whole name that holds one ("de Vries" written "DeVries", where
    // "Vries" alone is no whole word).
    for (std::size_t a = 0; a < parts.size(); ++a) {
      bool holds = false;
      std::string run;
      for (std::size_t b = a; b < parts.size(); ++b) {
        if (a == 0 && b + 1 == parts.size()) break;
        run += parts[b];
        holds = holds || distinctive[b];
        if (holds) needles_.push_back({run, i, true});
      }
    }
  }
  // Whole identities first, so a refusal names the whole name when the text
  // holds it, not one of its parts.
  std::stable_sort(needles_.begin(), needles_.end(),
                   [](const Needle& a, const Needle& b) { return a.part < b.part; });
}

IdentityMatcher::Finding IdentityMatcher::Scan(std::string_view text) const {
  Finding f;
  if (internal::TrimSpace(text).empty()) return f;
  f.email = internal::ContainsEmail(text);
  if (needles_.empty()) return f;
  const Words w = SplitWords(text);
  for (const Needle& n : needles_) {
    if (Occurs(w, n.skeleton)) {
      f.identity = &identities_[n.identity];
      f.part = n.part;
      break;
    }
  }
  return f;
}

IdentityMatcher::Finding IdentityMatcher::ScanParts(std::string_view text,
                                                    const std::vector<TextSpan>& outside) const {
  Finding f;
  for (const TextSpan& span : outside) {
    if (span.Begin >= span.End || span.End > text.size()) return Scan(text);
    Merge(f, Scan(text.substr(span.Begin, span.End - span.Begin)));
  }
  return f;
}

IdentityMatcher::Finding IdentityMatcher::ScanField(std::string_view value, const OwnWording& own) const {
  if (const std::vector<TextSpan>* spans = own.Find(value)) return ScanParts(value, *spans);
  return Scan(value);
}

void IdentityMatcher::Merge(Finding& into, const Finding& more) const {
  into.email = into.email || more.email;
  if (into.identity == nullptr && more.identity != nullptr) {
    into.identity = more.identity;
    into.part = more.part;
  }
}

IdentityMatcher::Finding IdentityMatcher::ScanLink(std::string_view link) const {
  Finding f = Scan(link);
  Merge(f, Scan(internal::DecodePunycodeLabels(link)));
  // Escapes may be nested (%2541 is %41 is "A"); a few rounds reach every
  // spelling a browser or server would still decode.
  std::string decoded(link);
  for (int round = 0; round < 4; ++round) {
    std::string next = internal::PercentDecode(decoded);
    if (next == decoded) break;
    decoded = std::move(next);
    Merge(f, Scan(decoded));
    Merge(f, Scan(internal::DecodePunycodeLabels(decoded)));
  }
  return f;
}

namespace internal {

FoldedText FoldWords(std::string_view text) {
  Words w = SplitWords(text);
  FoldedText out;
  out.boundary.reserve(w.kind.size());
  for (std::uint8_t k : w.kind) out.boundary.push_back(k != kNoBoundary);
  out.skeleton = std::move(w.skeleton);
  return out;
}

std::string NormalizeForEmail(std::string_view text) { return Normalize(text); }

bool ContainsEmail(std::string_view text) {
  // Every address holds an "@" (also the full-width one, U+FF20, and the
  // small one, U+FE6B, which NFKC turns into it).
  if (text.find('@') == std::string_view::npos && text.find("\xEF\xBC\xA0") == std::string_view::npos &&
      text.find("\xEF\xB9\xAB") == std::string_view::npos) {
    return false;
  }
  const std::string norm = Normalize(text);
  return RE2::PartialMatch(re2::StringPiece(norm.data(), norm.size()), EmailPattern());
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string DecodePunycodeLabels(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto is_label = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_label(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && is_label(s[end])) ++end;
    const std::string_view label = s.substr(i, end - i);
    std::u32string decoded;
    if (label.size() > 4 && AsciiLower(label.substr(0, 4)) == "xn--" && DecodePunycode(label.substr(4), decoded)) {
      for (char32_t c : decoded) base::AppendRune(out, c);
    } else {
      out.append(label);
    }
    i = end;
  }
  return out;
}

}  // namespace internal

}  // namespace lapwright::story
