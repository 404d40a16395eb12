#include "agent/feature.h"

#include "platform/base/heap.h"
#include "platform/base/text.h"
#include "platform/ditto/paths.h"
#include "platform/ditto/topic.h"

namespace zavo::agent {

Feature::Feature(std::string feature_id, std::string handler_id, std::shared_ptr<log::Logger> logger,
                 ditto::ClientOptions ditto, std::string_view task_failure)
    : feature_id_(std::move(feature_id)),
      handler_id_(std::move(handler_id)),
      feature_path_(ditto::FeaturePath(feature_id_)),
      inbox_prefix_(ditto::InboxMessagePath(feature_id_, "")),
      logger_(std::move(logger)),
      ditto_options_(std::move(ditto)),
      edge_(std::make_shared<const EdgeConfiguration>()),
      tasks_([l = logger_,
              text = std::string(task_failure)](const std::string& what) { l->Errorf("{}: {}", text, what); },
             TaskGroup::kDefaultWidth, "tasks", [this] { Idle(); }) {}

void Feature::Idle() {
  OnIdle();
  // After a burst the heap keeps the pages of the messages and of what their tasks built resident for
  // the next one: give them back once the burst is over.
  if (handled_since_trim_.load() >= kTrimAfterMessageBytes) {
    handled_since_trim_ = 0;
    GiveFreeHeapBack();
  }
}

Feature::~Feature() { Shutdown(); }

void Feature::Shutdown() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  {
    std::lock_guard lock(gate_->mu);
    gate_->closed = true;
  }
  if (const std::shared_ptr<ditto::Client> c = client()) {
    c->UnsubscribeAll();
    (void)c->Disconnect();
  }
  tasks_.JoinAll();
}

void Feature::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mu_);
  stop_cv_.wait_for(lock, d, [&] { return stopping_; });
}

bool Feature::stopping() const {
  std::lock_guard lock(stop_mu_);
  return stopping_;
}

std::shared_ptr<const EdgeConfiguration> Feature::edge() const {
  std::lock_guard lock(state_mu_);
  return edge_;
}

std::shared_ptr<ditto::Client> Feature::client() const {
  std::lock_guard lock(state_mu_);
  return client_;
}

void Feature::Update(std::shared_ptr<mqtt::Connection> connection,
                     std::shared_ptr<const EdgeConfiguration> config) {
  static constexpr StartTexts kTexts{"Couldn't create MQTT client", "Couldn't connect MQTT client"};
  const Status s = StartClient(std::move(connection), std::move(config), kTexts);
  {
    std::lock_guard lock(state_mu_);
    started_ = s.has_value();
  }
  if (!s) {
    logger_->Errorf("{}", s.error().message());
    return;
  }
  logger_->Tracef("Connect to device '{}'", edge()->DeviceID);
}

bool Feature::Started() const {
  std::lock_guard lock(state_mu_);
  return started_;
}

