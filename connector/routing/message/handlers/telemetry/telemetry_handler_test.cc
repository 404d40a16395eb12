/*
 * Runs the telemetry handler on real mapper JSON, a real proto file in a temporary directory and a
 * fixed clock, then decodes the records it returns. No broker is involved: messages go straight
 * into HandleMessage. The tests cover the record's fields and JSON text, its exact bytes against a
 * whole MessageInfo, value templates with their counters, the errors of each stage and, without
 * the handler, the choice of a mapping. Each fixture test gets its own directory and handler, so
 * counters start afresh and one test may delete the proto file.
 */
#include "connector/routing/message/handlers/telemetry/telemetry_handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "api/proto/mqtt/message.pb.h"
#include "testing/matchers.h"

namespace zavo::connector::message {
namespace {

namespace fs = std::filesystem;

// Not a whole number of seconds, so a time cut to seconds on its way into the record would fail
// the comparisons.
constexpr int64_t kNow = 1700000000123;

class TelemetryHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, which is why the path is held in a writable
    // string.
    std::string templ = (fs::temp_directory_path() / "telemetry-XXXXXX").string();
    root_ = mkdtemp(templ.data());
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it. Field numbers 1 and 2 must agree with the compiled Upload message: the
    // marshaller encodes by this definition, while DecodeRecord parses with the compiled class.
    std::ofstream(root_ + "/upload.proto")
        << "syntax = \"proto3\";\npackage proto;\n"
           "message Upload { int32 event_type = 1; string json_str = 2; }\n";
    const std::string proto = root_ + "/upload.proto";
    // Each entry serves one case. HEARTBEAT has no pieces and sorts before the other UPLOAD keys,
    // so if an empty dittoMapping matched, it would take the messages meant for them. UPGRADE has
    // no dittoMapping at all. LOG_FETCH lacks a proto file, while NOT_AN_EVENT and BOGUS have keys
    // that name no event and no message type. The topics differ, so that each test message reaches
    // the entry it is meant for.
    const std::string mapper = R"j({"messageMappings": {"telemetry": {
      "UPLOAD": {
        "TERMINAL_DIAGNOSTICS": {"dittoMapping": {"topic": "live/messages/diagnosis"}, "protoFile": ")j" +
                               proto + R"j("},
        "TERMINAL_INTEGRITY": {"dittoMapping": {"topic": "live/messages/integrity", "path": "/features/transaction"},
                               "protoFile": ")j" +
                               proto + R"j(",
                               "valueMapping": {"id": "$req_id", "code": "$result.code", "at": "timestamp()",
                                                "seq": "++integrity", "fixed": {"k": "v"}},
                               "fieldMappings": {"$result.code": {"0": "ok", "default": "failed"}}},
        "LOG_QUERY": {"dittoMapping": {"path": "/features/skipper"}, "protoFile": ")j" +
                               proto + R"j(",
                      "valueMapping": {"s": "$state"}},
        "LOG_FETCH": {"dittoMapping": {"topic": "live/messages/noproto"}},
        "NOT_AN_EVENT": {"dittoMapping": {"topic": "live/messages/badevent"}, "protoFile": ")j" +
                               proto + R"j("},
        "HEARTBEAT": {"dittoMapping": {}, "protoFile": ")j" +
                               proto + R"j("},
        "UPGRADE": {"protoFile": ")j" +
                               proto + R"j("}
      },
      "BOGUS": {"COMMON": {"dittoMapping": {"topic": "live/messages/bogus"}, "protoFile": ")j" +
                               proto + R"j("}}
    }}})j";
    auto config = ParseMessageMapperConfig(mapper);
    ASSERT_THAT(config, IsOk());
    config_ = std::make_shared<const MessageMapperConfig>(std::move(*config));
    // The marshaller gets the same configuration as the handler, because it is called with only
    // the two keys and must find the proto file by them.
    handler_ = std::make_unique<thingsTelemetryHandler>(
        config_, std::make_shared<jsonProtobufMarshaller>(config_), [] { return kNow; });
    CloudSettings settings;
    // Comes back as devsn in every record.
    settings.hub.clientId = "S";
    ASSERT_THAT(handler_->Init(settings), IsOk());
  }
  void TearDown() override { fs::remove_all(root_); }

  // The ID "7" is there to show that the outgoing record does not reuse it.
  static RouterMessage Ditto(const std::string& envelope) {
    RouterMessage m;
    m.ID = "7";
    m.Payload = envelope;
    m.Topic = "e";
    return m;
  }
  // Decodes one produced record and its Upload payload.
  static void DecodeRecord(const RouterMessage& m, ::proto::MessageInfo& info, ::proto::Upload& payload) {
    // The results go back through references because ASSERT_TRUE works only in a function
    // returning void.
    ASSERT_TRUE(info.ParseFromString(m.Payload));
    // Parses the Any's value directly and ignores its type URL, so a test that cares about the URL
    // must check it separately.
    ASSERT_TRUE(payload.ParseFromString(info.data().value()));
  }

  std::string root_;
  std::shared_ptr<const MessageMapperConfig> config_;
  std::unique_ptr<thingsTelemetryHandler> handler_;
};

