// Lexical path handling and file-name patterns, with Go's filepath semantics.
// Pure string work; the few system calls it needs (working directory, folder
// listing, lstat) come from the platform implementation.

#include <algorithm>

#include "base/utf8.h"
#include "platform/platform.h"

namespace lapwright::platform {

namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
bool IsSep(char c) { return c == '\\' || c == '/'; }
// "C:" only; UNC volumes are rare for this program's paths.
std::size_t VolumeLen(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  return 0;
}
#else
constexpr char kSep = '/';
bool IsSep(char c) { return c == '/'; }
std::size_t VolumeLen(const std::string&) { return 0; }
#endif

bool HasMeta(const std::string& s) {
#ifdef _WIN32
  return s.find_first_of("*?[") != std::string::npos;
#else
  return s.find_first_of("*?[\\") != std::string::npos;
#endif
}

// Go's path/filepath Match, split into its helpers. Returns false with
// bad=true for a malformed pattern.
struct Matcher {
  bool bad = false;

  // Splits off the leading star run and the chunk up to the next star.
  static void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
    star = false;
    while (!pattern.empty() && pattern[0] == '*') {
      pattern.remove_prefix(1);
      star = true;
    }
    bool inrange = false;
    std::size_t i = 0;
    for (; i < pattern.size(); ++i) {
      const char c = pattern[i];
      if (c == '\\' && kSep != '\\') {
        if (i + 1 < pattern.size()) ++i;
      } else if (c == '[') {
        inrange = true;
      } else if (c == ']') {
        inrange = false;
      } else if (c == '*' && !inrange) {
        break;
      }
    }
    chunk = pattern.substr(0, i);
    pattern.remove_prefix(i);
  }

  // One character of a class, possibly escaped.
  bool GetEsc(std::string_view& chunk, char32_t& out) {
    if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') {
      bad = true;
      return false;
    }
    if (chunk[0] == '\\' && kSep != '\\') {
      chunk.remove_prefix(1);
      if (chunk.empty()) {
        bad = true;
        return false;
      }
    }
    const auto [r, n] = base::DecodeRune(chunk);
    out = r;
    chunk.remove_prefix(n);
    if ((r == base::kRuneError && n == 1) || chunk.empty()) {
      bad = true;
      return false;
    }
    return true;
  }

  // Matches chunk against the start of s; on success rest is what remains.
  bool MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
    bool failed = false;
    while (!chunk.empty()) {
      if (!failed && s.empty()) failed = true;
      switch (chunk[0]) {
        case '[': {
          char32_t r = 0;
          if (!failed) {
            const auto d = base::DecodeRune(s);
            r = d.rune;
            s.remove_prefix(d.width);
          }
          chunk.remove_prefix(1);
          bool negated = false;
          if (!chunk.empty() && chunk[0] == '^') {
            negated = true;
            chunk.remove_prefix(1);
          }
          bool match = false;
          int nrange = 0;
          for (;;) {
            if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
              chunk.remove_prefix(1);
              break;
            }
            char32_t lo, hi;
            if (!GetEsc(chunk, lo)) return false;
            hi = lo;
            if (chunk[0] == '-') {
              chunk.remove_prefix(1);
              if (!GetEsc(chunk, hi)) return false;
            }
            if (lo <= r && r <= hi) match = true;
            ++nrange;
          }
          if (match == negated) failed = true;
          break;
        }
        case '?':
          if (!failed) {
            if (IsSep(s[0])) failed = true;
            s.remove_prefix(base::DecodeRune(s).width);
          }
          chunk.remove_prefix(1);
          break;
        case '\\':
          if (kSep != '\\') {
            chunk.remove_prefix(1);
            if (chunk.empty()) {
              bad = true;
              return false;
            }
          }
          [[fallthrough]];
        default:
          if (!failed) {
            if (chunk[0] != s[0]) failed = true;
            s.remove_prefix(1);
          }
          chunk.remove_prefix(1);
      }
    }
    if (failed) return false;
    rest = s;
    return true;
  }

  bool Match(std::string_view pattern, std::string_view name) {
    while (!pattern.empty()) {
      bool star;
      std::string_view chunk;
      ScanChunk(pattern, star, chunk);
      if (star && chunk.empty()) {
        // Trailing star matches the rest unless it holds a separator.
        return std::none_of(name.begin(), name.end(), IsSep);
      }
      std::string_view rest;
      if (MatchChunk(chunk, name, rest)) {
        if (rest.empty() || !pattern.empty()) {
          name = rest;
          continue;
        }
      }
      if (bad) return false;
      if (star) {
        bool found = false;
        for (std::size_t i = 0; i < name.size() && !IsSep(name[i]); ++i) {
          if (MatchChunk(chunk, name.substr(i + 1), rest)) {
            if (pattern.empty() && !rest.empty()) continue;
            name = rest;
            found = true;
            break;
          }
          if (bad) return false;
        }
        if (found) continue;
      }
      // A failed match still reports a malformed remainder.
      while (!pattern.empty()) {
        ScanChunk(pattern, star, chunk);
        MatchChunk(chunk, "", rest);
        if (bad) return false;
      }
      return false;
    }
    return name.empty();
  }
};

