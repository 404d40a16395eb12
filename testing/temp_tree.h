// TempTree: a temporary directory built from a table of path -> content, for tests that point a
// program's roots at it. Removed with everything in it on destruction.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace zavo::testing {

struct TreeEntry {
  std::string path;     // relative to the root; parents are created
  std::string content;  // file content (ignored for directories and symlinks)
  enum class Kind { kFile, kDir, kSymlink } kind = Kind::kFile;
  std::string target;    // symlink target (may be absolute or relative)
  unsigned mode = 0644;  // files; directories default to 0755 when mode is 0644
};

class TempTree {
 public:
  // An empty temporary directory (below TMPDIR or /tmp).
  TempTree();
  // A directory filled from path -> content (all regular files, mode 0644).
  explicit TempTree(const std::map<std::string, std::string>& files);
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  [[nodiscard]] const std::string& root() const { return root_; }
  // root() joined with a relative path.
  [[nodiscard]] std::string Path(const std::string& relative) const;

  // Adds entries; fails on the first one that cannot be made.
  [[nodiscard]] Status Add(const std::vector<TreeEntry>& entries);
  [[nodiscard]] Status WriteFile(const std::string& relative, const std::string& content,
                                 unsigned mode = 0644);
  [[nodiscard]] Status Symlink(const std::string& relative, const std::string& target);
  [[nodiscard]] Status MakeDir(const std::string& relative, unsigned mode = 0755);
  // The content of a file below the root ("" when missing).
  [[nodiscard]] std::string Read(const std::string& relative) const;

 private:
  std::string root_;
};

}  // namespace zavo::testing
