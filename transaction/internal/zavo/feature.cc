/*
 * Ties the device's remote operations to the Ditto client of the agent's feature base. A connect
 * arms a new Transaction, a message is reduced to its parameter text and executed on the current
 * one, and results come back through SendMessage because the Transaction holds this object as its
 * sender. Failures on the way are logged and end that message only. The stop signal end_tools_ is
 * shared with each Transaction built here, so raising it once also reaches operations still
 * running on a replaced one.
 */
#include "transaction/internal/zavo/feature.h"

#include <fmt/format.h>

#include "platform/base/json_kind.h"
#include "platform/base/text.h"
#include "platform/ditto/namespaced_id.h"
#include "platform/process/runner.h"

namespace zavo::transaction {

Zavo::Zavo(std::shared_ptr<log::Logger> logger, ZavoOptions options)
    : Feature(std::string(kFeatureId), "transaction", std::move(logger), std::move(options.ditto)),
      runner_(options.runner ? std::move(options.runner) : process::DefaultRunner()),
      hold_time_(options.hold_time),
      tool_end_grace_(options.tool_end_grace) {}

// Must run here and not be left to the base destructor: by then the runner, the mutex and the
// Transaction that running tasks use would be gone.
Zavo::~Zavo() { Shutdown(); }

// The signal comes first because the base then waits for the running tasks. In the other order a
// task blocked on a tool would hold up that wait until the tool ended by itself.
void Zavo::Shutdown() {
  end_tools_->Raise();
  agent::Feature::Shutdown();
}

void Zavo::OnConnect(ditto::Client& client) {
  // Keeps this configuration alive for the whole method, as device_id is a reference into it.
  const std::shared_ptr<const agent::EdgeConfiguration> config = edge();
  const std::string& device_id = config->DeviceID;
  logger()->Infof("connectHandler devicdID:'{}',client: {}", device_id, client.String());
  if (device_id.empty()) {
    logger()->Errorf("deviceID is empty");
    return;
  }
  TransactionOptions t;
  t.runner = runner_;
  t.hold_time = hold_time_;
  // Capturing this is sound because the destructor waits for the tasks that may call it.
  t.hold = [this](std::chrono::milliseconds d) { Pause(d); };
  t.end_tools = end_tools_;
  t.tool_end_grace = tool_end_grace_;
  auto transaction = std::make_shared<Transaction>(*this, logger(), std::move(t));
  // Done before the Transaction is published below, so no message task can pick up one that is not
  // initialised.
  transaction->Init();
  {
    std::lock_guard lock(mutex_);
    transaction_ = std::move(transaction);
  }
  logger()->Infof("'{}' feature connect successfully", kFeatureId);
}

void Zavo::OnMessage(const ditto::Request& request) {
  const ditto::Envelope& env = request.envelope;
  if (logger()->Enabled(log::Level::kDebug)) {
    logger()->Debugf("messageHandler: requestID:{}, msg:{}", Excerpt(request.request_id),
                     Excerpt(env.String()));
  }
  if (!env.path.starts_with(feature_path())) {
    logger()->Debugf("messageHandler: ignoring message with path '{}', not for feature '{}'", env.path,
                     kFeatureId);
    return;
  }
  // A missing or null value is treated as an empty object, so it is reported as a missing json_str
  // and not as a wrong type.
  const ditto::Json empty = ditto::Json::object();
  const ditto::Json& value = env.value && !env.value->is_null() ? *env.value : empty;
  if (!value.is_object()) {
    logger()->Errorf("unexpected message type: {}", JsonKindName(value, JsonWords::kGo));
    return;
  }
  auto it = value.find(std::string(kParamsKey));
  if (it == value.end() || it->is_null()) {
    logger()->Errorf("missing json_str in value");
    return;
  }
  std::string params;
  // Both forms end as the same kind of text: "{\"a\":\"5\"}" is taken as it is, {"a":"5"} is
  // encoded first. Whether the text holds usable parameters is left to Execute, so [1,2] passes
  // here and fails there.
  if (it->is_string()) {
    params = it->get<std::string>();
  } else {
    auto text = ditto::EncodeJson(*it);
    if (!text) {
      logger()->Errorf("cannot marshal json_str value: {}", text.error().message());
      return;
    }
    params = std::move(*text);
  }
  // The copy keeps the Transaction alive if a new connect replaces it while Execute is running.
  std::shared_ptr<Transaction> transaction;
  {
    std::lock_guard lock(mutex_);
    transaction = transaction_;
  }
  if (transaction == nullptr) {
    logger()->Errorf("transaction is not ready, message with request ID '{}' dropped",
                     Excerpt(request.request_id));
    return;
  }
  if (auto s = transaction->Execute(params); !s) {
    logger()->Errorf("transaction execute failed: {}", s.error().message());
  }
}

void Zavo::SendMessage(const ditto::Json& value, std::string_view subject) {
  // The ID is read at sending time, so a result goes out under the device ID that is current then,
  // not the one at the time of the command.
  const std::string device_id = edge()->DeviceID;
  auto thing = ditto::ParseNamespacedId(device_id);
  if (!thing) {
    logger()->Errorf("could not send command: {}", thing.error().message());
    return;
  }
  if (client() == nullptr) {
    logger()->Errorf("could not send command: no Ditto client for device '{}'", device_id);
    return;
  }
  const ditto::Envelope env = OutboxMessage(*thing, subject, value);
  if (logger()->Enabled(log::Level::kDebug)) logger()->Debugf("send msg: {}", env.String());
  if (auto s = Send(env); !s) logger()->Errorf("could not send command: {}", s.error().message());
}

}  // namespace zavo::transaction
