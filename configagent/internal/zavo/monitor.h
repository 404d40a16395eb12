// Monitor: the registry of applied configurations. It keeps them in order of application, persists
// each as one row of the store, re-applies the stored ones at start and is the only place where a
// configuration is applied, replaced or undone.
//
// Thread-safe: the monitor lock guards the list and the store. Callers take the feature mutex first;
// the monitor lock is never held while taking it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "configagent/internal/zavo/appliers.h"
#include "configagent/internal/zavo/configuration.h"
#include "configagent/internal/zavo/store.h"

namespace zavo::configagent {

using ModuleServers = std::map<std::string, std::shared_ptr<const ddi::HttpServer>>;

class Monitor {
 public:
  Monitor(std::shared_ptr<Appliers> appliers, std::shared_ptr<log::Logger> logger);

  // Opens the store, removes unfinished downloads, loads and re-applies every stored configuration
  // once. A store that cannot be opened or read is an error (the caller ends the process).
  [[nodiscard]] Status Init(const ModuleServers& servers);
  // Fetches the artifact of c ahead of Set, with no lock held while it transfers, when Set is going to
  // fetch it: a file configuration whose fetched copy is missing or goes with the entry c replaces.
  // Null otherwise; Set then fetches what it still lacks itself. A crash during the fetch leaves nothing
  // but files that start-up removes: the backup and the record come after it, in Set.
  [[nodiscard]] std::unique_ptr<FetchedArtifact> Fetch(const ZavoConfig& c) const;
  // fetched: what Fetch gave for c.
  [[nodiscard]] Status Set(ZavoConfig c, std::unique_ptr<FetchedArtifact> fetched = nullptr);
  // Finds the entry by Key and Type, undoes it and forgets it; an unknown one succeeds. A failed undo is
  // logged and the entry forgotten all the same; only an undo that refused a link (kErrLinkRefused) is
  // then returned as the error.
  [[nodiscard]] Status Delete(const ZavoConfig& c);
  // A copy of the list.
  [[nodiscard]] std::vector<ZavoConfig> Configs() const;

 private:
  [[nodiscard]] Status OpenStore();  // with mutex_ held

  const std::shared_ptr<Appliers> appliers_;
  const std::shared_ptr<log::Logger> logger_;
  mutable std::mutex mutex_;
  std::vector<ZavoConfig> zavoConfigs_;  // guarded by mutex_
  std::unique_ptr<ZavoDB> db_;           // guarded by mutex_
  bool loaded_ = false;                  // guarded by mutex_
};

// Equal option objects (absent counts as empty; objects and lists inside are never equal).
[[nodiscard]] bool mapEqual(const std::optional<Json>& a, const std::optional<Json>& b);
[[nodiscard]] bool interfaceEqual(const Json& a, const Json& b);

}  // namespace zavo::configagent
