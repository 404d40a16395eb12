/*
 * Checks the path of a file-system call against a table of chosen failures before passing the call
 * on to the wrapped Env. There is a separate table for each kind of failure, filled through Set
 * and consulted through Lookup, and one mutex guards them all. A path matches only as the exact
 * string given, so a failure set for "/proc/stat" does not apply to "/proc/./stat".
 */
#include "platform/env/faulty_env.h"

namespace zavo::testing {

void FaultyEnv::Set(std::map<std::string, int>& m, const std::string& path, int errnum) {
  std::lock_guard lock(mu_);
  // A later call for the same path replaces its errno, and 0 lifts the failure, since Lookup also
  // returns 0 for a path it does not find.
  m[path] = errnum;
}
void FaultyEnv::FailRead(const std::string& path, int errnum) { Set(read_, path, errnum); }
void FaultyEnv::FailReadDir(const std::string& path, int errnum) { Set(readdir_, path, errnum); }
void FaultyEnv::FailStat(const std::string& path, int errnum) { Set(stat_, path, errnum); }
void FaultyEnv::FailReadLink(const std::string& path, int errnum) { Set(readlink_, path, errnum); }
void FaultyEnv::FailFsType(const std::string& path, int errnum) { Set(fstype_, path, errnum); }
void FaultyEnv::ReportReadOnly(const std::string& path) { Set(read_only_, path, 1); }

int FaultyEnv::Lookup(const std::map<std::string, int>& m, const std::string& path) {
  // The lock ends with the lookup, so a slow call into the base Env does not hold up other
  // threads.
  std::lock_guard lock(mu_);
  auto it = m.find(path);
  return it == m.end() ? 0 : it->second;
}

Result<std::string> FaultyEnv::ReadFile(const std::string& path, size_t max_bytes) {
  if (int e = Lookup(read_, path)) return FailErrno(e, "open", path);
  return EnvWrapper::ReadFile(path, max_bytes);
}
Result<std::string> FaultyEnv::ReadRegularFile(const std::string& path, size_t max_bytes) {
  if (int e = Lookup(read_, path)) return FailErrno(e, "open", path);
  return EnvWrapper::ReadRegularFile(path, max_bytes);
}
Result<std::vector<std::string>> FaultyEnv::ReadDir(const std::string& path) {
  if (int e = Lookup(readdir_, path)) return FailErrno(e, "open", path);
  return EnvWrapper::ReadDir(path);
}
Result<FileInfo> FaultyEnv::Stat(const std::string& path) {
  if (int e = Lookup(stat_, path)) return FailErrno(e, "stat", path);
  return EnvWrapper::Stat(path);
}
Result<FileInfo> FaultyEnv::Lstat(const std::string& path) {
  // Shares stat_ with Stat; only the call named in the error differs.
  if (int e = Lookup(stat_, path)) return FailErrno(e, "lstat", path);
  return EnvWrapper::Lstat(path);
}
Result<std::string> FaultyEnv::ReadLink(const std::string& path) {
  if (int e = Lookup(readlink_, path)) return FailErrno(e, "readlink", path);
  return EnvWrapper::ReadLink(path);
}
Result<FsStats> FaultyEnv::StatFs(const std::string& path) {
  if (int e = Lookup(fstype_, path)) return FailErrno(e, "statfs", path);
  auto st = EnvWrapper::StatFs(path);
  // The flag changes only a successful answer: an errno set by FailFsType or an error from the
  // base Env comes first.
  if (st && Lookup(read_only_, path)) st->read_only = true;
  return st;
}

}  // namespace zavo::testing
