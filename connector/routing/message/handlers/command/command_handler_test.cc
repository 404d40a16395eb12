/*
 * Runs thingsCommandHandler from serialized cloud records to the messages it returns, without a
 * broker. A fixture builds a new handler for each test over a small mapping, a token store and
 * logger of its own, and a router factory that records what it was asked to run. Tests build
 * protobuf records, pass them in, and compare topic, payload or error text as well as what is left
 * in the group table, the router records and the token store. Group routers never receive anything
 * by themselves: a test plays that part by calling the handler stored in the recorded route.
 */
#include "connector/routing/message/handlers/command/command_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/proto/mqtt/message.pb.h"
#include "testing/matchers.h"

namespace zavo::connector::message {
namespace {

using nlohmann::json;

// The entry under the empty event name serves records whose payload does not decode; it is no
// fallback for a named event, so MODULE_CONTAINER still fails as unmapped. TERMINAL_TOKEN is
// mapped although accepted tokens never reach the lookup: a token that is not accepted then shows
// up as an ordinary envelope. MODULE_ENV has an empty action and MODULE_CONFIGFILE no
// dittoMapping, and both end in an invalid Ditto topic.
constexpr const char* kMapper = R"({"messageMappings": {"command": {
  "DOWNLOAD": {
    "MODULE_OS": {"dittoMapping": {"action": "install", "path": "/features/SoftwareUpdatable"}},
    "TERMINAL_DIAGNOSTICS": {"dittoMapping": {"thing": "T", "action": "diagnosis", "path": "/features/transaction"}},
    "": {"dittoMapping": {"action": "broken", "path": "/p"}},
    "MODULE_ENV": {"dittoMapping": {"action": "", "path": "/p"}},
    "MODULE_CONFIGFILE": {"protoFile": "x.proto"},
    "TERMINAL_TOKEN": {"dittoMapping": {"action": "token", "path": "/t"}}
  },
  "SECURITY": {"TERMINAL_TOKEN": {"dittoMapping": {"action": "token", "path": "/t"}}},
  "RESPONSE": {"RECONNECT": {"dittoMapping": {"action": "response", "path": "/r"}}}
}}})";

// Group routers that only record what they were asked to run.
struct FakeRouters {
  // What is left of one router after the handler has destroyed it. The counter and the flag are
  // shared with the router, so they stay readable then, and they do not move when the vector of
  // these records grows.
  struct Made {
    GroupRoute route;
    std::shared_ptr<int> stops = std::make_shared<int>(0);
    std::shared_ptr<bool> destroyed = std::make_shared<bool>(false);
  };
  class Router final : public GroupRouter {
   public:
    Router(std::shared_ptr<int> stops, std::shared_ptr<bool> destroyed)
        : stops_(stops), destroyed_(destroyed) {}
    // Tells release apart from Stop: a router deleted by its own handler is stopped at once but
    // must live until Close.
    ~Router() override { *destroyed_ = true; }
    // Counts instead of setting a flag, so that a second Stop on the same router would fail the
    // tests that expect exactly one.
    void Stop() override { ++*stops_; }

   private:
    std::shared_ptr<int> stops_;
    std::shared_ptr<bool> destroyed_;
  };

  // In order of creation and never shortened: a deleted group keeps its index, and adding it again
  // appends a new entry.
  std::vector<Made> made;
  bool fail = false;

  // The factory holds a pointer to this object, which must therefore outlive every handler that
  // was given it.
  GroupRouterFactory Factory() {
    return [this](GroupRoute route) -> Result<std::unique_ptr<GroupRouter>> {
      if (fail) return Fail("cannot create router");
      Made m;
      m.route = std::move(route);
      // The router copies both shared pointers here, before the record that owns them is moved
      // into the vector.
      auto router = std::make_unique<Router>(m.stops, m.destroyed);
      made.push_back(std::move(m));
      return std::unique_ptr<GroupRouter>(std::move(router));
    };
  }
};

