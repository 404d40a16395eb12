// Test support: an Env that fails chosen paths with a chosen errno, so error paths run also as root.
//
//   auto env = std::make_shared<FaultyEnv>(NewRootedEnv(tree.root()));
//   env->FailRead("/proc/stat", EACCES);   // ReadFile and ReadRegularFile: "open /proc/stat: Permission
//   denied"
//
// Everything not told to fail goes to the base Env. Thread-safe; failures may be added while others read.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/env/env.h"

namespace zavo::testing {

class FaultyEnv final : public EnvWrapper {
 public:
  explicit FaultyEnv(std::shared_ptr<Env> base) : EnvWrapper(std::move(base)) {}

  // ReadFile and ReadRegularFile of the path fail at "open".
  void FailRead(const std::string& path, int errnum);
  // ReadDir of the path fails at "open".
  void FailReadDir(const std::string& path, int errnum);
  // Stat and Lstat of the path fail.
  void FailStat(const std::string& path, int errnum);
  // ReadLink of the path fails.
  void FailReadLink(const std::string& path, int errnum);
  // StatFs (and FsType) of the path fail.
  void FailFsType(const std::string& path, int errnum);
  // StatFs of the path reports a read-only mount.
  void ReportReadOnly(const std::string& path);

  Result<std::string> ReadFile(const std::string& path, size_t max_bytes) override;
  Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) override;
  Result<std::vector<std::string>> ReadDir(const std::string& path) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<FileInfo> Lstat(const std::string& path) override;
  Result<std::string> ReadLink(const std::string& path) override;
  Result<FsStats> StatFs(const std::string& path) override;

 private:
  void Set(std::map<std::string, int>& m, const std::string& path, int errnum);
  int Lookup(const std::map<std::string, int>& m, const std::string& path);

  std::mutex mu_;
  std::map<std::string, int> read_, readdir_, stat_, readlink_, fstype_, read_only_;  // guarded by mu_
};

}  // namespace zavo::testing
