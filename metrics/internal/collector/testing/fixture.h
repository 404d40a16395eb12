// Test support for collectors: fixture trees and a file system that fails chosen paths.
//
//   FixtureTree tree({{"proc/stat", "cpu0 1 2 3 4\n"}, {"sys/devices/system/cpu/cpu0/online", "1\n"}});
//   auto fs = tree.fs();                  // "/proc/stat" reads <tmp>/proc/stat
//   auto faulty = std::make_shared<FaultyFileSystem>(fs);
//   faulty->FailRead("/proc/stat", EACCES);
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/internal/collector/fs.h"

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

// Forwards to a base file system, except for the paths told to fail with an errno.
class FaultyFileSystem final : public FileSystem {
 public:
  explicit FaultyFileSystem(std::shared_ptr<FileSystem> base) : base_(std::move(base)) {}

  void FailRead(const std::string& path, int errnum);
  void FailReadDir(const std::string& path, int errnum);
  void FailStat(const std::string& path, int errnum);
  void FailFsType(const std::string& path, int errnum);
  // StatFs of the path reports a read-only mount.
  void ReportReadOnly(const std::string& path);

  Result<std::string> ReadFile(const std::string& path, size_t max_bytes) override;
  Result<std::vector<std::string>> ReadDir(const std::string& path) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<FileInfo> Lstat(const std::string& path) override;
  Result<std::string> ReadLink(const std::string& path) override;
  Result<FsStats> StatFs(const std::string& path) override;

 private:
  int Lookup(const std::map<std::string, int>& m, const std::string& path);
  const std::shared_ptr<FileSystem> base_;
  std::mutex mu_;
  std::map<std::string, int> read_, readdir_, stat_, fstype_, read_only_;  // guarded by mu_
};

}  // namespace zavo::collector::testing