// Hub settings are tenant "zavo" and client "S", hence the "zavo/S/" at the start of the expected
// Ditto topics.
class CommandHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = ParseMessageMapperConfig(kMapper);
    ASSERT_THAT(config, IsOk());
    handler_ = std::make_unique<thingsCommandHandler>(
        std::make_shared<const MessageMapperConfig>(std::move(*config)), tokens_, routers_.Factory());
    CloudSettings settings;
    settings.hub.tenantId = "zavo";
    settings.hub.clientId = "S";
    // Null links are enough because a router factory was given to the constructor; without one,
    // SetInfo would build the MQTT factory from these links. The logger matters: refused group IDs
    // are reported only there.
    handler_->SetInfo(nullptr, nullptr, logger_);
    ASSERT_THAT(handler_->Init(settings), IsOk());
  }

  // Serializes a whole cloud record. A null payload leaves the data field unset, and the type is a
  // plain int so that a number outside the enum, such as 9, can be sent too.
  static RouterMessage Record(int type, const google::protobuf::Message* payload,
                              const std::string& msgId = "C") {
    ::proto::MessageInfo info;
    info.set_type(static_cast<::proto::MessageType>(type));
    if (payload) info.mutable_data()->PackFrom(*payload);
    info.set_msg_id(msgId);
    RouterMessage m;
    // Differs from the 36-character IDs expected on the results, which shows that a result gets an
    // ID of its own instead of the record's.
    m.ID = "1";
    m.Payload = info.SerializeAsString();
    return m;
  }
  // Type and event are chosen separately, since the handler accepts group and token events on a
  // SECURITY record as well as on a DOWNLOAD one.
  static RouterMessage Download(int event, const std::string& text, int type = ::proto::DOWNLOAD,
                                const std::string& msgId = "C") {
    ::proto::Download d;
    d.set_event_type(static_cast<::proto::EventType>(event));
    d.set_json_str(text);
    return Record(type, &d, msgId);
  }
  static std::string Group(const std::string& id, const std::string& name = "n") {
    return json{
        {"devsn", "S"},
        {"group", {{"group_id", id}, {"group_name", name}, {"group_permission", "p"}, {"create_time", "t"}}}}
        .dump();
  }
  // In ID order, not in order of arrival, because the table is a sorted map.
  std::vector<std::string> GroupIds() const {
    std::vector<std::string> ids;
    for (const auto& g : handler_->Groups()) ids.push_back(g.group_id);
    return ids;
  }

  // A store of its own keeps a token set in one test out of the process-wide store and so out of
  // the other tests.
  std::shared_ptr<TokenStore> tokens_ = std::make_shared<TokenStore>();
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
  FakeRouters routers_;
  // Declared last so that it is destroyed first: its destructor closes the remaining routers while
  // the members above still exist.
  std::unique_ptr<thingsCommandHandler> handler_;
};

