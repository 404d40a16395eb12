/*
 * Ties the metrics provider to the device's connection and answers the messages sent to the
 * device. On connect it sends the machine information and then starts the provider; on close it
 * cancels the provider's job. An incoming message goes one of two ways: a metrics request is
 * decoded, normalized and handed to the provider, with a reply if the sender asked for one, while
 * a query about units or processes is answered from the host with a twin command. mutex_ keeps
 * starting, stopping and request handling from overlapping.
 */
#include "metrics/internal/metrics/metrics.h"

#include <fmt/format.h>

#include "metrics/internal/metrics/device_info.h"
#include "metrics/internal/metrics/process_info.h"
#include "platform/base/json_kind.h"
#include "platform/base/text.h"
#include "platform/base/uuid.h"
#include "platform/ditto/json.h"
#include "platform/ditto/namespaced_id.h"
#include "platform/ditto/paths.h"

namespace zavo::metrics {
namespace {

constexpr std::string_view kMachineInfo = "machineInfo";
constexpr std::string_view kHandlerId = "Metrics";

// The topic as a record with its field names, for the log line of a message that is not ours.
std::string DescribeTopic(const ditto::Topic& t) {
  return fmt::format("{{Namespace:{} EntityName:{} Group:{} Channel:{} Criterion:{} Action:{}}}", t.ns,
                     t.name, t.group, t.channel, t.criterion, t.action);
}

// The thing of a device ID; an ID that does not parse is split at its first colon, so that a reply still
// names what the request named.
ditto::NamespacedId ThingOf(const std::string& device_id) {
  if (auto id = ditto::ParseNamespacedId(device_id)) return *id;
  const size_t colon = device_id.find(':');
  // An ID without a colon becomes the name with an empty namespace; "a:b:c" would be cut into "a"
  // and "b:c".
  if (colon == std::string::npos) return {"", device_id};
  return {device_id.substr(0, colon), device_id.substr(colon + 1)};
}

template <class T>
std::string DescribeList(const std::vector<T>& items) {
  // Entries are separated by one space, and an empty list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? " " : "") + Describe(items[i]);
  return out + "]";
}

template <class T>
ditto::Json JsonList(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list encode as [] and not as null.
  ditto::Json out = ditto::Json::array();
  for (const auto& item : items) out.push_back(ToJson(item));
  return out;
}

}  // namespace

ditto::Json ToJson(const MessageError& e) {
  ditto::Json j = ditto::Json::object();
  j["error"] = e.ErrorCode;
  j["status"] = e.Status;
  return j;
}

// The order in the body matters: missing host services are filled in first, then the host is
// copied for this object's own queries, and only then are the dependencies moved into the
// provider. Both sides therefore share the same environment, interfaces and log. A null request is
// replaced by a default one, so initialRequest_ can be dereferenced everywhere.
Metrics::Metrics(std::shared_ptr<Request> request, std::shared_ptr<log::Logger> logger, MetricsDeps deps)
    : Feature(std::string(kFeatureId), std::string(kHandlerId), std::move(logger), std::move(deps.ditto)),
      initialRequest_(request ? std::move(request) : std::make_shared<Request>()) {
  Host& h = deps.provider.host;
  if (!h.log) h.log = this->logger();
  if (!h.env) h.env = DefaultEnv();
  if (!h.net) h.net = SystemNetworkInterfaces();
  host_ = h;
  Normalize(*initialRequest_);
  provider_ = std::make_unique<Provider>(initialRequest_, std::move(deps.provider));
  // Set before any start or push can ask for the edge configuration.
  provider_->SetParent([this] { return edge(); });
}

// The provider holds callbacks that capture this object, so it has to be stopped before the
// members are destroyed. When the owner has already called Shutdown, this is a second run, which
// its steps must tolerate.
Metrics::~Metrics() { Shutdown(); }

std::shared_ptr<Metrics> NewMetrics(std::shared_ptr<Request> request, std::shared_ptr<log::Logger> logger,
                                    MetricsDeps deps) {
  return std::make_shared<Metrics>(std::move(request), std::move(logger), std::move(deps));
}

void Metrics::Shutdown() {
  // No new message task and no connect handler may run once the tasks are joined.
  Feature::Shutdown();
  provider_->Shutdown();
}

void Metrics::OnUpdate() {
  // A request received by message does not outlive a new edge configuration.
  provider_->SetRequest(initialRequest_);
}

void Metrics::OnClose() { StopProvider(); }

// An empty device ID ends the handler before anything is sent or scheduled. A failure to send the
// machine information is just logged, and the provider starts regardless.
void Metrics::OnConnect(ditto::Client& client) {
  // One snapshot is used for the check and the log line, so both speak of the same configuration.
  const std::shared_ptr<const agent::EdgeConfiguration> config = edge();
  logger()->Infof("connectHandler deviceID:'{}',client: {}", config->DeviceID, client.String());
  if (config->DeviceID.empty()) {
    logger()->Errorf("deviceID is empty");
    return;
  }
  SendMachineInfo();
  StartProvider();
}

void Metrics::StartProvider() {
  std::lock_guard lock(mutex_);
  provider_->SetParent([this] { return edge(); });
  // A request handled between the stop of the last configuration and this start has scheduled a job of
  // its own; remove it, so that one schedule runs, not two.
  provider_->CancelProcess();
  (void)provider_->StartProcess();
}

// Takes the same lock as StartProvider and HandleMessageRequest, so a job cannot be cancelled
// halfway through being replaced.
void Metrics::StopProvider() {
  std::lock_guard lock(mutex_);
  provider_->CancelProcess();
}

// Messages without a topic, with an invalid thing ID or for another device are dropped without a
// reply. The path then decides: the exact metrics request path is handled first, and any other
// path below the inbox prefix is taken as an operation name.
void Metrics::OnMessage(const ditto::Request& request) {
  const ditto::Envelope& env = request.envelope;
  if (logger()->Enabled(log::Level::kInfo)) {
    logger()->Infof("messageHandler: requestID:{}, msg:{}", Excerpt(request.request_id),
                    Excerpt(env.String()));
  }
  if (!env.topic) return;
  auto thing = ditto::MakeNamespacedId(env.topic->ns, env.topic->name);
  if (!thing) return;
  if (thing->String() != edge()->DeviceID) return;

  // Has to come before the general prefix handling, which would otherwise treat the request as an
  // unknown operation and log a warning.
  if (env.path == inbox_prefix() + std::string(kMessageRequest)) {
    const std::string correlation_id = env.headers.CorrelationId().value_or("");
    const std::optional<MessageError> result = HandleMessageRequest(env, correlation_id);
    // Only a boolean true asks for an answer; a text "true" does not.
    if (env.headers.ResponseRequired() == std::optional<bool>(true)) {
      SendReply(request.request_id, correlation_id, env.topic->action, result);
    }
    return;
  }

  const std::string& prefix = inbox_prefix();
  logger()->Debugf("operation prefix: {}", prefix);
  if (!env.path.starts_with(prefix)) {
    logger()->Warnf("ignoring unsupported message {}", DescribeTopic(*env.topic));
    return;
  }
  // What is left after the prefix is the whole operation name, so a path with further text after
  // "unit" matches none of the names below.
  const std::string operation = env.path.substr(prefix.size());

  std::string params;
  // The query functions receive their parameters as JSON text. An object is encoded, an absent or
  // null value becomes the text "null", and other kinds such as arrays or strings end the handling
  // here.
  if (env.value && !env.value->is_null()) {
    if (!env.value->is_object()) {
      logger()->Errorf("unexpected message type: {}", JsonKindName(*env.value, JsonWords::kGo));
      return;
    }
    auto text = ditto::EncodeJson(*env.value);
    if (text) {
      params = std::move(*text);
    } else {
      // The message is not dropped at this point: the operation still runs, with an empty
      // parameter text.
      logger()->Errorf("could not parse message value: {}", text.error().message());
    }
  } else {
    params = "null";
  }

  if (operation == "unit") {
    auto unit = GetUnit(host_, params);
    logger()->Debugf("unit: {}", unit ? Describe(*unit) : "<nil>");
    SendMessage(unit ? ditto::Json(ToJson(*unit)) : ditto::Json(nullptr));
  } else if (operation == "units") {
    // An empty but successful list is sent as [], and null stands for a missing result. The two
    // process queries below differ: they send null for an empty list as well.
    auto units = GetUnits(host_);
    logger()->Debugf("units: {}", units ? DescribeList(*units) : "[]");
    SendMessage(units ? JsonList(*units) : ditto::Json(nullptr));
  } else if (operation == "process") {
    auto processes = GetProcess(host_, params);
    const bool any = processes && !processes->empty();
    logger()->Debugf("process: {}", any ? DescribeList(*processes) : "[]");
    SendMessage(any ? JsonList(*processes) : ditto::Json(nullptr));
  } else if (operation == "processes") {
    auto processes = GetProcesses(host_);
    const bool any = processes && !processes->empty();
    logger()->Debugf("processes: {}", any ? DescribeList(*processes) : "[]");
    SendMessage(any ? JsonList(*processes) : ditto::Json(nullptr));
  } else {
    logger()->Warnf("ignoring unsupported message operation {}", operation);
  }
}

// Returns nothing on success. A payload that cannot be decoded gives status 400, and a request the
// provider does not accept gives 500. OnMessage passes the result to SendReply.
std::optional<MessageError> Metrics::HandleMessageRequest(const ditto::Envelope& envelope,
                                                          const std::string& correlation_id) {
  auto request = FetchRequest(envelope.value);
  if (!request) {
    logger()->Errorf("Unexpected metrics request message with correlationId {}, err: {}", correlation_id,
                     request.error().message());
    return MessageError{std::string(kErrParameterInvalid), 400};
  }
  logger()->Debugf("Received metrics request {}", FormatFilters((*request)->Filter));
  // Taken after decoding, so a bad payload does not hold up a start or stop, and kept during
  // HandleRequest, so the schedule is not changed from two sides at once.
  std::lock_guard lock(mutex_);
  if (auto s = provider_->HandleRequest(*request); !s) {
    logger()->Errorf("Unable to proceed metrics request message with correlationId {}, err: {}",
                     correlation_id, s.error().message());
    return MessageError{std::string(kErrExecutionFailed), 500};
  }
  return std::nullopt;
}

Result<std::shared_ptr<const Request>> Metrics::FetchRequest(const std::optional<ditto::Json>& value) {
  // An absent value reads as JSON null, which leaves every field of the request at zero.
  const ditto::Json v = value ? *value : ditto::Json(nullptr);
  auto text = ditto::EncodeJson(v);
  if (!text) return std::unexpected(text.error().Wrap(fmt::format("invalid payload: {}", v.dump())));
  // Stands as the result for a null value, which skips decoding. Normalize below still runs on it,
  // as on a decoded request.
  Result<Request> decoded = Request{};
  if (!v.is_null()) {
    // Parsing with exceptions switched off yields a discarded value on bad text instead of
    // throwing.
    const nlohmann::json plain = nlohmann::json::parse(*text, nullptr, false);
    decoded = DecodeRequest(plain);
  }
  if (!decoded) {
    return std::unexpected(decoded.error().Wrap(fmt::format("invalid content type: {}", *text)));
  }
  auto request = std::make_shared<Request>(std::move(*decoded));
  Normalize(*request);
  return std::shared_ptr<const Request>(std::move(request));
}

// With an error the reply carries a JSON body and the error's own status, for example 400; without
// one it has status 204 and no value. The correlation ID is copied from the request so that the
// sender can match the two.
ditto::Envelope Metrics::ReplyEnvelope(const std::string& correlation_id, const std::string& action,
                                       const std::optional<MessageError>& error) const {
  const ditto::NamespacedId thing = ThingOf(edge()->DeviceID);
  ditto::Headers headers;
  headers.SetCorrelationId(correlation_id).SetResponseRequired(false);
  ditto::Envelope env;
  env.WithTopic(ditto::LiveMessageTopic(thing, action))
      .WithPath(ditto::OutboxMessagePath(feature_id(), action));
  if (error) {
    headers.SetContentType(ditto::kContentTypeJson);
    env.WithValue(ToJson(*error)).WithStatus(error->Status);
  } else {
    env.WithStatus(204);
  }
  // Attached last because the error branch still adds the content type, and the headers are moved
  // away here.
  env.WithHeaders(std::move(headers));
  return env;
}

void Metrics::SendReply(const std::string& request_id, const std::string& correlation_id,
                        const std::string& action, const std::optional<MessageError>& error) {
  const ditto::Envelope env = ReplyEnvelope(correlation_id, action, error);
  const Status sent = Reply(request_id, env);
  if (!sent) {
    logger()->Tracef("Failed to send error response to request Id {}: {}", request_id,
                     sent.error().message());
    return;
  }
  TraceAsJSON("Sent reply {}", env);
}

void Metrics::TraceAsJSON(std::string_view format, const ditto::Envelope& envelope) {
  // Leaves early so that the envelope is not encoded for a line nobody would see.
  if (!logger()->Enabled(log::Level::kTrace)) return;
  auto text = envelope.Encode();
  if (!text) return;
  // The format is not checked at compile time, so callers must pass one that fits a single text
  // argument.
  logger()->Log(log::Level::kTrace, fmt::format(fmt::runtime(format), *text));
}

void Metrics::SendMachineInfo() {
  // Keeping one snapshot makes the device ID and client ID come from the same configuration, even
  // if it changes while the host is being read.
  const std::shared_ptr<const agent::EdgeConfiguration> config = edge();
  const DeviceInfo info = BuildDeviceInfo(host_, config->DeviceID, config->ClientId);
  logger()->Infof("deviceInfo: {}", Describe(info));
  // Unlike ThingOf, this accepts no malformed ID: the information has been gathered and logged by
  // then, but it is not sent.
  auto thing = ditto::ParseNamespacedId(config->DeviceID);
  if (!thing) {
    logger()->Errorf("Cannot address the machine information to device '{}': {}", config->DeviceID,
                     thing.error().message());
    return;
  }
  const ditto::Envelope env = OutboxMessage(*thing, kMachineInfo, ToJson(info));
  if (auto s = Send(env); !s) {
    // Being without a client is told apart from other send errors, which are logged with their own
    // text.
    if (s.error().Is(agent::kErrNoClient)) {
      logger()->Errorf("No active client to send MachineInfo");
    } else {
      logger()->Errorf("Failed to send machine info, err: {}", s.error().message());
    }
    return;
  }
  if (logger()->Enabled(log::Level::kDebug)) logger()->Debugf("Message is send {}", env.String());
}

void Metrics::SendMessage(const ditto::Json& value) {
  ditto::Envelope env;
  // Sent as a command with a new correlation ID, not as a reply tied to the query. The path is the
  // feature itself, so the value is addressed to the whole feature.
  env.WithTopic(ditto::TwinCommandTopic(ThingOf(edge()->DeviceID), ditto::kActionModify))
      .WithHeaders(ditto::Headers().SetResponseRequired(false).SetCorrelationId(NewUUID()))
      .WithPath(feature_path());
  // A query that found nothing answers with "value":null, not with a command without value.
  if (value.is_null()) {
    env.WithNullValue();
  } else {
    env.WithValue(value);
  }
  if (logger()->Enabled(log::Level::kInfo)) logger()->Infof("send msg: {}", env.String());
  // A failed send is logged and dropped; there is no second attempt.
  if (auto s = Send(env); !s) logger()->Errorf("could not send command: {}", s.error().message());
}

}  // namespace zavo::metrics