TEST_F(TelemetryHandlerTest, NameAndTopics) {
  EXPECT_EQ(handler_->Name(), "things_telemetry_handler");
  EXPECT_EQ(handler_->Topics(), "event/#,e/#,telemetry/#,t/#");
}

TEST_F(TelemetryHandlerTest, DiagnosisResultBecomesARecord) {
  // The number is 2^53 + 1, the first whole number that a double cannot hold; it comes out as
  // 9007199254740992. The members are given out of order, so the sorting shows too.
  auto out = handler_->HandleMessage(Ditto(
      R"({"topic":"zavo/S/things/live/messages/diagnosis","headers":{"correlation-id":"x"},)"
      R"("path":"/features/transaction/outbox/messages/diagnosis","value":{"result":"<ok>","req_id":"r1","n":9007199254740993}})"));
  ASSERT_THAT(out, IsOk());
  ASSERT_EQ(out->size(), 1u);
  const RouterMessage& m = out->front();
  EXPECT_EQ(m.Topic, "terminal/");
  ::proto::MessageInfo info;
  ::proto::Upload payload;
  DecodeRecord(m, info, payload);
  EXPECT_EQ(info.type(), ::proto::UPLOAD);
  EXPECT_EQ(info.msg_id(), m.ID);
  // The length of a UUID written with hyphens, which also rules out the incoming ID.
  EXPECT_EQ(info.msg_id().size(), 36u);
  EXPECT_EQ(info.msg_time(), kNow);
  EXPECT_EQ(info.devsn(), "S");
  EXPECT_EQ(info.data().type_url(), "type.googleapis.com/proto.Upload");
  EXPECT_EQ(payload.event_type(), ::proto::TERMINAL_DIAGNOSTICS);
  // Members sorted, numbers as doubles, HTML characters escaped.
  EXPECT_EQ(payload.json_str(), R"({"n":9007199254740992,"req_id":"r1","result":"\u003cok\u003e"})");
}

TEST_F(TelemetryHandlerTest, TrickyValuesKeepTheirText) {
  // The literal is in pieces because the invalid UTF-8 bytes need escapes, which a raw string does
  // not process. Closing that piece at once also keeps following characters out of the hex escape.
  auto out = handler_->HandleMessage(
      Ditto("{\"topic\":\"zavo/S/things/live/messages/diagnosis\",\"path\":\"/p\",\"value\":{"
            R"("text":"a\u0001<\u2028\ud83d\ude00\"\\\/\u00e9)"
            "\xff\xfe"
            R"(",)"
            R"("n":[1,-0,-0.0,1e21,1e-7,0.1,123456789012345678901,-1.5e-300,18446744073709551615],)"
            R"("z":{"b":true,"a":null,"":[]}}})"));
  ASSERT_THAT(out, IsOk());
  ASSERT_EQ(out->size(), 1u);
  ::proto::MessageInfo info;
  ::proto::Upload payload;
  DecodeRecord(out->front(), info, payload);
  // What the input turns into: both negative zeros become 0; 1e21 takes an exponent, whereas
  // 123456789012345678901, being smaller, is written out in full with its digits rounded to a
  // double. The surrogate pair becomes one four-byte UTF-8 character, the escaped slash a plain
  // one, and the two invalid bytes together a single U+FFFD. The control character, "<" and U+2028
  // stay escaped.
  EXPECT_EQ(payload.json_str(),
            "{\"n\":[1,0,0,1e+21,1e-7,0.1,123456789012345680000,-1.5e-300,18446744073709552000],"
            "\"text\":\"a\\u0001\\u003c\\u2028\xF0\x9F\x98\x80\\\"\\\\/\xC3\xA9\xEF\xBF\xBD\","
            "\"z\":{\"\":[],\"a\":null,\"b\":true}}");
}

