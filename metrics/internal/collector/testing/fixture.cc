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

void FaultyFileSystem::FailRead(const std::string& path, int errnum) {
  std::lock_guard lock(mu_);
  read_[path] = errnum;
}
void FaultyFileSystem::FailReadDir(const std::string& path, int errnum) {
  std::lock_guard lock(mu_);
  readdir_[path] = errnum;
}
void FaultyFileSystem::FailStat(const std::string& path, int errnum) {
  std::lock_guard lock(mu_);
  stat_[path] = errnum;
}
void FaultyFileSystem::FailFsType(const std::string& path, int errnum) {
  std::lock_guard lock(mu_);
  fstype_[path] = errnum;
}

int FaultyFileSystem::Lookup(const std::map<std::string, int>& m, const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = m.find(path);
  return it == m.end() ? 0 : it->second;
}

Result<std::string> FaultyFileSystem::ReadFile(const std::string& path, size_t max_bytes) {
  if (int e = Lookup(read_, path)) return FailErrno(e, "open", path);
  return base_->ReadFile(path, max_bytes);
}
Result<std::vector<std::string>> FaultyFileSystem::ReadDir(const std::string& path) {
  if (int e = Lookup(readdir_, path)) return FailErrno(e, "open", path);
  return base_->ReadDir(path);
}
Result<FileInfo> FaultyFileSystem::Stat(const std::string& path) {
  if (int e = Lookup(stat_, path)) return FailErrno(e, "stat", path);
  return base_->Stat(path);
}
Result<FileInfo> FaultyFileSystem::Lstat(const std::string& path) {
  if (int e = Lookup(stat_, path)) return FailErrno(e, "lstat", path);
  return base_->Lstat(path);
}
Result<std::string> FaultyFileSystem::ReadLink(const std::string& path) { return base_->ReadLink(path); }
void FaultyFileSystem::ReportReadOnly(const std::string& path) {
  std::lock_guard lock(mu_);
  read_only_[path] = 1;
}
Result<FsStats> FaultyFileSystem::StatFs(const std::string& path) {
  if (int e = Lookup(fstype_, path)) return FailErrno(e, "statfs", path);
  auto st = base_->StatFs(path);
  if (st && Lookup(read_only_, path)) st->read_only = true;
  return st;
}

}  // namespace zavo::collector::testing
