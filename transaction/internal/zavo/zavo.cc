/*
 * Connects the remote operations to the cloud. Update builds an MQTT client for the configured
 * device, and once it is connected ConnectHandler sets up a Transaction. Incoming requests run as
 * tasks of their own in MessageHandler, which takes out the parameter text and passes it to
 * Execute; results come back through SendMessage to the present client. mutex_ guards the device
 * data, the client and the Transaction, while the gate and the stop flag serve Shutdown, which
 * lets no new task in and waits for the running ones.
 */
#include "transaction/internal/zavo/zavo.h"

#include <fmt/format.h>

#include "platform/ditto/namespaced_id.h"
#include "platform/ditto/paths.h"
#include "platform/process/runner.h"

namespace zavo::transaction {

// The task handler copies logger_ and not the parameter, which has been moved from by then;
// logger_ must therefore be initialised before tasks_.
Zavo::Zavo(std::shared_ptr<const agent::Config> config, std::shared_ptr<log::Logger> logger,
           ZavoOptions options)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      tasks_([l = logger_](const std::string& what) { l->Errorf("message task failed: {}", what); }) {}

Zavo::~Zavo() { Shutdown(); }

// The order counts: closing the gate first means that no task can be added behind JoinAll, and
// raising stopping_ before the join ends the holds early, so the join need not sit out the hold
// time.
void Zavo::Shutdown() {
  {
    std::lock_guard lock(gate_->mu);
    gate_->closed = true;
  }
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  tasks_.JoinAll();
}

// Returns when d has passed or Shutdown has raised stopping_, and at once if it was raised before.
// The condition keeps a spurious wake-up from cutting the hold short.
void Zavo::HoldFor(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mu_);
  stop_cv_.wait_for(lock, d, [&] { return stopping_; });
}

// Holds mutex_ to the end, so a ConnectHandler on another thread waits and then sees the new
// device data together with the new client.
void Zavo::Update(std::shared_ptr<mqtt::Connection> connection, const agent::EdgeConfiguration& config) {
  std::lock_guard lock(mutex_);
  deviceID_ = config.DeviceID;
  clientID_ = config.ClientId;
  tenantID_ = config.TenantID;
  Token_ = config.Token;
  ServerAddress_ = config.ServerAddress;
  Enterprise_ = config.Enterprise;

  ditto::ClientOptions o = options_.ditto;
  o.logger = logger_;
  o.connect_handler = [this](ditto::Client& c) { ConnectHandler(c); };
  auto client = ditto::Client::New(std::move(connection), std::move(o));
  if (!client) {
    // The former client belongs to the old settings; with none in place, SendMessage logs the loss
    // and drops the result.
    client_.reset();
    logger_->Errorf("Couldn't create MQTT client: {}", client.error().message());
    return;
  }
  client_ = *client;
  // The handler shares ownership of the gate, so it can still lock and test it after Shutdown;
  // this is not touched once the gate is closed.
  client_->Subscribe("transaction", [this, gate = gate_](const ditto::Request& r) {
    // Each message on a task of its own: an operation may run for a long time. The gate's lock is
    // held while the task is added, so Shutdown either waits for it or no task starts at all.
    std::lock_guard lock(gate->mu);
    if (gate->closed) return;
    // The request is copied into the task, since r is a reference and the task may outlast the
    // handler's call.
    tasks_.Start([this, r] { MessageHandler(r); });
  });
  // After a failed connect the client stays in client_, where Close can still find it.
  if (auto s = client_->Connect(); !s) {
    logger_->Errorf("Couldn't connect MQTT client: {}", s.error().message());
    return;
  }
  logger_->Tracef("Connect to device '{}'", deviceID_);
}

void Zavo::Close() {
  std::shared_ptr<ditto::Client> client;
  {
    std::lock_guard lock(mutex_);
    logger_->Tracef("Disconnect to device '{}'", deviceID_);
    client = client_;
  }
  if (client == nullptr) return;
  // Outside the lock: disconnecting waits for the connect handler, which takes the lock.
  client->UnsubscribeAll();
  if (auto s = client->Disconnect(); !s) logger_->Debugf("Ditto client disconnect: {}", s.error().message());
}

