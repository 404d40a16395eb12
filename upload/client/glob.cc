#include "upload/client/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace zavo::upload {
namespace {

const char* kBadPattern = "syntax error in pattern";

// One element of a pattern: a character as itself, "?", a class or a run of stars.
struct Token {
  enum class Kind { kLiteral, kAny, kClass, kStar } kind;
  char literal = 0;
  bool negated = false;     // a class with "^"
  size_t ranges_begin = 0;  // a class: its ranges in Pattern::ranges
  size_t ranges_end = 0;
};

// A pattern taken apart once, so matching never looks at its syntax again.
struct Pattern {
  std::vector<Token> tokens;
  std::vector<std::pair<char, char>> ranges;

  bool InClass(const Token& t, char c) const {
    bool in = false;
    for (size_t i = t.ranges_begin; i < t.ranges_end && !in; ++i)
      in = ranges[i].first <= c && c <= ranges[i].second;
    return in != t.negated;
  }
  // Whether the token consumes c (never "/", unless as a literal).
  bool Takes(const Token& t, char c) const {
    switch (t.kind) {
      case Token::Kind::kLiteral:
        return c == t.literal;
      case Token::Kind::kClass:
        return c != '/' && InClass(t, c);
      case Token::Kind::kAny:
      case Token::Kind::kStar:
        return c != '/';
    }
    return false;
  }
};

// Reads a class "[...]" from p (after the "["), leaving p past its "]"; false when it is malformed.
bool ParseClass(std::string_view pattern, size_t& p, Pattern& out, Token& token) {
  token.kind = Token::Kind::kClass;
  token.ranges_begin = out.ranges.size();
  if (p < pattern.size() && pattern[p] == '^') {
    token.negated = true;
    ++p;
  }
  auto take = [&](char& c) {
    if (p >= pattern.size()) return false;
    if (pattern[p] == '\\') {
      if (++p >= pattern.size()) return false;
    } else if (pattern[p] == '-' || pattern[p] == ']') {
      return false;
    }
    c = pattern[p++];
    return true;
  };
  for (bool first = true;; first = false) {
    if (p >= pattern.size()) return false;
    if (pattern[p] == ']' && !first) {
      ++p;
      break;
    }
    char lo = 0, hi = 0;
    if (!take(lo)) return false;
    hi = lo;
    if (p < pattern.size() && pattern[p] == '-') {
      ++p;
      if (!take(hi)) return false;
    }
    out.ranges.emplace_back(lo, hi);
  }
  token.ranges_end = out.ranges.size();
  return true;
}

Result<Pattern> Compile(std::string_view pattern) {
  Pattern out;
  for (size_t p = 0; p < pattern.size();) {
    Token t{};
    const char c = pattern[p++];
    if (c == '*') {
      t.kind = Token::Kind::kStar;
      if (!out.tokens.empty() && out.tokens.back().kind == Token::Kind::kStar) continue;  // "**" is "*"
    } else if (c == '?') {
      t.kind = Token::Kind::kAny;
    } else if (c == '[') {
      if (!ParseClass(pattern, p, out, t)) return Fail(kBadPattern);
    } else if (c == '\\') {
      if (p >= pattern.size()) return Fail(kBadPattern);
      t.kind = Token::Kind::kLiteral;
      t.literal = pattern[p++];
    } else {
      t.kind = Token::Kind::kLiteral;
      t.literal = c;
    }
    out.tokens.push_back(t);
  }
  return out;
}

// Runs the pattern over the name as a set of positions in the pattern, all advanced by each character
// of the name together: the work is at most the pattern's length per character, however many stars
// the pattern holds (trying each way to share the name among the stars grows beyond any bound).
class Matcher {
 public:
  explicit Matcher(const Pattern& pattern) : pattern_(pattern), seen_(pattern.tokens.size() + 1, 0) {}

  bool Match(std::string_view name) {
    const size_t end = pattern_.tokens.size();
    current_.clear();
    ++generation_;
    Add(0, current_);
    for (const char c : name) {
      if (current_.empty()) return false;
      next_.clear();
      ++generation_;
      for (const size_t at : current_) {
        if (at == end) continue;
        const Token& t = pattern_.tokens[at];
        if (!pattern_.Takes(t, c)) continue;
        Add(t.kind == Token::Kind::kStar ? at : at + 1, next_);
      }
      current_.swap(next_);
    }
    return std::find(current_.begin(), current_.end(), end) != current_.end();
  }

 private:
  // Adds the position and, past every star there, the positions after it (a star may match nothing).
  void Add(size_t at, std::vector<size_t>& to) {
    for (;;) {
      if (seen_[at] == generation_) return;
      seen_[at] = generation_;
      to.push_back(at);
      if (at == pattern_.tokens.size() || pattern_.tokens[at].kind != Token::Kind::kStar) return;
      ++at;
    }
  }

  const Pattern& pattern_;
  std::vector<uint64_t> seen_;  // the generation in which a position was last added
  uint64_t generation_ = 0;
  std::vector<size_t> current_, next_;
};

bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

void GlobIn(const std::string& dir, Matcher& matcher, std::vector<std::string>& out) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (matcher.Match(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string prefix;
  if (dir == "/") {
    prefix = "/";
  } else if (dir != ".") {
    prefix = dir;
    prefix += '/';
  }
  for (const auto& n : names) out.push_back(prefix + n);
}

}  // namespace

Status CheckPattern(std::string_view pattern) {
  if (auto p = Compile(pattern); !p) return Fail(p.error());
  return kOk;
}

Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  auto p = Compile(pattern);
  if (!p) return Fail(p.error());
  return Matcher(*p).Match(name);
}

Result<std::vector<std::string>> Glob(const std::string& pattern) {
  if (Status s = CheckPattern(pattern); !s) return Fail(s.error());
  std::vector<std::string> out;
  if (!HasMeta(pattern)) {
    struct stat st{};
    if (::lstat(pattern.c_str(), &st) == 0) out.push_back(pattern);
    return out;
  }
  const size_t slash = pattern.rfind('/');
  std::string dir;
  if (slash == std::string::npos) {
    dir = ".";
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir = pattern.substr(0, slash);
  }
  auto file = Compile(slash == std::string::npos ? std::string_view(pattern)
                                                 : std::string_view(pattern).substr(slash + 1));
  if (!file) return Fail(file.error());
  Matcher matcher(*file);
  if (!HasMeta(dir)) {
    GlobIn(dir, matcher, out);
    return out;
  }
  auto dirs = Glob(dir);
  if (!dirs) return dirs;
  for (const auto& d : *dirs) GlobIn(d, matcher, out);
  return out;
}

}  // namespace zavo::upload
