#include "upload/client/autouploadable.h"

#include <cstdlib>
#include <expected>

#include <fmt/format.h>

#include "platform/base/heap.h"
#include "platform/base/text.h"
#include "platform/ditto/json.h"
#include "platform/ditto/namespaced_id.h"
#include "platform/ditto/paths.h"
#include "platform/ditto/topic.h"
#include "upload/client/archive.h"

namespace zavo::upload {
namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kTempReserve = 10485760;
// Payload bytes of one request after which the heap is trimmed once it has been handled.
constexpr size_t kTrimAfterBytes = 1 << 20;

std::string GoType(const nlohmann::ordered_json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "float64";
  if (v.is_array()) return "[]interface {}";
  return "map[string]interface {}";
}

// A JSON object decoded into named fields of given kinds; a present field of another kind fails the whole.
// The fields are read as from the object's JSON text, which the parameters of an operation are: a whole
// number held as a double is written as an integer there and reads as one. `owned`, when set, is the
// object itself, which the caller gives up: List then moves the texts out instead of copying them.
struct Fields {
  const nlohmann::ordered_json& obj;
  nlohmann::ordered_json* owned = nullptr;
  bool ok = true;
  std::string Text(const char* key) { return std::string(TextView(key)); }
  // The text of the member, valid while the object is.
  std::string_view TextView(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    if (!it->is_string()) {
      ok = false;
      return "";
    }
    return it->get_ref<const std::string&>();
  }
  int64_t Int(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) {
      // The number as its text reads back: 2.0 is written 2, 1e20 stays too large for an integer.
      auto again = ditto::DecodeJson(ditto::EncodeJson(*it).value_or(""));
      if (again && again->is_number_integer()) return again->get<int64_t>();
    }
    ok = false;
    return 0;
  }
  std::optional<Options> Map(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_object()) {
      ok = false;
      return std::nullopt;
    }
    Options out;
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) {
        ok = false;
        return std::nullopt;
      }
      out[k] = v.get<std::string>();
    }
    return out;
  }
  std::vector<std::string> List(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_array()) {
      ok = false;
      return {};
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        ok = false;
        return {};
      }
    }
    std::vector<std::string> out;
    out.reserve(it->size());
    if (owned != nullptr) {
      for (auto& v : *owned->find(key)) out.push_back(std::move(v.get_ref<std::string&>()));
    } else {
      for (const auto& v : *it) out.push_back(v.get<std::string>());
    }
    return out;
  }
  std::optional<TimePoint> Time(const char* key) {
    const std::string t = Text(key);
    if (t.empty()) return std::nullopt;
    auto p = ParseRFC3339(t);
    if (!p) ok = false;
    return p;
  }
};

// Decodes text as one JSON object; nullopt when it is anything else.
std::optional<nlohmann::ordered_json> Object(std::string_view text) {
  auto j = ditto::DecodeJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Excerpt (platform/base/text.h) of a text given in pieces, without joining them: the first bytes are
// kept and the rest only counted, so a log line of a large request costs no copy of it.
class ExcerptText {
 public:
  ExcerptText& operator<<(std::string_view piece) {
    Add(piece.substr(0, Room()), piece.size());
    return *this;
  }
  // A piece of which only the start is at hand: at least Room() bytes of it, or all of them.
  void Add(std::string_view head, size_t size) {
    head_.append(head.substr(0, Room()));
    size_ += size;
  }
  // How many more bytes of the text the excerpt can still need.
  [[nodiscard]] size_t Room() const {
    return head_.size() > kExcerptBytes ? 0 : kExcerptBytes + 1 - head_.size();
  }
  // Excerpt of the whole text.
  [[nodiscard]] std::string str() const {
    if (size_ <= kExcerptBytes) return Excerpt(head_);  // the head is all of it
    size_t cut = kExcerptBytes;
    while (cut > 0 && (static_cast<unsigned char>(head_[cut]) & 0xC0) == 0x80) --cut;
    return RepairUtf8(std::string_view(head_).substr(0, cut)) + "... (" + std::to_string(size_) + " bytes)";
  }

 private:
  std::string head_;
  size_t size_ = 0;
};

// Adds the JSON text of a value to an excerpt; false when the value has none (NaN, infinities).
[[nodiscard]] bool AddJson(ExcerptText& text, const nlohmann::ordered_json& value) {
  auto head = ditto::EncodeJsonHead(value, text.Room());
  if (!head) return false;
  text.Add(head->head, head->size);
  return true;
}

// Excerpt(EncodeJson(value)); nullopt for a value that cannot be encoded.
std::optional<std::string> JsonExcerpt(const nlohmann::ordered_json& value) {
  ExcerptText text;
  if (!AddJson(text, value)) return std::nullopt;
  return text.str();
}

}  // namespace

