// Test support for collectors: fixture trees and a file system that fails chosen paths.
//
//   FixtureTree tree({{"proc/stat", "cpu0 1 2 3 4\n"}, {"sys/devices/system/cpu/cpu0/online", "1\n"}});
//   auto fs = tree.fs();                  // "/proc/stat" reads <tmp>/proc/stat
//   auto faulty = std::make_shared<FaultyFileSystem>(fs);
//   faulty->FailRead("/proc/stat", EACCES);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "metrics/internal/collector/framework/fs.h"
#include "platform/env/faulty_env.h"

namespace zavo::collector::testing {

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

  void Add(const FixtureEntry& entry);
  void Remove(const std::string& path);
  [[nodiscard]] const std::string& root() const { return root_; }
  // The file system rooted at the tree.
  [[nodiscard]] std::shared_ptr<FileSystem> fs() const { return fs_; }

 private:
  std::string root_;
  std::shared_ptr<FileSystem> fs_;
};

// A file system that fails chosen paths with a chosen errno (platform/env/faulty_env.h).
using FaultyFileSystem = zavo::testing::FaultyEnv;

}  // namespace zavo::collector::testing
