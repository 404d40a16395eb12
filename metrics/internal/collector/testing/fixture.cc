/*
 * Creates a uniquely named directory under the system's temporary path, fills it from a list of
 * entries and deletes it on destruction. Entries are added in order, so a later file replaces an
 * earlier one at the same path.
 */
#include "metrics/internal/collector/testing/fixture.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zavo::collector::testing {

namespace stdfs = std::filesystem;

FixtureTree::FixtureTree(const std::vector<FixtureEntry>& entries) {
  std::string tmpl = (stdfs::temp_directory_path() / "zavo-fixture-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs_ = NewRootedFileSystem(root_);
  for (const auto& e : entries) Add(e);
}

FixtureTree::~FixtureTree() {
  // The error_code overload reports failure without throwing out of the destructor.
  std::error_code ec;
  stdfs::remove_all(root_, ec);
}

void FixtureTree::Add(const FixtureEntry& entry) {
  const stdfs::path p = stdfs::path(root_) / entry.path;
  if (entry.directory) {
    stdfs::create_directories(p);
    return;
  }
  stdfs::create_directories(p.parent_path());
  std::error_code ec;
  // Unlinking first matters when the path is a symlink: opening it for writing would otherwise
  // overwrite the link's target.
  stdfs::remove(p, ec);
  if (entry.symlink) {
    stdfs::create_symlink(entry.content, p);
    return;
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << entry.content;
  if (!out) throw std::runtime_error("cannot write fixture " + p.string());
}

void FixtureTree::Remove(const std::string& path) {
  std::error_code ec;
  stdfs::remove_all(stdfs::path(root_) / path, ec);
}

}  // namespace zavo::collector::testing