// The record is written piece by piece, the payload straight into it: its bytes must be those of the
// whole MessageInfo encoded at once.
TEST_F(TelemetryHandlerTest, RecordBytesAreThoseOfTheWholeMessage) {
  // 3 << 20 is 3145728. A three-byte varint ends at 2097151, so the payload's length and that of
  // the Any around it both need a fourth byte.
  const std::string large(3 << 20, 'x');  // lengths of four bytes
  struct Case {
    std::string name;
    int type;
    std::string text;  // the Upload's json_str
    int event;
    std::string id, devsn;
    int64_t time;
    bool dynamic;  // the payload made by the marshaller from the run-time definition
  };
  // The small and large rows vary the width of the length prefixes, and the empty ones are for the
  // value field that is left out when the payload encodes to nothing. The dynamic rows do not read
  // the event number, since Pack takes the event by name. The last row pairs LOG_REPORT with a
  // payload packed as UPLOAD: the encoder writes the type as given and does not compare it with
  // the payload.
  const Case cases[] = {
      {"small", ::proto::UPLOAD, R"({"a":1})", ::proto::TERMINAL_DIAGNOSTICS, "id-1", "S", kNow, false},
      {"large", ::proto::UPLOAD, large, ::proto::TERMINAL_DIAGNOSTICS, std::string(36, 'u'), "S", kNow,
       false},
      {"empty payload", ::proto::UPLOAD, "", 0, "id", "S", kNow, false},
      {"all defaults", 0, "", 0, "", "", 0, false},
      {"dynamic, small", ::proto::UPLOAD, "null", ::proto::TERMINAL_DIAGNOSTICS, "id", "S", kNow, true},
      {"dynamic, large", ::proto::LOG_REPORT, large, ::proto::TERMINAL_DIAGNOSTICS, "id", "S", -1, true},
  };
  jsonProtobufMarshaller marshaller(config_);
  for (const auto& c : cases) {
    PackedPayload packed;
    if (c.dynamic) {
      auto made = marshaller.Pack("UPLOAD", "TERMINAL_DIAGNOSTICS", c.text);
      ASSERT_THAT(made, IsOk()) << c.name;
      packed = std::move(*made);
    } else {
      auto upload = std::make_unique<::proto::Upload>();
      upload->set_event_type(static_cast<::proto::EventType>(c.event));
      upload->set_json_str(c.text);
      // Set by hand to the URL that the marshaller produces for this message, as the diagnosis
      // test above expects it.
      packed.typeUrl = "type.googleapis.com/proto.Upload";
      packed.message = std::move(upload);
    }
    ::proto::MessageInfo whole;
    whole.set_type(static_cast<::proto::MessageType>(c.type));
    whole.mutable_data()->set_type_url(packed.typeUrl);
    // The reference encodes the payload into a string of its own first, the extra copy that
    // EncodeTelemetryRecord avoids.
    ASSERT_TRUE(packed.message->SerializePartialToString(whole.mutable_data()->mutable_value()));
    whole.set_msg_id(c.id);
    whole.set_msg_time(c.time);
    whole.set_devsn(c.devsn);
    auto record = EncodeTelemetryRecord(c.type, packed, c.id, c.time, c.devsn);
    ASSERT_THAT(record, IsOk()) << c.name;
    // A plain comparison, because EXPECT_EQ would print both records on failure, and the large
    // ones are over 3 MB.
    EXPECT_TRUE(*record == whole.SerializeAsString()) << c.name;
  }
}