void GlobIn(const std::string& dir, const std::string& pattern, std::vector<std::string>& out) {
  auto info = Stat(dir);
  if (!info || !info->is_dir) return;
  auto names = ReadDirNames(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    auto m = MatchPattern(pattern, name);
    if (m && *m) out.push_back(JoinPath(dir, name));
  }
}

}  // namespace

char PathSeparator() { return kSep; }

std::string CleanPath(const std::string& original) {
  const std::size_t vol = VolumeLen(original);
  const std::string volume = original.substr(0, vol);
  std::string path = original.substr(vol);
  if (path.empty()) {
    if (vol > 1 && original[1] != ':') return original;  // UNC
    return volume + ".";
  }
  const bool rooted = IsSep(path[0]);
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out index where .. must stop backtracking
  if (rooted) {
    out += kSep;
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (IsSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && !IsSep(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += kSep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += kSep;
      for (; r < n && !IsSep(path[r]); ++r) out += path[r];
    }
  }
  if (out.empty()) out = ".";
  if (kSep != '/') std::replace(out.begin(), out.end(), '/', kSep);
  return volume + out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + kSep + b);
}

std::string DirName(const std::string& path) {
  const std::size_t vol = VolumeLen(path);
  std::size_t i = path.size();
  while (i > vol && !IsSep(path[i - 1])) --i;
  std::string dir = CleanPath(path.substr(vol, i - vol));
  if (dir == "." && vol > 2) return path.substr(0, vol);  // UNC
  return path.substr(0, vol) + dir;
}

std::string BaseName(const std::string& original) {
  if (original.empty()) return ".";
  std::string path = original;
  while (!path.empty() && IsSep(path.back())) path.pop_back();
  path = path.substr(VolumeLen(path));
  std::size_t i = path.size();
  while (i > 0 && !IsSep(path[i - 1])) --i;
  path = path.substr(i);
  if (path.empty()) return std::string(1, kSep);
  return path;
}

bool IsAbsPath(const std::string& path) {
#ifdef _WIN32
  const std::size_t vol = VolumeLen(path);
  return vol > 0 && path.size() > vol && IsSep(path[vol]);
#else
  return !path.empty() && path[0] == '/';
#endif
}

Result<std::string> AbsPath(const std::string& path) {
  if (IsAbsPath(path)) return CleanPath(path);
  auto wd = LW_TRY(Getwd());
  return JoinPath(wd, path);
}

Result<bool> MatchPattern(const std::string& pattern, const std::string& name) {
  Matcher m;
  const bool ok = m.Match(pattern, name);
  if (m.bad) return base::Fail(ErrBadPattern);
  return ok;
}

std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  if (!MatchPattern(pattern, "")) return out;  // malformed
  if (!HasMeta(pattern)) {
    if (Lstat(pattern)) out.push_back(pattern);
    return out;
  }
  const std::size_t vol = VolumeLen(pattern);
  std::size_t i = pattern.size();
  while (i > vol && !IsSep(pattern[i - 1])) --i;
  std::string dir = pattern.substr(0, i);
  const std::string file = pattern.substr(i);
  if (dir.empty()) {
    dir = ".";
  } else if (dir.size() > vol + 1) {
    dir.pop_back();  // the separator, unless it is the root
  }
  if (!HasMeta(dir.substr(VolumeLen(dir)))) {
    GlobIn(dir, file, out);
    return out;
  }
  if (dir == pattern) return out;  // avoid endless recursion on odd input
  for (const std::string& d : Glob(dir)) GlobIn(d, file, out);
  return out;
}

}  // namespace lapwright::platform
