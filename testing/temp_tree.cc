/*
 * Makes a scratch directory with mkdtemp, fills it and deletes it when the object ends. Path turns
 * a relative name into one below root_, and the makers and Read go through it. The makers that
 * take a nested name create its missing parents first. Constructors report failure by throwing,
 * the makers by a Status.
 */
#include "testing/temp_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zavo::testing {

TempTree::TempTree() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X characters in place, so it needs a writable string; an empty TMPDIR
  // counts as unset.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zavo-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

// The delegated constructor has finished by the time the body runs, so a throw here still runs the
// destructor and removes the half-filled directory.
TempTree::TempTree(const std::map<std::string, std::string>& files) : TempTree() {
  for (const auto& [path, content] : files) {
    auto st = WriteFile(path, content);
    if (!st) throw std::runtime_error(st.error().message());
  }
}

TempTree::~TempTree() {
  std::error_code ec;
  // Directories made unreadable by a test would stop the removal.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the symlink test keeps chmod away from a link's target. The
    // mode is repaired before the increment, which is what opens the directory.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(root_, ec);
}

std::string TempTree::Path(const std::string& relative) const {
  if (relative.empty()) return root_;
  // "a/b" and "/a/b" both give root_ + "/a/b".
  return root_ + (relative.front() == '/' ? "" : "/") + relative;
}

static Status MakeParents(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return Fail("mkdir " + path + ": " + ec.message());
  return kOk;
}

Status TempTree::WriteFile(const std::string& relative, const std::string& content, unsigned mode) {
  std::string p = Path(relative);
  if (auto st = MakeParents(p); !st) return st;
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) return FailErrno(errno, "open", p);
    f << content;
    if (!f) return FailErrno(errno, "write", p);
  }
  // The block above has closed the file, so even a read-only mode cannot hinder the write. An
  // explicit chmod also makes the mode independent of the umask.
  if (chmod(p.c_str(), mode) != 0) return FailErrno(errno, "chmod", p);
  return kOk;
}

Status TempTree::Symlink(const std::string& relative, const std::string& target) {
  std::string p = Path(relative);
  if (auto st = MakeParents(p); !st) return st;
  if (symlink(target.c_str(), p.c_str()) != 0) return FailErrno(errno, "symlink", p);
  return kOk;
}

Status TempTree::MakeDir(const std::string& relative, unsigned mode) {
  std::string p = Path(relative);
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) return Fail("mkdir " + p + ": " + ec.message());
  // Only the last directory gets the mode; parents created on the way keep the default.
  if (chmod(p.c_str(), mode) != 0) return FailErrno(errno, "chmod", p);
  return kOk;
}

Status TempTree::Add(const std::vector<TreeEntry>& entries) {
  for (const auto& e : entries) {
    Status st;
    switch (e.kind) {
      case TreeEntry::Kind::kFile:
        st = WriteFile(e.path, e.content, e.mode);
        break;
      case TreeEntry::Kind::kDir:
        // 0644 is the entry's default and has no search bit, so it stands for "not set" here.
        st = MakeDir(e.path, e.mode == 0644 ? 0755 : e.mode);
        break;
      case TreeEntry::Kind::kSymlink:
        st = Symlink(e.path, e.target);
        break;
    }
    // Entries made before the failing one stay in place.
    if (!st) return st;
  }
  return kOk;
}

std::string TempTree::Read(const std::string& relative) const {
  std::ifstream f(Path(relative), std::ios::binary);
  std::stringstream ss;
  // A file that did not open inserts nothing, so missing and empty files both read as "".
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace zavo::testing