// An operation's parameters: the request's value (null when it has none) and its JSON text, the
// payload, which is written only once something asks for it (an answer that quotes it, an operation of
// the customizer). Lives on the request's task, as long as the request, which the task owns: the payload
// may give up the texts in its value (TakeText).
class AutoUploadable::Payload {
 public:
  // value: null for none.
  explicit Payload(nlohmann::ordered_json* value)
      : value_(value != nullptr ? value : &kNull), owned_(value) {}
  [[nodiscard]] const nlohmann::ordered_json& value() const { return *value_; }
  // The value's JSON text ("null" for none).
  [[nodiscard]] const std::string& text() const {
    if (!text_) text_ = ditto::EncodeJson(*value_).value_or("null");
    return *text_;
  }
  // The text member `key` of the value, moved out of it. The value then holds an empty text there: an
  // operation takes a text only after the last answer that may quote the payload.
  [[nodiscard]] std::string TakeText(const char* key) const {
    if (owned_ == nullptr) return "";
    auto it = owned_->find(key);
    if (it == owned_->end() || !it->is_string()) return "";
    return std::move(it->get_ref<std::string&>());
  }

 private:
  static inline const nlohmann::ordered_json kNull = nullptr;
  const nlohmann::ordered_json* const value_;
  nlohmann::ordered_json* const owned_;
  mutable std::optional<std::string> text_;
};

namespace {

using Payload = AutoUploadable::Payload;

// What the log shows of one request option: request headers can carry a token or an
// authorisation, and upload URLs can carry a user's password.
std::string LoggedOption(std::string_view key, const std::string& value) {
  if (key.starts_with("https.header.")) return "xxxxx";
  if (key.ends_with(".url")) return RedactedUrl(value);
  return value;
}

// The request value as the log shows it: its options as above, the whole cut to a short excerpt. Only
// the options are copied; the text of the rest is walked, not written. Nullopt for a value that cannot
// be encoded (NaN, infinities), which is the only way its text can fail.
std::optional<std::string> LoggedValue(const nlohmann::ordered_json& value) {
  const auto options = value.is_object() ? value.find("options") : value.end();
  if (options == value.end() || !options->is_object()) return JsonExcerpt(value);
  nlohmann::ordered_json masked = *options;
  for (auto& [k, v] : masked.items()) {
    if (v.is_string()) v = LoggedOption(k, v.get<std::string>());
  }
  // An object's text, member by member, as EncodeJson writes it.
  ExcerptText text;
  text << "{";
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it != value.begin()) text << ",";
    if (!AddJson(text, nlohmann::ordered_json(it.key()))) return std::nullopt;
    text << ":";
    if (!AddJson(text, it == options ? masked : it.value())) return std::nullopt;
  }
  text << "}";
  return text.str();
}

struct InputParams {
  std::string correlation_id;
  Options options;
  bool has_options = false;
  int64_t event_type = 0;
  std::string_view json_str;  // within the request's value
  // "{CorrelationID:... Options:map[...] EventType:... JSONStr:...}" as a log excerpt.
  [[nodiscard]] std::string LogExcerpt() const {
    ExcerptText text;
    text << "{CorrelationID:" << correlation_id << " Options:map[";
    bool first = true;
    for (const auto& [k, v] : options) {
      text << (first ? "" : " ") << k << ":" << LoggedOption(k, v);
      first = false;
    }
    text << "] EventType:" << std::to_string(event_type) << " JSONStr:" << json_str << "}";
    return text.str();
  }
};