// A new connection gets a new Transaction with free locks. Tasks still working with the former one
// share its ownership, so it lives until they finish. With an empty device ID the former
// Transaction stays in place.
void Zavo::ConnectHandler(ditto::Client& client) {
  std::lock_guard lock(mutex_);
  logger_->Infof("connectHandler devicdID:'{}',client: {}", deviceID_, client.String());
  if (deviceID_.empty()) {
    logger_->Errorf("deviceID is empty");
    return;
  }
  TransactionOptions t;
  t.runner = options_.runner ? options_.runner : process::DefaultRunner();
  t.hold_time = options_.hold_time;
  // Ties the hold to Shutdown; a plain sleep would keep JoinAll waiting for its full length.
  t.hold = [this](std::chrono::milliseconds d) { HoldFor(d); };
  auto transaction = std::make_shared<Transaction>(*this, logger_, std::move(t));
  transaction->Init();
  transaction_ = std::move(transaction);
  logger_->Infof("'{}' feature connect successfully", kFeatureId);
}

void Zavo::MessageHandler(const ditto::Request& request) {
  const ditto::Envelope& env = request.envelope;
  if (logger_->Enabled(log::Level::kDebug)) {
    logger_->Debugf("messageHandler: requestID:{}, msg:{}", request.request_id, env.String());
  }
  if (!env.path.starts_with(kFeaturePath)) {
    logger_->Debugf("messageHandler: ignoring message with path '{}', not for feature '{}'", env.path,
                    kFeatureId);
    return;
  }
  // A missing or null value is treated as an empty object and so ends in the "missing json_str"
  // branch below. The object is a named local because value may refer to it.
  const ditto::Json empty = ditto::Json::object();
  const ditto::Json& value = env.value && !env.value->is_null() ? *env.value : empty;
  if (!value.is_object()) {
    logger_->Errorf("unexpected message type: {}", ditto::JsonKindName(value));
    return;
  }
  auto it = value.find(std::string(kParamsKey));
  if (it == value.end() || it->is_null()) {
    logger_->Errorf("missing json_str in value");
    return;
  }
  std::string params;
  // The parameters may come as a text holding JSON or as JSON itself: "{\"req_id\":\"r\"}" is
  // taken as it stands, and {"req_id":"r"} is encoded to the same text.
  if (it->is_string()) {
    params = it->get<std::string>();
  } else {
    auto text = ditto::EncodeJson(*it);
    if (!text) {
      logger_->Errorf("cannot marshal json_str value: {}", text.error().message());
      return;
    }
    params = std::move(*text);
  }
  // The copy keeps the Transaction alive during the run, and the lock is let go before Execute
  // because that calls SendMessage, which takes mutex_ itself.
  std::shared_ptr<Transaction> transaction;
  {
    std::lock_guard lock(mutex_);
    transaction = transaction_;
  }
  if (transaction == nullptr) {
    logger_->Errorf("transaction is not ready, message with request ID '{}' dropped", request.request_id);
    return;
  }
  if (auto s = transaction->Execute(params); !s) {
    logger_->Errorf("transaction execute failed: {}", s.error().message());
  }
}

// Called from within Execute on a message task. It uses the client and device of this moment, so a
// result finished after an Update goes out under the new settings. Failures are logged and the
// result is lost, as there is no retry.
void Zavo::SendMessage(const ditto::Json& value, std::string_view subject) {
  std::shared_ptr<ditto::Client> client;
  std::string device_id;
  {
    std::lock_guard lock(mutex_);
    client = client_;
    device_id = deviceID_;
  }
  // The topic is built from the parsed ID, so a device ID that does not parse ends the sending
  // here.
  auto thing = ditto::ParseNamespacedId(device_id);
  if (!thing) {
    logger_->Errorf("could not send command: {}", thing.error().message());
    return;
  }
  if (client == nullptr) {
    logger_->Errorf("could not send command: no Ditto client for device '{}'", device_id);
    return;
  }
  ditto::Envelope env;
  env.WithTopic(ditto::LiveMessageTopic(*thing, subject))
      .WithHeaders(ditto::Headers().SetResponseRequired(false).SetContentType(ditto::kContentTypeJson))
      .WithPath(ditto::OutboxMessagePath(kFeatureId, subject))
      .WithValue(value);
  if (logger_->Enabled(log::Level::kDebug)) logger_->Debugf("send msg: {}", env.String());
  if (auto s = client->Send(env); !s) logger_->Errorf("could not send command: {}", s.error().message());
}

}  // namespace zavo::transaction