TEST_F(TelemetryHandlerTest, ValueTemplates) {
  const std::string envelope =
      R"({"topic":"zavo/S/things/live/messages/integrity","path":"/features/transaction/outbox",)"
      R"("value":{"req_id":"r2","result":{"code":"0"}}})";
  // The same message goes in twice, so only the counter may change: seq is 1, then 2.
  for (int seq = 1; seq <= 2; ++seq) {
    auto out = handler_->HandleMessage(Ditto(envelope));
    ASSERT_THAT(out, IsOk());
    ASSERT_EQ(out->size(), 1u);
    ::proto::MessageInfo info;
    ::proto::Upload payload;
    DecodeRecord(out->front(), info, payload);
    EXPECT_EQ(payload.event_type(), ::proto::TERMINAL_INTEGRITY);
    // "$result.code" reaches into the nested object and finds "0", which the field mapping turns
    // into "ok".
    EXPECT_EQ(payload.json_str(), R"({"at":1700000000123,"code":"ok","fixed":{"k":"v"},"id":"r2","seq":)" +
                                      std::to_string(seq) + "}");
  }
  // The counter is named by the text after "++" in the template.
  EXPECT_EQ(handler_->incrementors().Value("integrity"), 2);

  // Without a value every reference goes; the literal, time and counter members stay.
  auto bare = handler_->HandleMessage(
      Ditto(R"({"topic":"zavo/S/things/live/messages/integrity","path":"/features/transaction"})"));
  ASSERT_THAT(bare, IsOk());
  ::proto::MessageInfo info;
  ::proto::Upload payload;
  DecodeRecord(bare->front(), info, payload);
  // The counter goes on to 3 although the message had no value. The code member is missing as
  // well: the field mapping's "default" does not stand in for a reference that finds nothing.
  EXPECT_EQ(payload.json_str(), R"({"at":1700000000123,"fixed":{"k":"v"},"seq":3})");

  // A reference that comes out as "_" keeps the message on the device, without an error.
  auto skipped = handler_->HandleMessage(Ditto(
      R"({"topic":"zavo/S/things/twin/commands/modify","path":"/features/skipper","value":{"state":"_"}})"));
  ASSERT_THAT(skipped, IsOk());
  // Success with no messages is how a skip differs from a failure. This message reaches LOG_QUERY
  // by its path alone, as that mapping has no topic piece.
  EXPECT_TRUE(skipped->empty());
}