std::optional<InputParams> DecodeInput(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  Fields f{value};
  InputParams p;
  p.correlation_id = f.Text("correlationId");
  auto opts = f.Map("options");
  p.has_options = opts.has_value();
  if (opts) p.options = std::move(*opts);
  p.event_type = f.Int("event_type");
  p.json_str = f.TextView("json_str");
  if (!f.ok) return std::nullopt;
  return p;
}

ErrorResponse Invalid(int status, std::string message) {
  return {status, kParameterInvalid, std::move(message)};
}
ErrorResponse Failed(int status, std::string message) {
  return {status, kExecutionFailed, std::move(message)};
}

// What a "start" asks for: the request's ID and the paths to send, packed into one archive when the
// request names them as "files", sent as it is when it names one "file". The paths are views into one
// buffer (json_str, its texts resolved where they stand), or into `named` when json_str took the
// slow way.
struct StartRequest {
  std::string req_id;
  std::vector<std::string_view> paths;
  bool archive = false;
  std::unique_ptr<std::string> buffer;  // a pointer, so that the views stay where they are
  std::vector<std::string> named;
};

// The members of json_str that a start reads.
constexpr std::string_view kStartTexts[] = {"req_id", "terminal_id", "file"};
constexpr std::string_view kStartLists[] = {"files"};

// Reads json_str of a start into r (req_id, paths) and terminal_id and file; false when it is not the
// object it must be. A long list of paths is read where it stands (one buffer, no text per path); what
// that reading does not take (other kinds, a member named twice, what only the library's parser
// reads) is decoded as a whole, which decides.
bool ReadStartParams(StartRequest& r, std::string& terminal_id, std::string& file) {
  std::string& text = *r.buffer;
  if (auto m = ditto::ReadTextMembersInPlace(text, kStartTexts, kStartLists)) {
    r.req_id = m->texts[0].value_or("");
    terminal_id = m->texts[1].value_or("");
    file = m->texts[2].value_or("");
    r.paths = std::move(m->lists[0]);
    return true;
  }
  auto q = Object(text);
  if (!q) return false;
  Fields f{*q, &*q};
  r.req_id = f.Text("req_id");
  terminal_id = f.Text("terminal_id");
  file = f.Text("file");
  r.named = f.List("files");
  r.paths.assign(r.named.begin(), r.named.end());
  return f.ok;
}

// The parameters of a "start", logged as they arrive; nullopt when they ask for nothing (no json_str).
std::expected<std::optional<StartRequest>, ErrorResponse> DecodeStart(const Payload& payload,
                                                                      log::Logger& log) {
  auto p = DecodeInput(payload.value());
  if (!p)
    return std::unexpected(
        Invalid(400, fmt::format("invalid 'start' operation parameters: {}", payload.text())));
  log.Infof("start called: {}", p->LogExcerpt());
  if (p->json_str.empty()) return std::nullopt;
  StartRequest r;
  r.buffer = std::make_unique<std::string>(payload.TakeText("json_str"));
  // Only the paths' own texts change in the buffer, and only when there are paths: the answers below
  // quote json_str as it came.
  p->json_str = *r.buffer;
  std::string terminal_id, file;
  if (!ReadStartParams(r, terminal_id, file))
    return std::unexpected(
        Invalid(400, fmt::format("invalid json_str in start parameters: {}", p->json_str)));
  r.archive = !r.paths.empty();
  if (!r.archive && file.empty()) {
    return std::unexpected(Invalid(400, fmt::format("no files specified in json_str: {}", p->json_str)));
  }
  if (!r.archive) {
    r.named = {std::move(file)};
    r.paths = {r.named.front()};
  }
  ExcerptText listed;
  size_t i = 0;
  for (; i < r.paths.size() && listed.Room() > 0; ++i) listed << (i == 0 ? "" : " ") << r.paths[i];
  size_t rest = 0;  // past the excerpt the paths are only counted, with their blanks
  for (; i < r.paths.size(); ++i) rest += 1 + r.paths[i].size();
  listed.Add("", rest);
  log.Infof("parsed upload params: req_id={}, terminal_id={}, files=[{}], needsCompression={}",
            Excerpt(r.req_id), Excerpt(terminal_id), listed.str(), r.archive ? "true" : "false");
  return r;
}