TEST_F(CommandHandlerTest, MappedRecordsBecomeEnvelopes) {
  ::proto::Response resp;
  resp.set_status(::proto::SUCCESS);
  resp.set_message("done");
  ::proto::MessageInfo garbage;
  garbage.set_type(::proto::DOWNLOAD);
  garbage.set_msg_id("G");
  // Written straight into the Any instead of packed, so the outer record parses and keeps its type
  // and message ID while the inner payload does not decode.
  garbage.mutable_data()->set_value("\x0a\xff", 2);
  RouterMessage undecodable;
  undecodable.Payload = garbage.SerializeAsString();

  struct Case {
    std::string name;
    RouterMessage in;
    std::string topic, envelope;
  };
  // The envelope texts are compared byte for byte, so they also fix the field order, the escaping
  // of <, > and & inside JSON strings, and the omission of an empty json_str. An empty message ID
  // still takes up its topic level, giving "req//install". A mapping with a "thing" fills the
  // third level of the local topic, which is empty otherwise.
  const Case cases[] = {
      {"download", Download(::proto::MODULE_OS, R"({"pkg":"<a&b>"})"), "command///req/C/install",
       R"({"topic":"zavo/S/things/live/messages/install","headers":{"content-type":"application/json",)"
       R"("correlation-id":"C"},"path":"/features/SoftwareUpdatable","value":{"event_type":202,)"
       R"("json_str":"{\"pkg\":\"\u003ca\u0026b\u003e\"}"}})"},
      {"thing form", Download(::proto::TERMINAL_DIAGNOSTICS, "{}"), "command//zavo:S:T/req/C/diagnosis",
       R"({"topic":"zavo/S/things/live/messages/diagnosis","headers":{"content-type":"application/json",)"
       R"("correlation-id":"C"},"path":"/features/transaction","value":{"event_type":303,"json_str":"{}"}})"},
      {"response", Record(::proto::RESPONSE, &resp), "command///req/C/response",
       R"({"topic":"zavo/S/things/live/messages/response","headers":{"content-type":"application/json",)"
       R"("correlation-id":"C"},"path":"/r","value":{"status":2,"message":"done"}})"},
      {"empty message ID", Download(::proto::MODULE_OS, "", ::proto::DOWNLOAD, ""), "command///req//install",
       R"({"topic":"zavo/S/things/live/messages/install","headers":{"content-type":"application/json",)"
       R"("correlation-id":""},"path":"/features/SoftwareUpdatable","value":{"event_type":202}})"},
      {"tricky text",
       Download(::proto::MODULE_OS, "a\x01\"\\/<>&\xE2\x80\xA8\x7f\t\n \xC3\xA9\xF0\x9F\x98\x80"),
       "command///req/C/install",
       R"({"topic":"zavo/S/things/live/messages/install","headers":{"content-type":"application/json",)"
       R"("correlation-id":"C"},"path":"/features/SoftwareUpdatable","value":{"event_type":202,)"
       "\"json_str\":\"a\\u0001\\\"\\\\/\\u003c\\u003e\\u0026\\u2028\x7f\\t\\n \xC3\xA9\xF0\x9F\x98\x80\"}}"},
      // A payload text that is no UTF-8 does not decode (the schema's texts are UTF-8), so the record is
      // looked up without an event.
      {"text that is no UTF-8", Download(::proto::MODULE_OS, "ok\xff"), "command///req/C/broken",
       R"({"topic":"zavo/S/things/live/messages/broken","headers":{"content-type":"application/json",)"
       R"("correlation-id":"C"},"path":"/p"})"},
      {"payload that does not decode", undecodable, "command///req/G/broken",
       R"({"topic":"zavo/S/things/live/messages/broken","headers":{"content-type":"application/json",)"
       R"("correlation-id":"G"},"path":"/p"})"},
  };
  for (const auto& c : cases) {
    // Handed over (HandleTaking, which releases the record early) or not: the same envelope.
    for (bool taking : {false, true}) {
      // A fresh copy for each pass, because HandleTaking empties the payload it is given and the
      // second pass needs the full record.
      RouterMessage in = c.in;
      auto out = taking ? handler_->HandleTaking(in) : handler_->HandleMessage(in);
      ASSERT_THAT(out, IsOk()) << c.name << " taking=" << taking;
      ASSERT_EQ(out->size(), 1u) << c.name;
      const RouterMessage& m = out->front();
      EXPECT_EQ(m.Topic, c.topic) << c.name;
      EXPECT_EQ(m.Payload, c.envelope) << c.name << " taking=" << taking;
      // The length of a UUID in text form; the value differs on each run, so only its size can be
      // compared.
      EXPECT_EQ(m.ID.size(), 36u) << c.name;
      EXPECT_TRUE(m.Metadata.empty()) << c.name;
    }
  }
}

