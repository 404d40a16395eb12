#include "connector/routing/message/handlers/command/command_handler.h"

#include <fmt/format.h>

#include <atomic>

#include "api/proto/mqtt/message.pb.h"
#include "platform/base/json_kind.h"
#include "platform/base/text.h"
#include "platform/ditto/envelope.h"
#include "platform/ditto/topic.h"
#include "platform/mqtt/connection.h"
#include "platform/settings/settings.h"

namespace zavo::connector::message {
namespace {

using nlohmann::json;

// The group router whose handler runs on this thread, if any: a DELETE_GROUP arriving on a group's own
// topic must not make that router wait for the very record it is handling.
thread_local const GroupRouter* tlHandlingRouter = nullptr;

void DeclareGroupData(settings::Binding& b, groupData& g) {
  b.Text("group_id", &g.group_id)
      .Text("group_name", &g.group_name)
      .Text("group_permission", &g.group_permission)
      .Text("create_time", &g.create_time);
}

Status DecodeGroupObject(const json& v, groupData& out) {
  if (v.is_null()) return kOk;
  if (!v.is_object()) return Fail("json: cannot unmarshal " + JsonKindName(v) + " into a group");
  settings::Binding b;
  DeclareGroupData(b, out);
  return settings::DecodeValue(v, b);
}

// The body of ADD_GROUP and DELETE_GROUP.
struct groupBody {
  std::string devsn;
  groupData group;
};
Result<groupBody> DecodeGroup(std::string_view text) {
  groupBody body;
  auto st = settings::DecodeRecord(text, &body, [](settings::Binding& b, groupBody& r) {
    b.Text("devsn", &r.devsn).Custom("group", "groupData", [&r](const json& v) {
      return DecodeGroupObject(v, r.group);
    });
  });
  if (!st) return Fail(st.error());
  return body;
}

// The body of GROUP_LIST.
struct groupList {
  std::string devsn;
  std::vector<groupData> groups;
};
Result<groupList> DecodeGroupList(std::string_view text) {
  groupList body;
  auto st = settings::DecodeRecord(text, &body, [](settings::Binding& b, groupList& r) {
    b.Text("devsn", &r.devsn).Custom("groups", "[]groupData", [&r](const json& v) -> Status {
      r.groups.clear();
      if (v.is_null()) return kOk;
      if (!v.is_array()) return Fail("json: cannot unmarshal " + JsonKindName(v) + " into a group list");
      for (const auto& e : v) {
        groupData g;
        if (auto s = DecodeGroupObject(e, g); !s) return s;
        r.groups.push_back(std::move(g));
      }
      return kOk;
    });
  });
  if (!st) return Fail(st.error());
  return body;
}

Result<tokenInfo> DecodeToken(std::string_view text) {
  tokenInfo t;
  auto st = settings::DecodeRecord(text, &t, [](settings::Binding& b, tokenInfo& r) {
    b.Text("msg_type", &r.Type).Text("security_token", &r.Token).Text("enterprise", &r.Enterprise);
  });
  if (!st) return Fail(st.error());
  return t;
}

constexpr std::string_view kGroupTopicPrefix = "group/";

// A group ID becomes a level of the subscribed topic "group/<ID>" (and the route's topic text is split
// at commas and trimmed), so an ID that would change what is subscribed, or make a topic MQTT cannot
// encode (the hub would drop the link and every group with it), is refused.
bool IsUsableGroupId(std::string_view id) {
  return IsTopicLevelSafe(id) && id.find(',') == std::string_view::npos && TrimSpace(id) == id &&
         id.size() <= mqtt::kMaxTopicLength - kGroupTopicPrefix.size();
}

}  // namespace

thingsCommandHandler::thingsCommandHandler(std::shared_ptr<const MessageMapperConfig> mapperConfig,
                                           std::shared_ptr<TokenStore> tokens,
                                           GroupRouterFactory groupRouters)
    : mapperConfig_(std::move(mapperConfig)),
      tokens_(tokens ? std::move(tokens) : TokenStore::Process()),
      groupRouters_(std::move(groupRouters)),
      logger_(std::make_shared<log::NullLogger>()) {}

thingsCommandHandler::~thingsCommandHandler() { Close(); }

Status thingsCommandHandler::Init(const CloudSettings& settings) {
  hubSettingInfo_ = settings.hub;
  return kOk;
}

void thingsCommandHandler::SetInfo(std::shared_ptr<mqtt::Connection> local,
                                   std::shared_ptr<mqtt::Connection> cloud,
                                   std::shared_ptr<log::Logger> logger) {
  localClient_ = std::move(local);
  cloudClient_ = std::move(cloud);
  if (logger) logger_ = std::move(logger);
  if (!groupRouters_) groupRouters_ = MqttGroupRouterFactory(localClient_, cloudClient_, logger_);
}

std::vector<groupData> thingsCommandHandler::Groups() const {
  std::lock_guard lock(groupsMu_);
  std::vector<groupData> out;
  for (const auto& [id, g] : groups_) {
    out.push_back(g);
    out.back().router.reset();
  }
  return out;
}

Result<std::vector<RouterMessage>> thingsCommandHandler::HandleMessage(const RouterMessage& message) {
  return Handle(message, nullptr);
}

Result<std::vector<RouterMessage>> thingsCommandHandler::HandleTaking(RouterMessage& message) {
  return Handle(message, &message.Payload);
}

Result<std::vector<RouterMessage>> thingsCommandHandler::Handle(const RouterMessage& message,
                                                                std::string* release) {
  auto record = DecodeCloudRecord(message.Payload);
  if (!record) return Fail(record.error());
  if (executeCommand(*record)) return std::vector<RouterMessage>{};
  if (auto request = isToken(*record)) return OneMessage(std::move(*request));

  const CloudMessage& cm = record->message;
  if (!mapperConfig_) return Fail("no message mapping configurations");
  auto mapping = mapperConfig_->GetCommandMessageMapping(cm.CommandType, cm.EventType);
  if (!mapping) return Fail(mapping.error());
  const CommandMappingProperties props = (*mapping)->dittoMapping.value_or(CommandMappingProperties{});

  auto topic = ditto::ParseTopic(fmt::format("{}/{}/things/live/messages/{}", hubSettingInfo_.tenantId,
                                             hubSettingInfo_.clientId, props.action));
  if (!topic) return Fail(topic.error());
  auto localTopic = CreateMessageTopic(props, hubSettingInfo_.clientId, cm.CorrelationID);
  if (!localTopic) return Fail(localTopic.error());
  // The record is decoded and only the encoding is left, which fails for no value a record decodes to
  // (none holds a floating-point field): its bytes need not be held while the envelope is written.
  if (release != nullptr) std::string().swap(*release);

  ditto::Headers headers;
  headers.SetContentType(ditto::kContentTypeJson).SetCorrelationId(cm.CorrelationID);
  ditto::Envelope envelope;
  envelope.WithTopic(std::move(*topic)).WithHeaders(std::move(headers)).WithPath(props.path);
  if (record->payload) {
    envelope.WithValue(TakePayloadJson(*record->payload));
    record->payload.reset();  // its texts are in the value now: not held twice while encoding
  }
  auto bytes = envelope.Encode();
  if (!bytes) return WrapErr(bytes, "cannot serialize C2D message");

  RouterMessage out = NewMessage(std::move(*bytes));
  out.Topic = std::move(*localTopic);
  return OneMessage(std::move(out));
}

bool thingsCommandHandler::executeCommand(const DecodedRecord& record) {
  const int event = record.payload ? record.event : 0;
  if (event != ::proto::ADD_GROUP && event != ::proto::DELETE_GROUP && event != ::proto::GROUP_LIST)
    return false;
  const std::string text = PayloadText(record.payload.get());
  if (event == ::proto::ADD_GROUP) {
    auto body = DecodeGroup(text);
    if (!body) return true;  // consumed silently
    std::lock_guard lock(groupsMu_);
    addGroup(body->group);
    return true;
  }
  if (event == ::proto::GROUP_LIST) {
    auto body = DecodeGroupList(text);
    if (!body) return true;
    std::lock_guard lock(groupsMu_);
    for (const auto& g : body->groups) addGroup(g);
    return true;
  }
  auto body = DecodeGroup(text);
  if (!body) return true;
  std::shared_ptr<GroupRouter> router;
  {
    std::lock_guard lock(groupsMu_);
    auto it = groups_.find(body->group.group_id);
    if (it == groups_.end()) return true;
    router = std::move(it->second.router);
    groups_.erase(it);
  }
  StopRouter(std::move(router));  // never under the table's lock
  return true;
}

void thingsCommandHandler::addGroup(const groupData& group) {
  if (auto it = groups_.find(group.group_id); it != groups_.end()) {
    it->second.group_name = group.group_name;
    it->second.group_permission = group.group_permission;
    it->second.create_time = group.create_time;
    return;
  }
  if (!IsUsableGroupId(group.group_id)) {
    logger_->Log(log::Level::kError, "Refusing terminal group whose ID cannot be a topic level",
                 {{"group_id", Quote(Excerpt(group.group_id))}});
    return;
  }
  if (!groupRouters_) return;
  // The router is known only once made; its handler learns it through this slot, filled below while the
  // table's lock is still held, so before any DELETE_GROUP can find the entry.
  auto slot = std::make_shared<std::atomic<const GroupRouter*>>(nullptr);
  GroupRoute route;
  route.handlerName = "commandHandlerGroup" + group.group_id;
  route.topic = std::string(kGroupTopicPrefix) + group.group_id;
  route.handler = [this, slot](const RouterMessage& m) {
    const GroupRouter* outer = tlHandlingRouter;
    tlHandlingRouter = slot->load();
    auto result = HandleMessage(m);
    tlHandlingRouter = outer;
    return result;
  };
  auto router = groupRouters_(std::move(route));
  if (!router) return;  // nothing recorded, nothing reported
  groupData entry = group;
  entry.router = std::shared_ptr<GroupRouter>(std::move(*router));
  slot->store(entry.router.get());
  groups_.emplace(entry.group_id, std::move(entry));
}

void thingsCommandHandler::StopRouter(std::shared_ptr<GroupRouter> router) {
  if (!router) return;
  router->Stop();
  if (router.get() == tlHandlingRouter) {
    // Its own handler is still running on this thread: release the router only once it has returned.
    std::lock_guard lock(groupsMu_);
    retired_.push_back(std::move(router));
  }
}

std::optional<RouterMessage> thingsCommandHandler::isToken(const DecodedRecord& record) {
  const int event = record.payload ? record.event : 0;
  if (event != ::proto::TERMINAL_TOKEN) return std::nullopt;
  auto token = DecodeToken(PayloadText(record.payload.get()));
  if (!token || token->Token.empty()) return std::nullopt;
  tokens_->Set(*token);
  RouterMessage request = NewMessage("");
  request.Topic = "edge/thing/request";
  return request;
}

void thingsCommandHandler::Close() {
  std::map<std::string, groupData> groups;
  std::vector<std::shared_ptr<GroupRouter>> retired;
  {
    std::lock_guard lock(groupsMu_);
    groups.swap(groups_);
    retired.swap(retired_);
  }
  for (auto& [id, g] : groups) StopRouter(std::move(g.router));
  retired.clear();
}

}  // namespace zavo::connector::message