std::string TimeOrNull(const std::optional<TimePoint>& t) { return t ? FormatRFC3339Nano(*t) : "null"; }

}  // namespace

std::string ErrorResponse::String() const {
  return fmt::format("error response [status={}, error code={}, msg={}]", status, error, message);
}

nlohmann::ordered_json ErrorResponse::ToJson() const {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["error"] = error;
  j["message"] = message;
  return j;
}

nlohmann::ordered_json AutoUploadableState::ToJson() const {
  nlohmann::ordered_json j;
  j["active"] = active;
  j["startTime"] = start_time ? nlohmann::ordered_json(FormatRFC3339Nano(*start_time)) : nullptr;
  j["endTime"] = end_time ? nlohmann::ordered_json(FormatRFC3339Nano(*end_time)) : nullptr;
  return j;
}

AutoUploadable::AutoUploadable(UploadableConfig cfg, UploadCustomizer& customizer,
                               std::shared_ptr<log::Logger> log, FeatureOptions options)
    : Feature(cfg.FeatureID, "upload", log, options.ditto),
      cfg_(std::move(cfg)),
      customizer_(customizer),
      log_(std::move(log)),
      options_(std::move(options)),
      uid_counter_(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()),
      tasks_([l = log_](const std::string& what) { l->Errorf("upload task failed: {}", what); },
             agent::TaskGroup::kDefaultWidth, "upload"),
      cancels_([l = log_](const std::string& what) { l->Errorf("upload task failed: {}", what); },
               agent::TaskGroup::kDefaultWidth, "upload-cancel"),
      uploads_(tasks_, *log_) {
  state_.active = cfg_.Active;
  state_.start_time = cfg_.ActiveFrom;
  state_.end_time = cfg_.ActiveTill;
}

AutoUploadable::~AutoUploadable() {
  Disconnect();
  Shutdown();  // no message task runs from here on, so none starts a transfer either
  uploads_.CancelAll();
  cancels_.JoinAll();
  tasks_.JoinAll();
  status_events_.Stop();
}

std::string AutoUploadable::nextUID() { return fmt::format("upload-id-{}", ++uid_counter_); }

