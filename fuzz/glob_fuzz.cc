// Fuzz target for zavo-upload's file name patterns. The input is a pattern, a NUL byte and a name.
//  - The matcher gives the answer of a plain backtracking matcher (kept here, with a memory of the
//    positions it has tried so it stays quick), and both agree on which patterns are malformed.
//  - Glob of the pattern below a fixture tree finds only paths that exist and match the whole pattern,
//    and, for a pattern without empty, "." or ".." components, every path of the tree that matches.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "upload/client/glob.h"

namespace {

// The reference: the shell's rules written the direct way.
class Reference {
 public:
  Reference(std::string_view pattern, std::string_view name)
      : pat_(pattern), name_(name), failed_((pattern.size() + 1) * (name.size() + 1), false) {}

  // Whether the pattern is well formed.
  bool Valid() const {
    for (size_t p = 0; p < pat_.size();) {
      if (pat_[p] == '\\') {
        if (p + 1 >= pat_.size()) return false;
        p += 2;
      } else if (pat_[p] == '[') {
        ++p;
        bool ok = true;
        Class(p, nullptr, ok);
        if (!ok) return false;
      } else {
        ++p;
      }
    }
    return true;
  }

  bool Match() { return Match(0, 0); }

 private:
  bool Class(size_t& p, const char* c, bool& ok) const {
    ok = true;
    bool negated = false, matched = false;
    if (p < pat_.size() && pat_[p] == '^') {
      negated = true;
      ++p;
    }
    auto take = [&](char& out) {
      if (p >= pat_.size()) return false;
      if (pat_[p] == '\\') {
        if (++p >= pat_.size()) return false;
      } else if (pat_[p] == '-' || pat_[p] == ']') {
        return false;
      }
      out = pat_[p++];
      return true;
    };
    for (bool first = true;; first = false) {
      if (p >= pat_.size()) return ok = false;
      if (pat_[p] == ']' && !first) {
        ++p;
        break;
      }
      char lo = 0, hi = 0;
      if (!take(lo)) return ok = false;
      hi = lo;
      if (p < pat_.size() && pat_[p] == '-') {
        ++p;
        if (!take(hi)) return ok = false;
      }
      if (c != nullptr && lo <= *c && *c <= hi) matched = true;
    }
    return matched != negated;
  }

  bool Match(size_t p, size_t n) {
    const size_t key = p * (name_.size() + 1) + n;
    if (failed_[key]) return false;
    const bool m = Step(p, n);
    if (!m) failed_[key] = true;
    return m;
  }

  bool Step(size_t p, size_t n) {
    while (p < pat_.size()) {
      const char c = pat_[p];
      if (c == '*') {
        while (p < pat_.size() && pat_[p] == '*') ++p;
        if (p == pat_.size()) return name_.find('/', n) == std::string_view::npos;
        for (size_t i = n; i <= name_.size(); ++i) {
          if (Match(p, i)) return true;
          if (i < name_.size() && name_[i] == '/') return false;
        }
        return false;
      }
      if (n >= name_.size()) return false;
      if (c == '?') {
        if (name_[n] == '/') return false;
        ++p;
      } else if (c == '[') {
        ++p;
        bool ok = true;
        if (name_[n] == '/' || !Class(p, &name_[n], ok)) return false;
      } else {
        char lit = c;
        if (c == '\\') lit = pat_[++p];
        if (name_[n] != lit) return false;
        ++p;
      }
      ++n;
    }
    return n == name_.size();
  }

  std::string_view pat_, name_;
  std::vector<bool> failed_;  // (pattern position, name position) already known not to match
};

struct Fixture {
  std::string root;
  std::vector<std::string> paths;  // every entry below the root, as a full path
};

const Fixture& TheFixture() {
  static const Fixture* fixture = [] {
    auto* f = new Fixture;
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zavo-glob-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    f->root = templ;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TheFixture().root, ec);
    });
    const std::vector<std::string> dirs = {"a", "a/b", "b", "c", "ab", "ab/ab", "aaa"};
    const std::vector<std::string> files = {"a/b/c.log", "a/b/d.txt", "a/x*y",    "a/[z]",    "a/back\\slash",
                                            "a/.hidden", "b/-",       "b/]",      "b/^",      "b/caf\xc3\xa9",
                                            "b/sp ace",  "b/q?",      "ab/ab/ab", "aaa/aaaa", "ab/a.b"};
    for (const auto& d : dirs) {
      if (::mkdir((f->root + "/" + d).c_str(), 0755) != 0) std::abort();
      f->paths.push_back(f->root + "/" + d);
    }
    for (const auto& name : files) {
      std::filesystem::path p(f->root + "/" + name);
      if (FILE* out = std::fopen(p.c_str(), "w")) {
        std::fclose(out);
      } else {
        std::abort();
      }
      f->paths.push_back(p.string());
    }
    if (::symlink("nowhere", (f->root + "/b/dangling").c_str()) != 0) std::abort();
    f->paths.push_back(f->root + "/b/dangling");
    return f;
  }();
  return *fixture;
}

// Components that Glob keeps as written ("", "." and "..") name paths outside the fixture's list.
bool PlainComponents(std::string_view pattern) {
  size_t start = 0;
  for (;;) {
    const size_t slash = pattern.find('/', start);
    const std::string_view part =
        pattern.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

void CheckGlob(std::string_view input) {
  if (input.size() > 256 || input.find("..") != std::string_view::npos) return;  // stays in the fixture
  const Fixture& f = TheFixture();
  const std::string pattern = f.root + "/" + std::string(input);
  auto found = zavo::upload::Glob(pattern);
  if (!found) return;
  for (const auto& path : *found) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) __builtin_trap();  // not there
    auto m = zavo::upload::MatchPattern(pattern, path);
    if (!m || !*m) __builtin_trap();  // does not match
  }
  if (!PlainComponents(input)) return;
  std::vector<std::string> expected;
  for (const auto& path : f.paths) {
    auto m = zavo::upload::MatchPattern(pattern, path);
    if (m && *m) expected.push_back(path);
  }
  std::vector<std::string> got = *found;
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  if (got != expected) __builtin_trap();  // a matching path missed, or one found twice
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  const std::string_view name = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  auto m = zavo::upload::MatchPattern(pattern, name);
  if (pattern.size() <= 128 && name.size() <= 128) {
    Reference ref(pattern, name);
    if (ref.Valid() != m.has_value()) __builtin_trap();  // disagree on the syntax
    if (m && ref.Match() != *m) __builtin_trap();        // disagree on the answer
  }
  CheckGlob(pattern);
  return 0;
}
