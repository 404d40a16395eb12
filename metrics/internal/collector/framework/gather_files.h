// Files that more than one collector reads in a gather (/proc/stat: the cpu and the stat collector) are
// read once per gather and shared; so are other sources several collectors ask the same of (the
// routing-netlink link list: netdev, arp).
//
// The node collector gives each Collect a GatherFiles and runs every Update of that gather inside a
// GatherFiles::Scope on whichever thread runs it. ReadOncePerGather then returns the gather's one read of
// the path (the first caller reads; one that asks meanwhile waits for that read), so the collectors of a
// gather also see the same snapshot of the file. Outside a gather (a collector's own tests, one Update
// on its own) it simply reads the file. OncePerGather does the same for any value a function makes.
//
// Thread-safety: a GatherFiles is shared by the threads of its gather; each gather has its own, so
// overlapping gathers never share a read.
#pragma once

#include <cstddef>
#include <functional>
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
  // The gather's value under key, made by make() on first use.
  using Value = std::shared_ptr<const void>;
  [[nodiscard]] Result<Value> Once(const std::string& key, const std::function<Result<Value>()>& make);

 private:
  // A value made by the first caller under the entry's lock, so one that asks meanwhile waits for it; a
  // made value never changes. A plain lock, not std::call_once: glibc's once wakes waiters with a system
  // call every time, whether any wait or not, and a gather makes a dozen such values.
  template <typename T>
  struct Made {
    std::mutex mu;
    bool done = false;  // guarded by mu
    T value;            // set once, under mu
  };
  // The value of map's entry under key (the entry made on first use), made by make() on first use.
  template <typename T, typename K, typename F>
  const T& MadeOnce(std::map<K, std::unique_ptr<Made<T>>>& map, const K& key, F&& make);

  using Key = std::tuple<const FileSystem*, std::string, size_t>;
  std::mutex mu_;
  std::map<Key, std::unique_ptr<Made<Result<std::string>>>> entries_;   // guarded by mu_ (the map only)
  std::map<std::string, std::unique_ptr<Made<Result<Value>>>> values_;  // guarded by mu_, as entries_
};

// Whether the calling thread runs inside a gather (a GatherFiles::Scope), where the reads and values below
// are shared.
[[nodiscard]] bool InGather();

// The current gather's read of path (see above), or a plain read outside a gather.
[[nodiscard]] Result<std::string> ReadOncePerGather(FileSystem& fs, const std::string& path,
                                                    size_t max_bytes);

// The current gather's one value of type T under key, made by make() for the first collector that asks
// (one that asks meanwhile waits; a failure is every asker's failure), or made anew outside a gather. A key
// names one kind of value and how it is made: every caller of one key in a gather gets the first one's.
template <typename T>
[[nodiscard]] Result<std::shared_ptr<const T>> OncePerGather(const std::string& key,
                                                             const std::function<Result<T>()>& make);

namespace internal {
[[nodiscard]] Result<GatherFiles::Value> OncePerGather(
    const std::string& key, const std::function<Result<GatherFiles::Value>()>& make);
}  // namespace internal

template <typename T>
Result<std::shared_ptr<const T>> OncePerGather(const std::string& key,
                                               const std::function<Result<T>()>& make) {
  auto v = internal::OncePerGather(key, [&]() -> Result<GatherFiles::Value> {
    auto made = make();
    if (!made) return std::unexpected(made.error());
    return std::make_shared<const T>(std::move(*made));
  });
  if (!v) return std::unexpected(v.error());
  return std::static_pointer_cast<const T>(*v);
}

}  // namespace zavo::collector