std::string AutoUploadable::TempDir() const {
  if (!options_.temp_dir.empty()) return options_.temp_dir;
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

void AutoUploadable::Connect(std::shared_ptr<mqtt::Connection> connection, edge::Snapshot config) {
  {
    std::lock_guard lock(mu_);
    connected_ = true;
  }
  Update(std::move(connection), std::move(config));
  if (!client()) return;  // no Ditto client: logged, nothing runs until the next configuration
  status_events_.Start([this](const UploadStatus& s) { UpdateProperty("lastUpload", s.ToJson()); });
}

void AutoUploadable::OnUpdate() {
  auto id = ditto::ParseNamespacedId(edge()->DeviceID);
  std::lock_guard lock(mu_);
  thing_ = id ? std::optional(*id) : std::nullopt;
}

void AutoUploadable::OnSubscribed() { log_->Infof("ditto client subscribed"); }

void AutoUploadable::OnClose() { log_->Infof("ditto client unsubscribed"); }

void AutoUploadable::Disconnect() {
  {
    // Once per Connect: the edge link's own Disconnect is the one that waits for the uploads; the one
    // of the destructor after it has nothing left to do.
    std::lock_guard lock(mu_);
    if (!connected_) return;
    connected_ = false;
  }
  status_events_.Stop();
  const bool had_client = client() != nullptr;
  Close();
  if (had_client) log_->Infof("ditto client disconnected");
  stopExecutor();
  uploads_.Stop(cfg_.StopTimeout);
}

std::optional<ditto::Envelope> AutoUploadable::Modify(const std::string& path,
                                                      const nlohmann::ordered_json& value) const {
  std::optional<ditto::NamespacedId> thing;
  {
    std::lock_guard lock(mu_);
    thing = thing_;
  }
  if (!thing) return std::nullopt;
  ditto::Envelope env;
  env.WithTopic(ditto::TwinCommandTopic(*thing, ditto::kActionModify))
      .WithHeaders(ditto::Headers().SetResponseRequired(false))
      .WithPath(path)
      .WithValue(value);
  return env;
}

void AutoUploadable::OnConnect(ditto::Client&) {
  log_->Infof("ditto client connected");
  nlohmann::ordered_json state;
  {
    std::lock_guard lock(mu_);
    state = state_.ToJson();
  }
  nlohmann::ordered_json feature;
  feature["definition"] = {"zavo.upload:AutoUploadable:1.0.0"};
  feature["properties"]["type"] = cfg_.Type;
  feature["properties"]["context"] = cfg_.Context;
  feature["properties"]["info"]["supportedProviders"] = "generic,multipart";
  feature["properties"]["autoUpload"] = state;
  if (auto env = Modify(feature_path(), feature)) {
    if (Status s = Send(*env); !s) {
      log_->Errorf("failed to create '{}' feature: {}", cfg_.FeatureID, s.error().message());
    }
  } else {
    log_->Errorf("failed to create '{}' feature: device ID is not a namespaced ID", cfg_.FeatureID);
  }
  if (cfg_.Active) startExecutor();
}

void AutoUploadable::UpdateProperty(const std::string& name, const nlohmann::ordered_json& value) {
  auto env = Modify(fmt::format("{}/properties/{}", feature_path(), name), value);
  if (!env) {
    log_->Errorf("could not send Ditto message: device ID is not a namespaced ID");
    return;
  }
  if (Status s = Send(*env); !s) {
    log_->Errorf("could not send Ditto message: {}", s.error().message());
    return;
  }
  if (log_->Enabled(log::Level::kInfo)) {
    log_->Infof("feature property '{}' value updated: {}", name, JsonExcerpt(value).value_or("?"));
  }
}

void AutoUploadable::uploadStatusUpdated(const UploadStatus& status) {
  try {
    status_events_.Add(status);
  } catch (const std::exception& e) {
    log_->Warnf("cannot queue the upload status: {}", e.what());
  }
}

size_t AutoUploadable::Handle(ditto::Request& request) {
  const ditto::Envelope& env = request.envelope;
  const std::string& feature = feature_path();
  if (!env.path.starts_with(feature) ||
      (env.path.size() > feature.size() && env.path[feature.size()] != '/')) {
    return 0;
  }
  const std::string topic = env.topic ? env.topic->String() : "";
  const std::optional<std::string> logged = env.value ? LoggedValue(*env.value) : std::string("<nil>");
  const std::string value_text = logged.value_or("?");
  log_->Infof("message received: path:={}, topic={}, value={}", Excerpt(env.path), Excerpt(topic),
              value_text);
  const std::string ns = env.topic ? env.topic->ns : "", name = env.topic ? env.topic->name : "";
  log_->Infof("message received: msg.Topic.Namespace:={}, msg.Topic.EntityName={}", Excerpt(ns),
              Excerpt(name));
  if (!env.topic || ns + ":" + name != edge()->DeviceID) return 0;
  const bool has_value = env.value && !env.value->is_null();
  if (has_value) {
    if (!env.value->is_object()) {
      log_->Errorf("unexpected message type: {}", GoType(*env.value));
      return 0;
    }
    // The operations read the value itself, as from its text, which only NaN and infinities lack.
    if (!logged) {
      log_->Errorf("could not parse message value: {}",
                   ditto::EncodeJsonHead(*env.value, 0).error().message());
      return 0;
    }
  }
  const Payload payload(has_value ? &*request.envelope.value : nullptr);
  if (!env.path.starts_with(inbox_prefix())) {
    log_->Warnf("ignoring unsupported message '{}'", Excerpt(topic));
    return request.payload_bytes;
  }
  const std::string operation = env.path.substr(inbox_prefix().size());
  log_->Infof("message received: operation:={}", Excerpt(operation));
  const OpResult result = Run(operation, payload);
  int status = 204;
  if (!result) {
    log_->Errorf("error while executing operation {}: {}", Excerpt(operation),
                 Excerpt(result.error().message));
    status = result.error().status;
  }
  if (env.headers.ResponseRequired() != true) {
    log_->Debugf("response is not required for operation: {}", Excerpt(operation));
    return request.payload_bytes;
  }
  log_->Debugf("response is required for operation: {}", Excerpt(operation));
  std::string reply_path = env.path;
  if (const size_t inbox = reply_path.find("/inbox/"); inbox != std::string::npos) {
    reply_path.replace(inbox, 7, "/outbox/");
  }
  ditto::Envelope reply;
  reply.WithTopic(*env.topic)
      .WithHeaders(ditto::Headers()
                       .SetCorrelationId(env.headers.CorrelationId().value_or(""))
                       .SetContentType(ditto::kContentTypeJson))
      .WithPath(reply_path)
      .WithStatus(status);
  if (!result) reply.WithValue(result.error().ToJson());
  if (Status s = Reply(request.request_id, reply); !s) {
    log_->Errorf("could not send Ditto message: {}", s.error().message());
  }
  return request.payload_bytes;
}

void AutoUploadable::OnMessage(const ditto::Request& request) { OnMessageTaken(ditto::Request(request)); }

void AutoUploadable::OnMessageTaken(ditto::Request&& request) {
  // The copies a large request leaves behind (its decoded parameters, path lists, log texts) have been
  // freed, but the heap keeps their pages resident until a later burst needs them: give them back.
  if (Handle(request) < kTrimAfterBytes) return;
  request = {};  // what the request held goes before the heap is trimmed
  GiveFreeHeapBack();
}

OpResult AutoUploadable::Run(const std::string& operation, const Payload& payload) {
  if (operation == "start") return start(payload);
  if (operation == "cancel") return cancel(payload);
  if (operation == "trigger") return trigger(payload);
  if (operation == "activate") return activate(payload);
  if (operation == "deactivate") return deactivate();
  return customizer_.HandleOperation(operation, payload.text());
}

OpResult AutoUploadable::cancel(const Payload& payload) {
  bool ok = payload.value().is_object();
  std::string id, code, message;
  if (ok) {
    Fields f{payload.value()};
    id = f.Text("correlationId");
    code = f.Text("statusCode");
    message = f.Text("message");
    ok = f.ok;
  }
  if (!ok)
    return std::unexpected(
        Invalid(400, fmt::format("invalid 'cancel' operation parameters: {}", payload.text())));
  log_->Infof("cancel called: {{CorrelationID:{} StatusCode:{} Message:{}}}", Excerpt(id), Excerpt(code),
              Excerpt(message));
  auto upload = uploads_.Get(id);
  if (!upload) {
    log_->Errorf("upload with correlation ID '{}' not found", Excerpt(id));
    return std::unexpected(Invalid(404, fmt::format("upload with correlation ID '{}' not found", id)));
  }
  cancels_.Start([upload, code, message] { upload->cancel(code, message); });
  return {};
}

OpResult AutoUploadable::trigger(const Payload& payload) {
  auto p = DecodeInput(payload.value());
  if (!p)
    return std::unexpected(
        Invalid(400, fmt::format("invalid 'trigger' operation parameters: {}", payload.text())));
  log_->Infof("trigger called: {}", p->LogExcerpt());
  if (p->correlation_id.empty()) p->correlation_id = nextUID();
  if (!p->json_str.empty()) {
    auto q = Object(p->json_str);
    std::string req_id, dir;
    if (q) {
      Fields f{*q};
      req_id = f.Text("req_id");
      dir = f.Text("dir");
      if (!f.ok) q.reset();
    }
    if (!q)
      return std::unexpected(
          Invalid(400, fmt::format("invalid json_str in trigger parameters: {}", p->json_str)));
    log_->Infof("parsed directory query params: req_id={}, dir={}", Excerpt(req_id), Excerpt(dir));
    p->options["req_id"] = req_id;
    p->options["upload.files"] = dir + "/*";
  }
  if (Status s = customizer_.DoTrigger(p->correlation_id, p->options); !s)
    return std::unexpected(Failed(500, s.error().message()));
  return {};
}

OpResult AutoUploadable::activate(const Payload& payload) {
  bool ok = payload.value().is_object();
  std::optional<TimePoint> from, to;
  if (ok) {
    Fields f{payload.value()};
    from = f.Time("from");
    to = f.Time("to");
    ok = f.ok;
  }
  if (!ok)
    return std::unexpected(
        Invalid(400, fmt::format("invalid 'activate' operation parameters: {}", payload.text())));
  if (from && to && *to < *from) {
    return std::unexpected(Invalid(400, fmt::format("period end - {} -  is before period start - {}",
                                                    FormatTimeText(*to), FormatTimeText(*from))));
  }
  log_->Infof("activate called: {{From:{} To:{}}}", TimeOrNull(from), TimeOrNull(to));
  nlohmann::ordered_json state;
  {
    std::lock_guard lock(mu_);
    state_ = {true, from, to};
    state = state_.ToJson();
  }
  startExecutor();
  UpdateProperty("autoUpload", state);
  return {};
}

OpResult AutoUploadable::deactivate() {
  log_->Infof("deactivate called");
  nlohmann::ordered_json state;
  {
    std::lock_guard lock(mu_);
    state_ = {};
    state = state_.ToJson();
  }
  stopExecutor();
  UpdateProperty("autoUpload", state);
  return {};
}

void AutoUploadable::startExecutor() {
  std::shared_ptr<PeriodicExecutor> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(executor_);
    executor_ = std::make_shared<PeriodicExecutor>(state_.start_time, state_.end_time, cfg_.Period,
                                                   [this] { customizer_.OnTick(); });
  }
  if (old) old->Stop();  // outside the lock: a run in progress may need it
}

