// The SoftwareUpdatable feature of the device's twin: definition
// "zavo.swupdatable:SoftwareUpdatable:2.0.0" under the configured feature ID, with the one property
// "status" (the software module type and the installed dependencies).
//
// The agent makes a new one for every edge configuration: New, SetInstalledDependencies (nothing is
// sent while inactive), Activate once the Ditto client is connected, Deactivate when it disconnects.
// Thread-safe: one lock serialises Activate, Deactivate and SetInstalledDependencies. Inbox messages
// are only logged, each on a task of the feature's own group, joined by Deactivate and the destructor.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/tasks.h"
#include "platform/base/error.h"
#include "platform/ditto/client.h"
#include "platform/ditto/json.h"
#include "platform/ditto/namespaced_id.h"
#include "platform/log/logger.h"
#include "software/internal/swupdatable/dependency.h"

namespace zavo::software {

inline constexpr std::string_view kSoftwareUpdatableDefinition = "zavo.swupdatable:SoftwareUpdatable:2.0.0";

struct SoftwareUpdatableConfig {
  std::shared_ptr<ditto::Client> dittoClient;
  std::optional<ditto::NamespacedId> thingID;
  std::string featureID;
  std::string softwareType;
};

// The "status" property: keys in this order, the two dependency maps left out when empty, the two
// operations always null.
[[nodiscard]] ditto::Json StatusJson(const std::string& module_type,
                                     const std::vector<DependencyDescription>& deps);

class SoftwareUpdatable {
 public:
  [[nodiscard]] static Result<std::shared_ptr<SoftwareUpdatable>> New(const SoftwareUpdatableConfig* config,
                                                                      std::shared_ptr<log::Logger> logger);
  ~SoftwareUpdatable();

  // Publishes the feature (once); on a publishing failure every handler is removed from the client.
  [[nodiscard]] Status Activate();
  // Removes every handler from the client; nothing is published.
  void Deactivate();
  [[nodiscard]] Status SetInstalledDependencies(const std::vector<DependencyDescription>& deps);

  [[nodiscard]] bool active() const;

 private:
  SoftwareUpdatable(SoftwareUpdatableConfig config, std::shared_ptr<log::Logger> logger);
  [[nodiscard]] Status SetPropertyLocked(const std::string& path, const ditto::Json& value);
  [[nodiscard]] Status Publish(const std::string& path, const ditto::Json& value);
  void MessagesHandler(const ditto::Request& request);

  const SoftwareUpdatableConfig config_;
  const std::shared_ptr<log::Logger> logger_;
  agent::TaskGroup tasks_;

  mutable std::mutex mu_;                    // statusLock
  std::vector<DependencyDescription> deps_;  // guarded by mu_
  bool active_ = false;                      // guarded by mu_
};

}  // namespace zavo::software
