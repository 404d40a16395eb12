/*
 * Builds a temporary directory from a table of entries and opens an Env rooted at it. The
 * constructor makes the directory first, then the Env, then the entries; the destructor deletes
 * the whole directory. Add and Remove pass their path through Inside before they touch the disk.
 */
#include "platform/env/fixture_tree.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zavo::testing {

namespace stdfs = std::filesystem;

namespace {

// The entry's place below the root; refuses paths that would leave it.
stdfs::path Inside(const std::string& root, const std::string& path) {
  const stdfs::path rel(path);
  // Joining an absolute path with operator/ would discard the root: "/tmp/x" / "/etc/hosts" is
  // "/etc/hosts".
  if (rel.is_absolute()) throw std::invalid_argument("fixture path must be relative: " + path);
  for (const auto& part : rel) {
    // Compares whole components, so "a/../b" is refused although it would stay inside, while
    // "a..b" is accepted.
    if (part == "..") throw std::invalid_argument("fixture path must stay inside the tree: " + path);
  }
  return stdfs::path(root) / rel;
}

}  // namespace

FixtureTree::FixtureTree(const std::vector<FixtureEntry>& entries) {
  std::string tmpl = (stdfs::temp_directory_path() / "zavo-fixture-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs_ = NewRootedEnv(root_);
  AddAll(entries);
}

FixtureTree::~FixtureTree() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  stdfs::remove_all(root_, ec);
}

std::shared_ptr<Env> FixtureTree::EnvWithRunner(std::shared_ptr<process::CommandRunner> runner) const {
  return NewRootedEnv(root_, std::move(runner));
}

void FixtureTree::AddAll(const std::vector<FixtureEntry>& entries) {
  for (const auto& e : entries) Add(e);
}

void FixtureTree::Add(const FixtureEntry& entry) {
  const stdfs::path p = Inside(root_, entry.path);
  if (entry.directory) {
    stdfs::create_directories(p);
    return;
  }
  stdfs::create_directories(p.parent_path());
  std::error_code ec;
  // Removing the old entry first matters for a symlink: opening it for writing would change its
  // target instead.
  stdfs::remove_all(p, ec);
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
  stdfs::remove_all(Inside(root_, path), ec);
}

}  // namespace zavo::testing