void AutoUploadable::stopExecutor() {
  std::shared_ptr<PeriodicExecutor> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(executor_);
  }
  if (old) old->Stop();
}

ErrorResponse AutoUploadable::StartFailed(const std::string& req_id, const std::string& code, int status,
                                          const std::string& message) {
  UploadStatus s;
  s.correlation_id = req_id;
  s.state = kStateFailed;
  s.start_time = s.end_time = std::chrono::system_clock::now();
  s.status_code = code;
  s.message = message;
  status_events_.Add(std::move(s));
  return Failed(status, message);
}

OpResult AutoUploadable::start(const Payload& payload) {
  auto request = DecodeStart(payload, *log_);
  if (!request) return std::unexpected(request.error());
  if (!*request) return {};  // nothing asked
  const StartRequest& r = **request;
  if (OpResult allowed = CheckStartPaths(r.req_id, r.paths); !allowed) return allowed;
  auto source = r.archive ? PackArchive(r.req_id, r.paths) : CheckSingleFile(r.req_id, r.named.front());
  if (!source) return std::unexpected(source.error());
  return BeginUpload(r.req_id, *source);
}

OpResult AutoUploadable::CheckStartPaths(const std::string& req_id, std::span<const std::string_view> paths) {
  std::string path;  // one text for all of them
  for (const std::string_view x : paths) {
    if (x.empty()) continue;
    path = x;
    if (Status s = customizer_.CheckPathPermitted(path); !s) {
      return std::unexpected(StartFailed(req_id, "ACCESS_DENIED", 403, s.error().message()));
    }
  }
  return {};
}