TEST_F(TelemetryHandlerTest, Failures) {
  struct Case {
    std::string name, envelope, error;  // error: whole text, or a piece when it starts with "~"
  };
  // The rows follow the handler's stages: decoding, choosing a mapping, then converting and
  // packing. The last row's topic belongs to no mapping, so its path selects LOG_QUERY; the
  // template then needs an object to look up "$state" in and gets a string.
  const Case cases[] = {
      {"not JSON", "{", "~cannot deserialize Ditto message!: "},
      {"not a Ditto topic", R"({"topic":"a/b"})", "~cannot deserialize Ditto message!: invalid Ditto topic"},
      {"no topic", R"({"path":"/features/transaction"})", "missing Ditto topic in message"},
      {"nothing matches", R"({"topic":"zavo/S/things/live/messages/other","path":"/x"})",
       "11cannot map Ditto topic 'zavo/S/things/live/messages/other' & Ditto path '/x' to D2C message sub "
       "type"},
      {"no proto file", R"({"topic":"zavo/S/things/live/messages/noproto"})",
       "telemetry mapping for message type 'UPLOAD' and message subtype 'LOG_FETCH' names no proto file"},
      {"event key no event", R"({"topic":"zavo/S/things/live/messages/badevent"})",
       "invalid event type: NOT_AN_EVENT"},
      {"type key no type", R"({"topic":"zavo/S/things/live/messages/bogus"})",
       "invalid message type 'BOGUS'"},
      {"template on a text value",
       R"({"topic":"zavo/S/things/live/messages/skip","path":"/features/skipper","value":"x"})",
       "~cannot convert Ditto value '\"x\"': cannot deserialize Ditto value '\"x\"': json: cannot unmarshal "
       "string"},
  };
  for (const auto& c : cases) {
    auto out = handler_->HandleMessage(Ditto(c.envelope));
    // The "~" is only a mark for the test and is cut off before comparing.
    if (c.error.starts_with("~"))
      EXPECT_THAT(out, HasErrorContaining(c.error.substr(1))) << c.name;
    else
      EXPECT_THAT(out, HasError(c.error)) << c.name;
  }

  // Without a telemetry table every message fails with the topic and path it had.
  thingsTelemetryHandler empty(std::make_shared<const MessageMapperConfig>(),
                               std::make_shared<jsonProtobufMarshaller>(nullptr));
  // Fails before the marshaller is used, so its null configuration does not matter, nor does the
  // missing Init. The text lacks the leading "11", which belongs to the error for a table without
  // a match.
  EXPECT_THAT(
      empty.HandleMessage(Ditto(R"({"topic":"zavo/S/things/live/messages/x","path":"/p"})")),
      HasError("cannot map Ditto topic 'zavo/S/things/live/messages/x' & Ditto path '/p' to D2C message sub "
               "type: no message mapping configurations"));

  // A payload file that disappears before its first use fails in the marshaller, and the error comes back as
  // is.
  fs::remove(root_ + "/upload.proto");
  // Relies on no row above having packed a payload: the marshaller has a cache, and a definition
  // already loaded would not need the file. The expected text stops at "open " because the
  // temporary path that differs from run to run comes after it.
  EXPECT_THAT(
      handler_->HandleMessage(Ditto(R"({"topic":"zavo/S/things/live/messages/diagnosis"})")),
      HasErrorContaining("cannot serialize D2C message payload to protobuf format for message type 'UPLOAD' "
                         "and message subtype 'TERMINAL_DIAGNOSTICS': open "));
}

// Calls getTelemetryMapping directly, so the made-up type and event names are never looked up.
TEST(TelemetryMapping, MatchingRules) {
  auto config = ParseMessageMapperConfig(R"({"messageMappings": {"telemetry": {
    "A": {"both": {"dittoMapping": {"topic": "live/messages/x", "path": "/features/f"}}},
    "B": {"topic": {"dittoMapping": {"topic": "live/messages/x"}}},
    "C": {"path": {"dittoMapping": {"path": "/features/g"}}},
    "D": {"none": {"dittoMapping": {"topic": "", "path": ""}}, "absent": {}}
  }}})");
  ASSERT_THAT(config, IsOk());
  struct Case {
    std::string topic, path, type, event;  // type "" means no match
  };
  // The first row fits both A and B, and A wins by key order. In the second the path rules A out,
  // so the topic alone leads to B. The third is chosen by path whatever its topic. The last has an
  // empty path and an unmapped topic, and would land on D if empty pieces counted as a match.
  const Case cases[] = {
      {"zavo/S/things/live/messages/x", "/features/f/outbox", "A", "both"},
      {"zavo/S/things/live/messages/x", "/features/other", "B", "topic"},
      {"zavo/S/things/twin/commands/modify", "/features/g", "C", "path"},
      {"zavo/S/things/live/messages/X", "/features/G", "", ""},  // letter case counts
      {"zavo/S/things/twin/commands/modify", "", "", ""},
  };
  for (const auto& c : cases) {
    ditto::Envelope e;
    // The topic is parsed first because the envelope holds it in parsed form; matching then runs
    // on the text written back from it.
    auto topic = ditto::ParseTopic(c.topic);
    ASSERT_THAT(topic, IsOk());
    e.WithTopic(*topic).WithPath(c.path);
    auto chosen = getTelemetryMapping(*config, e);
    if (c.type.empty()) {
      EXPECT_THAT(chosen, HasErrorContaining("11cannot map Ditto topic")) << c.topic << " " << c.path;
    } else {
      ASSERT_THAT(chosen, IsOk()) << c.topic << " " << c.path;
      EXPECT_EQ(chosen->type, c.type);
      EXPECT_EQ(chosen->event, c.event);
    }
  }
}

}  // namespace
}  // namespace zavo::connector::message