TEST_F(CommandHandlerTest, RecordsThatAreNotPassedOn) {
  struct Case {
    std::string name;
    RouterMessage in;
    std::string error;  // whole text, or a piece of it when it starts with "~"
  };
  RouterMessage junk;
  junk.Payload = "\xff\xff";
  // Each row stops at a different point: decoding the record, finding the mapping, parsing the
  // Ditto topic, or building the local topic from the message ID. All of these come before the
  // point where HandleTaking gives up the record's bytes.
  const Case cases[] = {
      {"not a record", junk, "cannot deserialize cloud message: invalid wire-format data"},
      {"terminal group", Record(::proto::TERMINAL_GROUP, nullptr),
       "no payload message for message type 8 ('TERMINAL_GROUP')"},
      {"type outside", Record(9, nullptr), "no payload message for message type 9 ('')"},
      {"unmapped event", Download(::proto::MODULE_CONTAINER, ""),
       "no supported command message mapping configuration for message type 'DOWNLOAD' and message subtype "
       "'MODULE_CONTAINER'"},
      {"unmapped type", Download(::proto::MODULE_OS, "", ::proto::UPLOAD),
       "no supported command message mapping configuration for message type 'UPLOAD'"},
      {"empty action", Download(::proto::MODULE_ENV, ""),
       "~invalid Ditto topic \"zavo/S/things/live/messages/\""},
      {"no dittoMapping", Download(::proto::MODULE_CONFIGFILE, ""), "~invalid Ditto topic"},
      {"wildcard message ID", Download(::proto::MODULE_OS, "", ::proto::DOWNLOAD, "a/#"),
       R"(invalid correlation ID "a/#": it must not hold '/', '+', '#' or NUL)"},
      {"plus message ID", Download(::proto::MODULE_OS, "", ::proto::DOWNLOAD, "+"),
       R"(invalid correlation ID "+": it must not hold '/', '+', '#' or NUL)"},
  };
  for (const auto& c : cases) {
    // A record that is not passed on stays whole also when handed over: the bus still names it.
    RouterMessage taken = c.in;
    auto refused = handler_->HandleTaking(taken);
    EXPECT_FALSE(refused.has_value()) << c.name;
    EXPECT_TRUE(taken.Payload == c.in.Payload) << c.name;
    auto out = handler_->HandleMessage(c.in);
    if (c.error.starts_with("~"))
      EXPECT_THAT(out, HasErrorContaining(c.error.substr(1))) << c.name;
    else
      EXPECT_THAT(out, HasError(c.error)) << c.name;
  }
  // A refused record must have no side effects either: no router was made and no token stored.
  EXPECT_TRUE(routers_.made.empty());
  EXPECT_FALSE(tokens_->Available());
}

TEST_F(CommandHandlerTest, NoConfigurationLeavesEveryRecordUnmapped) {
  // The configuration is empty but not null, so this error comes from the lookup and not from the
  // handler's own null check. SetInfo and Init can be left out because the lookup fails before the
  // hub settings are read.
  thingsCommandHandler bare(std::make_shared<const MessageMapperConfig>(), tokens_, routers_.Factory());
  EXPECT_THAT(bare.HandleMessage(Download(::proto::MODULE_OS, "")),
              HasError("no message mapping configurations"));
  EXPECT_EQ(bare.Name(), "command_things_handler");
}

TEST_F(CommandHandlerTest, GroupTable) {
  // For records that the connector consumes itself: success with no message. A record that fell
  // through to the mapping would give an error or an envelope and fail here.
  auto handle = [&](const RouterMessage& m) {
    auto out = handler_->HandleMessage(m);
    ASSERT_THAT(out, IsOk());
    EXPECT_TRUE(out->empty());
  };
  handle(Download(::proto::ADD_GROUP, Group("g1", "first")));
  ASSERT_EQ(routers_.made.size(), 1u);
  EXPECT_EQ(routers_.made[0].route.topic, "group/g1");
  EXPECT_EQ(routers_.made[0].route.handlerName, "commandHandlerGroupg1");

  // The same ID again only updates the entry; its router stays.
  handle(Download(::proto::ADD_GROUP, Group("g1", "renamed"), ::proto::SECURITY));
  ASSERT_EQ(routers_.made.size(), 1u);
  ASSERT_EQ(handler_->Groups().size(), 1u);
  EXPECT_EQ(handler_->Groups()[0].group_name, "renamed");

  // A list updates known groups, adds new ones and keeps the ones it does not name.
  handle(Download(::proto::ADD_GROUP, Group("g0")));
  // The entry for g2 carries only an ID, which is enough to start a router; the fields it leaves
  // out stay empty.
  handle(Download(::proto::GROUP_LIST,
                  R"({"devsn":"S","groups":[{"group_id":"g1","group_name":"listed"},{"group_id":"g2"}]})"));
  EXPECT_EQ(GroupIds(), (std::vector<std::string>{"g0", "g1", "g2"}));
  // Made in the order g1, g0, g2: the list added one router for g2 and none for g1.
  EXPECT_EQ(routers_.made.size(), 3u);
  handle(Download(::proto::GROUP_LIST, R"({"groups":[]})"));
  EXPECT_EQ(GroupIds().size(), 3u);

  // Bodies that do not decode, and group events outside a Download, change nothing.
  ::proto::Notification note;
  // NOTIFICATION has no mapping, so the empty success expected here means the event alone got the
  // record consumed. Its text then fails to decode as a group, and nothing is added.
  note.set_event_type(::proto::ADD_GROUP);
  handle(Record(::proto::NOTIFICATION, &note));
  handle(Download(::proto::ADD_GROUP, "not json"));
  handle(Download(::proto::ADD_GROUP, R"({"group":{"group_id":5}})"));
  handle(Download(::proto::GROUP_LIST, R"({"groups":{"group_id":"g9"}})"));
  handle(Download(::proto::DELETE_GROUP, R"({"group":[]})"));
  // Deleting an ID that is not in the table is consumed like any other group event, without an
  // error.
  handle(Download(::proto::DELETE_GROUP, Group("unknown")));
  EXPECT_EQ(GroupIds().size(), 3u);
  EXPECT_EQ(routers_.made.size(), 3u);

  // DELETE_GROUP from the main subscription stops and releases the router at once.
  handle(Download(::proto::DELETE_GROUP, Group("g1")));
  EXPECT_EQ(GroupIds(), (std::vector<std::string>{"g0", "g2"}));
  EXPECT_EQ(*routers_.made[0].stops, 1);
  // No group handler is running on this thread, so the handler drops its last reference as soon as
  // Stop returns.
  EXPECT_TRUE(*routers_.made[0].destroyed);

  // Deleted, then added again: a new router.
  handle(Download(::proto::ADD_GROUP, Group("g1")));
  EXPECT_EQ(routers_.made.size(), 4u);
  EXPECT_EQ(routers_.made[3].route.topic, "group/g1");

  handler_->Close();
  EXPECT_TRUE(handler_->Groups().empty());
  for (const auto& m : routers_.made) {
    // This includes the first g1 router, stopped earlier by DELETE_GROUP: it had left the table,
    // so Close did not stop it again.
    EXPECT_EQ(*m.stops, 1) << m.route.topic;
    EXPECT_TRUE(*m.destroyed) << m.route.topic;
  }
}

TEST_F(CommandHandlerTest, GroupIdsThatWouldChangeTheSubscriptionAreRefused) {
  for (const std::string& id :
       std::vector<std::string>{"a/b", "+", "#", "g/#", "a,b", " g", "g ", std::string("a\0b", 3),
                                std::string(65535 - 5, 'g')}) {  // "group/" and the ID: one byte too long
    // A refused ID still counts as a consumed record, so the refusal can be seen only in the log.
    // The size limit applies to the whole topic: "group/" takes 6 bytes, so 65530 more make 65536,
    // one above the limit, while the 65529 used further down make exactly 65535.
    auto out = handler_->HandleMessage(Download(::proto::ADD_GROUP, Group(id)));
    ASSERT_THAT(out, IsOk());
    EXPECT_TRUE(out->empty());
  }
  EXPECT_TRUE(routers_.made.empty());
  EXPECT_TRUE(handler_->Groups().empty());
  EXPECT_TRUE(logger_->Contains("Refusing terminal group"));

  // The empty ID is a topic level like any other.
  ASSERT_THAT(handler_->HandleMessage(Download(::proto::ADD_GROUP, Group(""))), IsOk());
  ASSERT_EQ(routers_.made.size(), 1u);
  EXPECT_EQ(routers_.made[0].route.topic, "group/");
  EXPECT_EQ(routers_.made[0].route.handlerName, "commandHandlerGroup");
  // The longest ID whose topic MQTT can still encode.
  ASSERT_THAT(handler_->HandleMessage(Download(::proto::ADD_GROUP, Group(std::string(65535 - 6, 'g')))),
              IsOk());
  ASSERT_EQ(routers_.made.size(), 2u);
  EXPECT_EQ(routers_.made[1].route.topic.size(), 65535u);
}

TEST_F(CommandHandlerTest, RouterThatCannotBeCreatedLeavesTheGroupUnrecorded) {
  routers_.fail = true;
  ASSERT_THAT(handler_->HandleMessage(Download(::proto::ADD_GROUP, Group("g"))), IsOk());
  EXPECT_TRUE(handler_->Groups().empty());
  routers_.fail = false;
  // The failed attempt left no entry behind, so the same ID counts as new and the factory is asked
  // again.
  ASSERT_THAT(handler_->HandleMessage(Download(::proto::ADD_GROUP, Group("g"))), IsOk());
  EXPECT_EQ(GroupIds(), std::vector<std::string>{"g"});
}

TEST_F(CommandHandlerTest, GroupRoutersHandleRecordsLikeTheMainSubscription) {
  ASSERT_THAT(handler_->HandleMessage(Download(::proto::ADD_GROUP, Group("g"))), IsOk());
  ASSERT_EQ(routers_.made.size(), 1u);
  // A reference into the vector, valid only while no further router is made, as growth could move
  // the element.
  auto& groupHandler = routers_.made[0].route.handler;
  // Called as a router would call it. The wrapper marks its router as the one being handled on
  // this thread for the length of the call, then runs the same HandleMessage as the main
  // subscription.
  auto out = groupHandler(Download(::proto::MODULE_OS, "{}"));
  ASSERT_THAT(out, IsOk());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front().Topic, "command///req/C/install");

  // DELETE_GROUP on the group's own topic: the router is told to stop but is released only at Close,
  // after its handler has returned.
  auto deleted = groupHandler(Download(::proto::DELETE_GROUP, Group("g")));
  ASSERT_THAT(deleted, IsOk());
  EXPECT_TRUE(handler_->Groups().empty());
  EXPECT_EQ(*routers_.made[0].stops, 1);
  // StopRouter found the router marked as handling on this thread and kept it in the retired list
  // instead of releasing it.
  EXPECT_FALSE(*routers_.made[0].destroyed);
  handler_->Close();
  EXPECT_TRUE(*routers_.made[0].destroyed);
}