std::expected<AutoUploadable::UploadSource, ErrorResponse> AutoUploadable::PackArchive(
    const std::string& req_id, std::span<const std::string_view> paths) {
  auto total = TotalInputSize(paths);
  if (!total) {
    return std::unexpected(
        StartFailed(req_id, "ARCHIVE_CREATE_FAILED", 500,
                    fmt::format("failed to estimate input size: {}", total.error().message())));
  }
  const std::string temp = TempDir();
  if (auto free = FreeSpaceBytes(temp); free && *free < *total + kTempReserve) {
    return std::unexpected(
        StartFailed(req_id, "NO_TEMP_SPACE", 507,
                    fmt::format("insufficient temporary space: need ~{} bytes (+10MB), available {} bytes",
                                *total, *free)));
  }
  // A link inside a named directory may lead only where a start could name a path itself.
  auto archive = CreateTarGz(paths, temp, *log_, [this](const std::string& real) {
    return customizer_.CheckPathPermitted(real).has_value();
  });
  if (!archive) {
    return std::unexpected(
        StartFailed(req_id, "ARCHIVE_CREATE_FAILED", 500,
                    fmt::format("failed to create archive: {}", archive.error().message())));
  }
  Env& env = *options_.env;
  // An archive that cannot be sent is removed at once; a failed removal changes nothing of the answer.
  auto st = env.Stat(*archive);
  if (!st) {
    (void)env.Unlink(*archive);
    return std::unexpected(StartFailed(req_id, "ARCHIVE_CREATE_FAILED", 500,
                                       fmt::format("failed to stat archive: {}", st.error().message())));
  }
  if (const auto size = static_cast<int64_t>(st->size); size > cfg_.MaxArchiveSizeMB * kMiB) {
    (void)env.Unlink(*archive);
    return std::unexpected(
        StartFailed(req_id, "ARCHIVE_TOO_LARGE", 413,
                    fmt::format("archive size exceeds {}MiB: {} bytes", cfg_.MaxArchiveSizeMB, size)));
  }
  log_->Infof("created temporary archive for 'files' field upload: {} ({} file(s))", *archive, paths.size());
  return UploadSource{*archive, true};
}

