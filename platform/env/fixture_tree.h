// Test support: a fixture tree, a temporary directory filled from a table and read through a rooted Env,
// so code that reads fixed paths (/proc, /sys, /etc) runs on it unchanged.
//
//   FixtureTree tree({{"proc/stat", "cpu0 1 2 3 4\n"}, {"etc/os-release", "NAME=Debian\n"}});
//   auto env = tree.fs();                              // "/proc/stat" reads <tmp>/proc/stat
//   auto faulty = std::make_shared<FaultyEnv>(env);    // platform/env/faulty_env.h
//   faulty->FailRead("/proc/stat", EACCES);
//
// Entry paths are relative to the tree's root; an absolute path or one that climbs out with ".." is
// refused (std::invalid_argument), so a slip in a test never writes the machine's own files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/env/env.h"

namespace zavo::testing {

struct FixtureEntry {
  std::string path;     // relative to the tree's root; parents are created
  std::string content;  // file content, or the target when `symlink` is set
  bool symlink = false;
  bool directory = false;  // an empty directory (content ignored)
};

// A temporary directory filled from a table; removed when the object goes.
class FixtureTree {
 public:
  explicit FixtureTree(const std::vector<FixtureEntry>& entries = {});
  ~FixtureTree();
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  // Adds an entry, replacing what stood at its path.
  void Add(const FixtureEntry& entry);
  void AddAll(const std::vector<FixtureEntry>& entries);
  void Remove(const std::string& path);
  [[nodiscard]] const std::string& root() const { return root_; }
  // The Env rooted at the tree (real clock and sleep, the default command runner).
  [[nodiscard]] std::shared_ptr<Env> fs() const { return fs_; }
  // An Env rooted at the tree that runs programs through `runner`.
  [[nodiscard]] std::shared_ptr<Env> EnvWithRunner(std::shared_ptr<process::CommandRunner> runner) const;

 private:
  std::string root_;
  std::shared_ptr<Env> fs_;
};

}  // namespace zavo::testing
