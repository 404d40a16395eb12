#include "upload/client/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace zavo::upload {
namespace {

const char* kBadPattern = "syntax error in pattern";

// Matches one class "[...]" at p (after the "["); sets p past the "]". `c` may be absent (a syntax check).
bool MatchClass(std::string_view pattern, size_t& p, const char* c, bool& ok) {
  ok = true;
  bool negated = false, matched = false;
  if (p < pattern.size() && pattern[p] == '^') {
    negated = true;
    ++p;
  }
  bool first = true;
  while (true) {
    if (p >= pattern.size()) {
      ok = false;
      return false;
    }
    if (pattern[p] == ']' && !first) {
      ++p;
      break;
    }
    first = false;
    auto take = [&](char& out) {
      if (p >= pattern.size()) return false;
      if (pattern[p] == '\\') {
        ++p;
        if (p >= pattern.size()) return false;
      } else if (pattern[p] == '-' || pattern[p] == ']') {
        return false;
      }
      out = pattern[p++];
      return true;
    };
    char lo = 0, hi = 0;
    if (!take(lo)) {
      ok = false;
      return false;
    }
    hi = lo;
    if (p < pattern.size() && pattern[p] == '-') {
      ++p;
      if (!take(hi)) {
        ok = false;
        return false;
      }
    }
    if (c != nullptr && lo <= *c && *c <= hi) matched = true;
  }
  return matched != negated;
}

// Backtracking match of the pattern from p against the name from n.
bool Match(std::string_view pat, size_t p, std::string_view name, size_t n, bool& ok) {
  while (p < pat.size()) {
    const char c = pat[p];
    if (c == '*') {
      while (p < pat.size() && pat[p] == '*') ++p;
      if (p == pat.size()) return name.find('/', n) == std::string_view::npos;
      for (size_t i = n; i <= name.size(); ++i) {
        if (Match(pat, p, name, i, ok)) return true;
        if (!ok) return false;
        if (i < name.size() && name[i] == '/') return false;
      }
      return false;
    }
    if (n >= name.size()) return false;
    if (c == '?') {
      if (name[n] == '/') return false;
      ++p;
    } else if (c == '[') {
      ++p;
      if (name[n] == '/') {
        MatchClass(pat, p, nullptr, ok);
        return false;
      }
      if (!MatchClass(pat, p, &name[n], ok)) return false;
    } else {
      char lit = c;
      if (c == '\\') {
        if (p + 1 >= pat.size()) {
          ok = false;
          return false;
        }
        lit = pat[++p];
      }
      if (name[n] != lit) return false;
      ++p;
    }
    ++n;
  }
  return n == name.size();
}

bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

void GlobIn(const std::string& dir, std::string_view file_pattern, std::vector<std::string>& out) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    bool ok = true;
    if (Match(file_pattern, 0, e->d_name, 0, ok) && ok) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  const std::string prefix = dir == "." ? "" : (dir == "/" ? dir : dir + '/');
  for (const auto& n : names) out.push_back(prefix + n);
}

}  // namespace

Status CheckPattern(std::string_view pattern) {
  for (size_t p = 0; p < pattern.size();) {
    if (pattern[p] == '\\') {
      if (p + 1 >= pattern.size()) return Fail(kBadPattern);
      p += 2;
    } else if (pattern[p] == '[') {
      ++p;
      bool ok = true;
      MatchClass(pattern, p, nullptr, ok);
      if (!ok) return Fail(kBadPattern);
    } else {
      ++p;
    }
  }
  return kOk;
}

Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  if (Status s = CheckPattern(pattern); !s) return Fail(s.error());
  bool ok = true;
  const bool m = Match(pattern, 0, name, 0, ok);
  if (!ok) return Fail(kBadPattern);
  return m;
}

Result<std::vector<std::string>> Glob(const std::string& pattern) {
  if (Status s = CheckPattern(pattern); !s) return Fail(s.error());
  std::vector<std::string> out;
  if (!HasMeta(pattern)) {
    struct stat st {};
    if (::lstat(pattern.c_str(), &st) == 0) out.push_back(pattern);
    return out;
  }
  const size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string::npos ? "." : pattern.substr(0, slash);
  if (slash == 0) dir = "/";
  const std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (!HasMeta(dir)) {
    GlobIn(dir, file, out);
    return out;
  }
  auto dirs = Glob(dir);
  if (!dirs) return dirs;
  for (const auto& d : *dirs) GlobIn(d, file, out);
  return out;
}

}  // namespace zavo::upload