std::expected<AutoUploadable::UploadSource, ErrorResponse> AutoUploadable::CheckSingleFile(
    const std::string& req_id, const std::string& file) {
  auto st = options_.env->Stat(file);
  if (!st) {
    return std::unexpected(
        StartFailed(req_id, "ARCHIVE_CREATE_FAILED", 500,
                    fmt::format("failed to stat file {}: {}", file, st.error().message())));
  }
  if (!st->is_regular) {
    return std::unexpected(StartFailed(req_id, "ARCHIVE_CREATE_FAILED", 500,
                                       fmt::format("file {} is not a regular file", file)));
  }
  if (const auto size = static_cast<int64_t>(st->size); size > cfg_.MaxArchiveSizeMB * kMiB) {
    return std::unexpected(
        StartFailed(req_id, "ARCHIVE_TOO_LARGE", 413,
                    fmt::format("file size exceeds {}MiB: {} bytes", cfg_.MaxArchiveSizeMB, size)));
  }
  log_->Infof("uploading file from 'file' field directly without compression: {}", Excerpt(file));
  return UploadSource{file, false};
}

OpResult AutoUploadable::BeginUpload(const std::string& req_id, const UploadSource& source) {
  UploadFlags flags;
  flags.temporary = source.temporary;
  // The operator's server certificate is trusted for every upload, a start's included.
  flags.server_cert = cfg_.ServerCert;
  const auto ids = uploads_.AddMulti(req_id, {source.path}, flags, this);
  if (ids.empty()) return std::unexpected(Failed(500, "failed to create upload"));
  std::string url = customizer_.GetUploadUrl();
  if (url.empty()) url = options_.default_upload_url;
  const Options options{{"storage.provider", "multipart"}, {"multipart.url", url}, {"req_id", req_id}};
  auto upload = uploads_.Get(ids[0]);
  if (!upload)
    return std::unexpected(Invalid(404, fmt::format("upload with correlation ID '{}' not found", ids[0])));
  if (Status s = upload->start(options); !s) {
    log_->Errorf("failed to start upload {}: {}", Excerpt(ids[0]), Excerpt(s.error().message()));
    uploads_.Remove(req_id);  // an upload that cannot start leaves nothing behind (its archive neither)
    return std::unexpected(Failed(500, s.error().message()));
  }
  return {};
}

}  // namespace zavo::upload
