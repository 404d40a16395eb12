/*
 * Lets the threads of one gather share reads and computed values. A Scope sets a thread-local
 * pointer, and the free functions follow it to the gather's store, or do the work directly when it
 * is null. Both maps are served by MadeOnce, which finds the entry under the store's lock and
 * fills it under the entry's own.
 */
#include "metrics/internal/collector/framework/gather_files.h"

namespace zavo::collector {
namespace {
thread_local GatherFiles* current = nullptr;
}  // namespace

GatherFiles::Scope::Scope(GatherFiles* files) : previous_(current) { current = files; }
GatherFiles::Scope::~Scope() { current = previous_; }

template <typename T, typename K, typename F>
const T& GatherFiles::MadeOnce(std::map<K, std::unique_ptr<Made<T>>>& map, const K& key, F&& make) {
  Made<T>* e;
  {
    // Held for the lookup only, so a slow read of one file does not delay callers of another.
    std::lock_guard lock(mu_);
    auto& slot = map[key];
    if (!slot) slot = std::make_unique<Made<T>>();
    // Stays valid after unlocking: the map owns entries through unique_ptr and none is erased.
    e = slot.get();
  }
  // make() runs under this lock, so it must not ask for its own key again: that would deadlock.
  std::lock_guard lock(e->mu);
  if (!e->done) {
    e->value = make();
    // Set after make() returns: a failed Result is kept and shared, but after an exception the
    // next caller tries again.
    e->done = true;
  }
  return e->value;
}

Result<std::string> GatherFiles::Read(FileSystem& fs, const std::string& path, size_t max_bytes) {
  return MadeOnce(entries_, Key{&fs, path, max_bytes}, [&] { return fs.ReadFile(path, max_bytes); });
}

Result<GatherFiles::Value> GatherFiles::Once(const std::string& key,
                                             const std::function<Result<Value>()>& make) {
  return MadeOnce(values_, key, make);
}

bool InGather() { return current != nullptr; }

Result<GatherFiles::Value> internal::OncePerGather(const std::string& key,
                                                   const std::function<Result<GatherFiles::Value>()>& make) {
  if (current == nullptr) return make();
  return current->Once(key, make);
}

Result<std::string> ReadOncePerGather(FileSystem& fs, const std::string& path, size_t max_bytes) {
  if (current == nullptr) return fs.ReadFile(path, max_bytes);
  return current->Read(fs, path, max_bytes);
}

}  // namespace zavo::collector
