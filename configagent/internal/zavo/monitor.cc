/*
 * Keeps the list of applied configurations in step with the store and with what the appliers did
 * to the system. Init loads the rows and applies them again; Set checks for conflicts, undoes an
 * entry it replaces, takes a backup, writes the row and then applies. When an apply fails, both
 * hand the entry to Delete, which undoes and forgets it. Key and Type together identify an entry.
 * Delete locks mutex_ itself, so Init and Set must release it around that call.
 */
#include "configagent/internal/zavo/monitor.h"

#include <algorithm>

#include "configagent/internal/zavo/structured.h"

namespace zavo::configagent {

bool interfaceEqual(const Json& a, const Json& b) {
  if (a.is_object() || a.is_array() || b.is_object() || b.is_array()) return false;
  // Numbers compare by value across their JSON types, so 1 equals 1.0.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  return a == b;
}

bool mapEqual(const std::optional<Json>& a, const std::optional<Json>& b) {
  const Json empty = Json::object();
  const Json& x = a ? *a : empty;
  const Json& y = b ? *b : empty;
  // With equal sizes, finding each key of x in y is enough. The contains test must come first,
  // since reading a missing key of a const object is not allowed.
  if (x.size() != y.size()) return false;
  for (const auto& [k, v] : x.items()) {
    if (!y.contains(k) || !interfaceEqual(v, y[k])) return false;
  }
  return true;
}

Monitor::Monitor(std::shared_ptr<Appliers> appliers, std::shared_ptr<log::Logger> logger)
    : appliers_(std::move(appliers)), logger_(std::move(logger)) {}

Status Monitor::OpenStore() {
  // Init, Set and Delete can each call this first. A failed open leaves db_ empty, so the next
  // call tries again.
  if (db_) return kOk;
  auto db = ZavoDB::Open(appliers_->paths().On(appliers_->paths().store), logger_);
  if (!db) return std::unexpected(db.error());
  db_ = std::move(*db);
  return kOk;
}

std::vector<ZavoConfig> Monitor::Configs() const {
  std::lock_guard lock(mutex_);
  return zavoConfigs_;
}

Status Monitor::Init(const ModuleServers& servers) {
  std::unique_lock lock(mutex_);
  if (auto st = OpenStore(); !st) return std::unexpected(st.error().Wrap("Init db error"));
  // Set only after a successful read: a failed load can be repeated, and a later Init does not
  // read the rows over the current list.
  if (!loaded_) {
    auto all = db_->getAll();
    if (!all) return std::unexpected(all.error().Wrap("Get all configs error"));
    zavoConfigs_ = std::move(*all);
    loaded_ = true;
  }
  appliers_->removeUnfinishedDownloads();
  // The loop walks a copy because Delete erases from zavoConfigs_ on the way.
  const std::vector<ZavoConfig> loaded = zavoConfigs_;
  for (ZavoConfig c : loaded) {
    // The row has no column for the server, so it is looked up again by Type and put into both the
    // copy and the list entry.
    if (auto it = servers.find(c.Type); it != servers.end()) c.httpServer = it->second;
    for (ZavoConfig& e : zavoConfigs_)
      if (e.Key == c.Key && e.Type == c.Type) e.httpServer = c.httpServer;
    if (auto st = appliers_->configEffect(c, false); !st) {
      LogFailure(*logger_, st.error());
      logger_->Errorf("config with key '{}' effect failed, delete it", c.Key);
      // std::mutex is not recursive: calling Delete with the lock held would deadlock.
      lock.unlock();
      (void)Delete(c);
      lock.lock();
    }
  }
  return kOk;
}

std::unique_ptr<FetchedArtifact> Monitor::Fetch(const ZavoConfig& c) const {
  {
    // The lock ends with this block, so the transfer below does not hold up other callers.
    std::lock_guard lock(mutex_);
    bool has_copy = false;
    if (!appliers_->Fetches(c, &has_copy)) return nullptr;
    const bool replaces = std::any_of(zavoConfigs_.begin(), zavoConfigs_.end(), [&](const ZavoConfig& e) {
      return e.Key == c.Key && e.Type == c.Type;
    });
    // The undo of the entry c replaces removes its copy.
    if (has_copy && !replaces) return nullptr;
  }
  return appliers_->Fetch(c);
}

// Errors up to the conflict check leave list and store as they were. Later ones can come after the
// old entry with this key and type is already gone.
Status Monitor::Set(ZavoConfig c, std::unique_ptr<FetchedArtifact> fetched) {
  const auto type = ParseConfigType(c.Type);
  if (!type) return Fail(fmt::format("invalid type '{}' for config '{}'", c.Type, ToLogJson(c)));
  std::unique_lock lock(mutex_);
  if (auto st = OpenStore(); !st) return st;
  // Stays true only while no listed entry shares the target of c, so a further configuration on
  // the same target takes no second backup.
  bool backup = true;
  std::optional<size_t> same;
  for (size_t i = 0; i < zavoConfigs_.size(); ++i) {
    const ZavoConfig& e = zavoConfigs_[i];
    if (e.Key == c.Key && e.Type == c.Type) same = i;
    if (!c.SharesTarget(e)) continue;
    backup = false;
    // Document types may share a target as long as their parsed values do not overlap; c is
    // checked against each entry there.
    if (IsDocumentType(*type)) {
      auto mine = Unmarshal(*type, c.Value);
      if (!mine) return Fail(fmt::format("failed to parse setData str: {}", mine.error().message()));
      auto theirs = Unmarshal(*type, e.Value);
      if (!theirs) return Fail(fmt::format("failed to parse oldData str: {}", theirs.error().message()));
      if (CheckOverlap(*mine, *theirs, *logger_)) {
        return Fail(fmt::format("config key '{}' value conflict with '{}'", c.Key, e.Key));
      }
    }
  }
  if (same) {
    const ZavoConfig& e = zavoConfigs_[*same];
    // A repeat of what is applied ends here, before anything is undone. An option holding an
    // object or list never compares equal, so such a configuration is applied anew each time.
    if (e.Value == c.Value && e.Path == c.Path && e.Description == c.Description &&
        mapEqual(e.Options, c.Options)) {
      logger_->Debugf("config key '{}' value not changed, do not update", c.Key);
      return kOk;
    }
    // A copy, because Delete erases the element that e refers to.
    const ZavoConfig old = e;
    lock.unlock();
    (void)Delete(old);
    lock.lock();
  }
  // The backup is taken before the row exists: a crash from here on leaves what the undo needs.
  if (backup) {
    if (auto st = appliers_->takeBackup(c); !st) {
      LogFailure(*logger_, st.error());
      return Fail(fmt::format("config with key '{}' effect, delete it", c.Key));
    }
  }
  // The row is written before the apply, so a crash in between leaves it for Init to apply again.
  if (auto st = db_->insert(c); !st) return st;
  // Listed before the apply too: Delete searches this list and could not undo a failed apply
  // otherwise.
  zavoConfigs_.push_back(c);
  const Status applied = appliers_->configEffect(c, backup, fetched.get());
  if (applied) {
    // Kept as applied (a file's download reference as its url option).
    for (ZavoConfig& e : zavoConfigs_)
      if (e.Key == c.Key && e.Type == c.Type) e = AsApplied(c);
    return kOk;
  }
  LogFailure(*logger_, applied.error());
  lock.unlock();
  (void)Delete(c);
  lock.lock();
  return Fail(fmt::format("config with key '{}' effect, delete it", c.Key));
}

Status Monitor::Delete(const ZavoConfig& c) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(zavoConfigs_.begin(), zavoConfigs_.end(),
                         [&](const ZavoConfig& e) { return e.Key == c.Key && e.Type == c.Type; });
  if (it == zavoConfigs_.end()) {
    logger_->Warnf("Config with key '{}' not found", c.Key);
    return kOk;
  }
  bool single = true;
  // The loop does not skip the entry itself, so single can stay true only if SharesTarget is false
  // for an entry compared with itself.
  for (const ZavoConfig& e : zavoConfigs_)
    if (it->SharesTarget(e)) single = false;
  const Status undone = appliers_->configInvalid(*it, single);
  if (!undone) {
    LogFailure(*logger_, undone.error());
    logger_->Warnf("Config with key '{}' is invalide error, ignore it", c.Key);
  }
  if (auto st = OpenStore(); !st) return st;
  // The row goes before the list entry. If the store fails, the entry stays listed and Delete can
  // be called again.
  if (auto st = db_->remove(it->Key, it->Type); !st) return st;
  zavoConfigs_.erase(it);
  // A link where the undo's backup should be took it back: forgotten all the same, but not reported
  // as undone.
  if (!undone && undone.error().Is(kErrLinkRefused)) return undone;
  return kOk;
}

}  // namespace zavo::configagent
