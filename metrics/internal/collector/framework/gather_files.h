// Files that more than one collector reads in a gather (/proc/stat: the cpu and the stat collector) are
// read once per gather and shared.
//
// The node collector gives each Collect a GatherFiles and runs every Update of that gather inside a
// GatherFiles::Scope on whichever thread runs it. ReadOncePerGather then returns the gather's one read of
// the path (the first caller reads; one that asks meanwhile waits for that read), so the collectors of a
// gather also see the same snapshot of the file. Outside a gather (a collector's own tests, one Update
// on its own) it simply reads the file.
//
// Thread-safety: a GatherFiles is shared by the threads of its gather; each gather has its own, so
// overlapping gathers never share a read.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "metrics/internal/collector/framework/fs.h"
#include "platform/base/error.h"

namespace zavo::collector {

class GatherFiles {
 public:
  GatherFiles() = default;
  GatherFiles(const GatherFiles&) = delete;
  GatherFiles& operator=(const GatherFiles&) = delete;

  // Makes `files` the calling thread's current gather until the scope ends.
  class Scope {
   public:
    explicit Scope(GatherFiles* files);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    GatherFiles* previous_;
  };

  // The gather's read of path through fs (at most max_bytes), made on first use.
  [[nodiscard]] Result<std::string> Read(FileSystem& fs, const std::string& path, size_t max_bytes);

 private:
  struct Entry {
    std::once_flag once;
    Result<std::string> data = std::string();
  };
  using Key = std::tuple<const FileSystem*, std::string, size_t>;
  std::mutex mu_;
  std::map<Key, std::unique_ptr<Entry>> entries_;  // guarded by mu_; an entry is filled once, outside mu_
};

// The current gather's read of path (see above), or a plain read outside a gather.
[[nodiscard]] Result<std::string> ReadOncePerGather(FileSystem& fs, const std::string& path, size_t max_bytes);

}  // namespace zavo::collector
