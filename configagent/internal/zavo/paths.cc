#include "configagent/internal/zavo/paths.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <vector>

namespace zavo::configagent {

std::string Paths::Temp() const {
  if (!temp_dir.empty()) return temp_dir;
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

std::string Paths::Resolved(std::string_view path) const {
  std::deque<std::string> todo;
  auto push_front = [&todo](std::string_view p) {
    std::vector<std::string> parts;
    for (size_t start = 0; start <= p.size();) {
      // The last part has no slash after it, so its end is the text's size. Empty parts are
      // dropped: "/etc//apt" gives "etc" and "apt".
      const size_t slash = std::min(p.find('/', start), p.size());
      if (slash > start) parts.emplace_back(p.substr(start, slash - start));
      start = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  push_front(path);
  std::vector<std::string> done;
  auto joined = [&] {
    std::string out = root;
    for (const auto& part : done) out += "/" + part;
    return out.empty() ? std::string("/") : out;
  };
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(part));
    if (links >= 40) continue;  // a loop: left to fail where the file is opened
    char target[PATH_MAX];
    const ssize_t n = readlink(joined().c_str(), target, sizeof target);
    // Not a link, missing, or a target that may be cut off: the part stays as written.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) continue;
    ++links;
    // A relative target starts from the link's directory: "/a/l" with l pointing to "../b" becomes
    // "/b" below the root.
    done.pop_back();
    if (target[0] == '/') done.clear();
    push_front(std::string_view(target, static_cast<size_t>(n)));
  }
  return joined();
}

}  // namespace zavo::configagent