TEST_F(CommandHandlerTest, TerminalToken) {
  auto out = handler_->HandleMessage(
      Download(::proto::TERMINAL_TOKEN, R"({"msg_type":"m","security_token":"tok","enterprise":"ent"})"));
  ASSERT_THAT(out, IsOk());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front().Topic, "edge/thing/request");
  EXPECT_EQ(out->front().Payload, "");
  EXPECT_EQ(out->front().ID.size(), 36u);
  // The order is type, token, enterprise.
  EXPECT_EQ(tokens_->Get(), (tokenInfo{"m", "tok", "ent"}));

  // On a SECURITY record too; a later token without enterprise empties it.
  out = handler_->HandleMessage(
      Download(::proto::TERMINAL_TOKEN, R"({"SECURITY_TOKEN":"tok2"})", ::proto::SECURITY));
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->front().Topic, "edge/thing/request");
  // The upper-case key is accepted, so key names match without regard to case. The new record
  // replaces the old one as a whole: "m" and "ent" are gone, not merged.
  EXPECT_EQ(tokens_->Get(), (tokenInfo{"", "tok2", ""}));

  // A token that is empty or does not decode is looked up like any other record.
  for (const std::string body : {R"({"security_token":""})", "nope", R"({"security_token":1})"}) {
    out = handler_->HandleMessage(Download(::proto::TERMINAL_TOKEN, body));
    ASSERT_THAT(out, IsOk()) << body;
    ASSERT_EQ(out->size(), 1u);
    // These bodies fall through to the TERMINAL_TOKEN mapping under DOWNLOAD and go to the agents
    // as envelopes, in place of the request on "edge/thing/request".
    EXPECT_EQ(out->front().Topic, "command///req/C/token") << body;
  }
  // The last accepted token survives all three bodies: the store is written only after a token has
  // decoded and proved non-empty.
  EXPECT_EQ(tokens_->Get(), (tokenInfo{"", "tok2", ""}));
}

}  // namespace
}  // namespace zavo::connector::message
