// Descriptors a collector builds on first use and keeps, keyed by a name read from the system (a vmstat
// or netstat field), together with the verdict that a name is not sent at all. A kernel writes a small,
// fixed set of such names, so the cache stays small, and a gather neither builds descriptors nor tests
// patterns once every name has been seen.
//
// Thread-safe: gathers may overlap.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/prom/model.h"

namespace zavo::collector {

class DescCache {
 public:
  // The descriptor of key: make() builds it the first time (null: the key is not sent, also kept).
  template <typename Make>
  [[nodiscard]] prom::DescPtr Get(std::string_view key, Make&& make) {
    std::lock_guard lock(mu_);
    auto it = descs_.find(key);
    if (it == descs_.end()) it = descs_.emplace(std::string(key), make()).first;
    return it->second;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, prom::DescPtr, Hash, std::equal_to<>> descs_;  // guarded by mu_
};

}  // namespace zavo::collector
