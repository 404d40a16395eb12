/*
 * Opens a root directory as a RootReader and resolves relative names and patterns below it.
 * OpenRootReader examines the root before it hands out a reader; the reader then turns each
 * relative name into a full path for its FileSystem. Inside a gather, root checks and globs go
 * through OncePerGather, so collectors asking the same share one answer, failures included;
 * outside one, each call asks the system anew.
 */
#include "metrics/internal/collector/framework/fs.h"

#include <fmt/format.h>

#include "metrics/internal/collector/framework/gather_files.h"
#include "metrics/internal/collector/framework/paths.h"
#include "platform/base/text.h"

namespace zavo::collector {

std::shared_ptr<FileSystem> RealFileSystem() { return DefaultEnv(); }

std::shared_ptr<FileSystem> NewRootedFileSystem(std::string root) { return NewRootedEnv(std::move(root)); }

std::string RootReader::Path(std::string_view rel) const { return JoinPaths({root_, rel}); }

Result<std::string> RootReader::ReadFile(std::string_view rel, size_t max_bytes) const {
  return fs_->ReadFile(Path(rel), max_bytes);
}

Result<std::shared_ptr<const std::vector<std::string>>> RootReader::Glob(std::string_view rel_pattern) const {
  // One listing per gather for the collectors that ask the same (the CPU directories: cpu, cpufreq).
  const std::string pattern = Path(rel_pattern);
  // Outside a gather nothing would share the list, so no key is formatted; the result is still
  // wrapped to give both paths one return type.
  if (!InGather()) {
    auto matches = zavo::Glob(*fs_, pattern);
    if (!matches) return std::unexpected(matches.error());
    return std::make_shared<const std::vector<std::string>>(*std::move(matches));
  }
  // The file system's address keeps two file systems with the same pattern apart, and the leading
  // word keeps lists apart from the bool stored by OpenRootReader: the cast back to T is
  // unchecked.
  return OncePerGather<std::vector<std::string>>(
      fmt::format("glob {} {}", static_cast<const void*>(fs_.get()), pattern),
      [&] { return zavo::Glob(*fs_, pattern); });
}

Result<RootReader> OpenRootReader(std::shared_ptr<FileSystem> fs, const std::string& root,
                                  bool check_fs_type) {
  // Collectors that open their root on every Update, to notice it going, share one look at it per gather.
  auto check = [&]() -> Result<bool> {
    auto info = fs->Stat(root);
    if (!info) return Fail(info.error().Wrap(fmt::format("could not read {}", Quote(root))));
    if (!info->is_dir) return Fail(fmt::format("mount point {} is not a directory", Quote(root)));
    if (check_fs_type) {
      // Only the query's success counts; the type itself is dropped.
      auto type = fs->FsType(root);
      if (!type) return Fail(type.error());
    }
    return true;
  };
  if (!InGather()) {
    if (auto checked = check(); !checked) return std::unexpected(checked.error());
    // fs is moved only after check() has run, because the lambda uses it by reference.
    return RootReader(std::move(fs), root);
  }
  const std::string key =
      fmt::format("root {} {} {}", static_cast<const void*>(fs.get()), check_fs_type ? 1 : 0, root);
  auto checked = OncePerGather<bool>(key, check);
  if (!checked) return std::unexpected(checked.error());
  return RootReader(std::move(fs), root);
}

}  // namespace zavo::collector