Status Feature::StartClient(std::shared_ptr<mqtt::Connection> connection,
                            std::shared_ptr<const EdgeConfiguration> config, const StartTexts& texts,
                            const std::function<Status()>& prepare) {
  const auto failed = [](const Error& error, std::string_view context) {
    return Fail(context.empty() ? error : error.Wrap(context));
  };
  {
    std::lock_guard lock(state_mu_);
    edge_ = config ? std::move(config) : std::make_shared<const EdgeConfiguration>();
    client_.reset();
  }
  OnUpdate();

  ditto::ClientOptions o = ditto_options_;
  if (!o.logger) o.logger = logger_;
  o.connect_handler = [this](ditto::Client& c) { OnConnect(c); };
  // Every agent receives every command: while the connect handler runs, only the feature's own are
  // held back, and the others (which the feature ignores) never take their room.
  if (!o.held_paths) {
    o.held_paths = [prefix = feature_path_](std::string_view path) { return path.starts_with(prefix); };
  }
  auto created = ditto::Client::New(std::move(connection), std::move(o));
  if (!created) return failed(created.error(), texts.create);
  const std::shared_ptr<ditto::Client>& c = *created;
  {
    std::lock_guard lock(state_mu_);
    client_ = c;
  }
  if (DecodesOnTasks()) {
    // The payload moves to the task, which decodes it: the connection's thread is free at once.
    c->SubscribeRaw(handler_id_, [this, gate = gate_](std::shared_ptr<ditto::RawRequest> raw) {
      const ditto::RawRequest& r = *raw;  // stays where it is while the task takes the pointer
      // Whose message it is matters only to one that waits for a worker: only then is it decoded here.
      bool own = true;
      if (tasks_.size() >= tasks_.width()) {
        auto envelope = ditto::DecodeEnvelope(r.payload, ditto_options_.limits);
        own = !envelope || envelope->path.starts_with(feature_path_);
      }
      Admit(*gate, r.payload.size(), own, r.request_id, r.mqtt_topic, [this, raw = std::move(raw)] {
        log::Logger* l = ditto_options_.logger ? ditto_options_.logger.get() : logger_.get();
        if (auto request = ditto::DecodeRequest(std::move(*raw), l, ditto_options_.limits))
          OnMessageTaken(std::move(*request));
      });
    });
  } else {
    c->SubscribeShared(handler_id_,
                       [this, gate = gate_](const std::shared_ptr<const ditto::Request>& shared) {
                         // The task shares the request rather than copying it.
                         const ditto::Request& r = *shared;
                         Admit(*gate, r.payload_bytes, r.envelope.path.starts_with(feature_path_),
                               r.request_id, r.mqtt_topic, [this, shared] { OnMessage(*shared); });
                       });
  }
  OnSubscribed();
  if (prepare) ZAVO_RETURN_IF_ERROR(prepare());
  if (auto s = c->Connect(); !s) return failed(s.error(), texts.connect);
  return kOk;
}

void Feature::Admit(TaskGate& gate, size_t bytes, bool own, std::string_view request_id,
                    std::string_view topic, std::function<void()> task) {
  // Each message on a task of its own, so a slow one holds no other. The gate's lock is held while the
  // task is added, so Shutdown either waits for it or no task starts at all.
  std::lock_guard lock(gate.mu);
  if (gate.closed) return;
  handled_since_trim_ += bytes;
  if (tasks_.TryStart(std::move(task), bytes, own)) {
    if (gate.dropped > 0) {
      logger_->Warnf("{} inbox messages ({} bytes) dropped while the queue of requests was full",
                     gate.dropped, gate.dropped_bytes);
      gate.dropped = gate.dropped_bytes = 0;
    }
    return;
  }
  // A flood: one line for the first message dropped, then the count once the queue takes one again.
  if (gate.dropped++ == 0) {
    logger_->Warnf("queue of requests full ({} waiting, {} bytes): message {} on '{}' ({} bytes) dropped",
                   tasks_.waiting(own), tasks_.waiting_bytes(own), Excerpt(request_id, 64),
                   Excerpt(topic, 128), bytes);
  }
  gate.dropped_bytes += bytes;
}

void Feature::Close() {
  logger_->Tracef("Disconnect to device '{}'", edge()->DeviceID);
  if (auto s = StopClient(); !s) logger_->Debugf("Ditto client disconnect: {}", s.error().message());
}

Status Feature::StopClient() {
  const std::shared_ptr<ditto::Client> c = client();
  if (c) c->UnsubscribeAll();
  OnClose();
  // Outside every lock: disconnecting waits for a connect handler still running.
  return c ? c->Disconnect() : kOk;
}

Status Feature::Send(const ditto::Envelope& envelope) const {
  const std::shared_ptr<ditto::Client> c = client();
  if (!c) return Fail(kErrNoClient);
  return c->Send(envelope);
}

Status Feature::Reply(const std::string& request_id, const ditto::Envelope& envelope) const {
  const std::shared_ptr<ditto::Client> c = client();
  if (!c) return Fail(kErrNoClient);
  return c->Reply(request_id, envelope);
}

ditto::Envelope Feature::OutboxMessage(const ditto::NamespacedId& thing, std::string_view subject,
                                       const ditto::Json& value) const {
  ditto::Envelope env;
  env.WithTopic(ditto::LiveMessageTopic(thing, subject))
      .WithHeaders(ditto::Headers().SetResponseRequired(false).SetContentType(ditto::kContentTypeJson))
      .WithPath(ditto::OutboxMessagePath(feature_id_, subject))
      .WithValue(value);
  return env;
}

}  // namespace zavo::agent
