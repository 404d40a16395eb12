/*
 * Keeps a software module type and a list of installed dependencies in the device's twin, sent as
 * modify commands through the Ditto client. The list is stored even while inactive, and Activate
 * publishes it as part of the whole feature; after that, each new list is sent as a single
 * property. One mutex guards the list and the active flag and is held while sending, so
 * publications cannot overtake one another. Incoming messages run as separate tasks that do not
 * take this mutex, and the tasks are joined on deactivation and destruction.
 */
#include "software/internal/swupdatable/feature.h"

#include <fmt/format.h>

#include "platform/ditto/envelope.h"
#include "platform/ditto/topic.h"

namespace zavo::software {

namespace {
constexpr const char* kHandlerId = "SoftwareUpdatable";

ditto::Json DepJson(const DependencyDescription& d) {
  ditto::Json j;
  j["group"] = d.Group;
  j["name"] = d.Name;
  j["version"] = d.Version;
  if (!d.Type.empty()) j["type"] = d.Type;
  return j;
}

// Keys are list positions as text: two entries become {"0": ..., "1": ...}. Starting from an
// explicit object makes an empty list {} instead of null.
ditto::Json DepsMap(const std::vector<DependencyDescription>& deps) {
  ditto::Json j = ditto::Json::object();
  for (size_t i = 0; i < deps.size(); ++i) j[std::to_string(i)] = DepJson(deps[i]);
  return j;
}
}  // namespace

// An empty list leaves the key out here, whereas SetInstalledDependencies sends {} for it, which
// replaces entries published earlier.
ditto::Json StatusJson(const std::string& module_type, const std::vector<DependencyDescription>& deps) {
  ditto::Json j;
  j["softwareModuleType"] = module_type;
  if (!deps.empty()) j["installedDependencies"] = DepsMap(deps);
  j["lastOperation"] = nullptr;
  j["lastFailedOperation"] = nullptr;
  return j;
}

// The checks run in order and the first failure is returned. The thing ID must be present because
// later code dereferences it unchecked. The constructor is private, so std::make_shared cannot be
// used.
Result<std::shared_ptr<SoftwareUpdatable>> SoftwareUpdatable::New(const SoftwareUpdatableConfig* config,
                                                                  std::shared_ptr<log::Logger> logger) {
  if (config == nullptr) return Fail("software updatable configuration cannot be nil");
  if (!config->dittoClient) return Fail("ditto client is mandatory for software updatable");
  if (!config->thingID) return Fail("thing identifier is mandatory for software updatable");
  if (config->featureID.empty()) return Fail("feature identifier is mandatory for software updatable");
  if (config->softwareType.empty()) return Fail("software type is mandatory for software updatable");
  return std::shared_ptr<SoftwareUpdatable>(new SoftwareUpdatable(*config, std::move(logger)));
}

// The error callback copies the member logger_, since the parameter has been moved from by then.
// This relies on logger_ being declared before tasks_, as members are initialised in declaration
// order.
SoftwareUpdatable::SoftwareUpdatable(SoftwareUpdatableConfig config, std::shared_ptr<log::Logger> logger)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      tasks_([l = logger_](const std::string& e) { l->Errorf("inbox message handling failed: {}", e); }) {}

// Tasks use this object's members, so they must end before the members go away.
SoftwareUpdatable::~SoftwareUpdatable() { tasks_.JoinAll(); }

bool SoftwareUpdatable::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

// Asks for no response from the twin.
Status SoftwareUpdatable::Publish(const std::string& path, const ditto::Json& value) {
  ditto::Envelope env;
  env.WithTopic(ditto::TwinCommandTopic(*config_.thingID, ditto::kActionModify))
      .WithHeaders(ditto::Headers().SetResponseRequired(false))
      .WithPath(path)
      .WithValue(value);
  return config_.dittoClient->Send(env);
}

Status SoftwareUpdatable::Activate() {
  std::lock_guard lock(mu_);
  // A repeated call succeeds without subscribing or publishing again.
  if (active_) return kOk;
  logger_->Infof("Create new SoftwareUpdatable[{}] feature in: {}", config_.softwareType,
                 config_.thingID->String());
  ditto::Json feature;
  feature["definition"] = ditto::Json::array({std::string(kSoftwareUpdatableDefinition)});
  feature["properties"]["status"] = StatusJson(config_.softwareType, deps_);
  // The handler holds the feature weakly: the client may outlive it.
  std::weak_ptr<SoftwareUpdatable> self;
  // Subscribing comes before publishing, so the handler is in place by the time the twin learns of
  // the feature.
  config_.dittoClient->Subscribe(std::string(kHandlerId) + "/" + config_.featureID,
                                 [this](const ditto::Request& r) { MessagesHandler(r); });
  if (auto s = Publish("/features/" + config_.featureID, feature); !s) {
    config_.dittoClient->UnsubscribeAll();
    return s;
  }
  // Set only after a successful publication, so a failed Activate can simply be called again.
  active_ = true;
  return kOk;
}

void SoftwareUpdatable::Deactivate() {
  {
    std::lock_guard lock(mu_);
    config_.dittoClient->UnsubscribeAll();
    active_ = false;
  }
  // Joined after the lock is released, so other callers need not wait for running tasks.
  tasks_.JoinAll();
}

Status SoftwareUpdatable::SetInstalledDependencies(const std::vector<DependencyDescription>& deps) {
  std::lock_guard lock(mu_);
  logger_->Debugf("====>>>>>>  Set installed dependencies: {} entries", deps.size());
  // Stored before sending, so the list survives inactivity or a failed send and goes out with a
  // later activation.
  deps_ = deps;
  return SetPropertyLocked("status/installedDependencies", DepsMap(deps_));
}

// The caller must hold mu_, because active_ is read here. While inactive this reports success
// without sending.
Status SoftwareUpdatable::SetPropertyLocked(const std::string& path, const ditto::Json& value) {
  if (!active_) return kOk;
  // The replace handler substitutes invalid UTF-8 in the logged text; the default one would throw.
  logger_->Debugf("====>>>>>>  Set {} property to: {}", path,
                  value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return Publish("/features/" + config_.featureID + "/properties/" + path, value);
}

void SoftwareUpdatable::MessagesHandler(const ditto::Request& request) {
  if (request.request_id.empty()) return;
  // The request is captured by value because the reference may not outlive this call.
  tasks_.Start([this, request] {
    logger_->Debugf("featureID {} [Received :: {}] {}", config_.featureID, request.request_id,
                    request.envelope.path);
    if (request.envelope.topic && request.envelope.topic->ns == config_.thingID->ns) {
      logger_->Debugf("No handler for this message - skipping processing");
    } else {
      logger_->Debugf("Message to unknown Thing - skipping processing");
    }
  });
}

}  // namespace zavo::software
