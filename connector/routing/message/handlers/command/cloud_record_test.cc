/*
 * Checks how cloud records are decoded, turned into JSON and given a local topic, and how the
 * token store behaves under concurrent use. Most tests build protobuf messages, serialize them and
 * compare what the functions under test return with expected text. The splitting test instead
 * takes the protobuf decoder as its reference and feeds both sides the same hand-written bytes.
 * Expected JSON is compared as encoded text, so member order, number format and escaping count
 * too. The token store test at the end runs a writer thread against a reading loop.
 */
#include "connector/routing/message/handlers/command/cloud_record.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/proto/mqtt/message.pb.h"
#include "connector/routing/message/handlers/command/token.h"
#include "testing/matchers.h"

namespace zavo::connector::message {
namespace {

// Serializes a record as the cloud would send it. A null payload leaves the data field out
// altogether, which differs from a payload whose fields are all at their defaults.
std::string Record(int type, const google::protobuf::Message* payload, const std::string& msgId = "C") {
  ::proto::MessageInfo info;
  // The cast lets a test pass a number without an enumerator, such as 9; proto3 enumerations are
  // open, so the number survives serialization.
  info.set_type(static_cast<::proto::MessageType>(type));
  if (payload) info.mutable_data()->PackFrom(*payload);
  info.set_msg_id(msgId);
  return info.SerializeAsString();
}

// Runs each record through DecodeCloudRecord and PayloadToJson. Event number 0 is named RECONNECT,
// so that name is expected both for a Response, which has no event type, and for an empty payload.
// An event name of "" means that the number has no name or that the payload did not decode.
TEST(CloudRecord, DecodesTypeEventAndPayload) {
  ::proto::Download os;
  os.set_event_type(::proto::MODULE_OS);
  os.set_json_str(R"({"a":"<b>&"})");
  ::proto::Response resp;
  resp.set_status(::proto::FAILED);
  resp.set_msg_id("m");
  ::proto::Notification note;
  note.set_event_type(::proto::COMMON);
  note.set_priority(-3);
  note.add_action("x");
  note.add_action("y");
  ::proto::DeviceUpdate update;
  // 2^60 must come out as the digits 1152921504606846976, not rounded or in exponent form.
  update.set_size(int64_t{1} << 60);
  ::proto::Upload outside;
  // No enumerator has the number 100: the event name is then empty, while the JSON still holds the
  // number, since enumerations are written as their raw values.
  outside.set_event_type(static_cast<::proto::EventType>(100));
  ::proto::Download empty;

  struct Case {
    std::string name;
    std::string bytes;
    std::string type, event, value;  // value: the payload as JSON, "-" when absent
  };
  ::proto::MessageInfo garbage;
  garbage.set_type(::proto::DOWNLOAD);
  // Each 0xff byte announces a further varint byte, so the first tag never ends. The Any around
  // these bytes is well-formed, so only the payload's own decoding fails and the record is still
  // returned.
  garbage.mutable_data()->set_value("\xff\xff\xff");  // not a Download
  const Case cases[] = {
      {"download", Record(::proto::DOWNLOAD, &os), "DOWNLOAD", "MODULE_OS",
       R"({"event_type":202,"json_str":"{\"a\":\"\u003cb\u003e\u0026\"}"})"},
      {"security carries a download", Record(::proto::SECURITY, &os), "SECURITY", "MODULE_OS",
       R"({"event_type":202,"json_str":"{\"a\":\"\u003cb\u003e\u0026\"}"})"},
      {"response has no event", Record(::proto::RESPONSE, &resp), "RESPONSE", "RECONNECT",
       R"({"status":3,"msg_id":"m"})"},
      {"notification lists", Record(::proto::NOTIFICATION, &note), "NOTIFICATION", "COMMON",
       R"({"event_type":5,"priority":-3,"action":["x","y"]})"},
      {"int64 stays exact", Record(::proto::UPDATE_SYSTEM, &update), "UPDATE_SYSTEM", "RECONNECT",
       R"({"size":1152921504606846976})"},
      {"event outside the enumeration", Record(::proto::UPLOAD, &outside), "UPLOAD", "",
       R"({"event_type":100})"},
      {"no data", Record(::proto::DOWNLOAD, nullptr), "DOWNLOAD", "RECONNECT", "{}"},
      {"all defaults", Record(::proto::DOWNLOAD, &empty), "DOWNLOAD", "RECONNECT", "{}"},
      {"payload does not decode", garbage.SerializeAsString(), "DOWNLOAD", "", "-"},
  };
  for (const auto& c : cases) {
    auto r = DecodeCloudRecord(c.bytes);
    ASSERT_THAT(r, IsOk()) << c.name;
    EXPECT_EQ(r->message.CommandType, c.type) << c.name;
    EXPECT_EQ(r->message.EventType, c.event) << c.name;
    if (c.value == "-") {
      EXPECT_EQ(r->payload, nullptr) << c.name;
    } else {
      ASSERT_NE(r->payload, nullptr) << c.name;
      // An encoding failure becomes "?", which equals no expected value and so fails the case
      // instead of reading an absent result.
      EXPECT_EQ(ditto::EncodeJson(PayloadToJson(*r->payload)).value_or("?"), c.value) << c.name;
    }
  }
}

// Taking a record apart in place agrees with the protobuf decoder: what it refuses, the data's last
// value and type URL, and the other fields.
TEST(CloudRecord, SplitAgreesWithTheDecoder) {
  ::proto::MessageInfo info;
  info.set_type(::proto::DOWNLOAD);
  info.set_msg_id("m1");
  info.mutable_data()->set_type_url("t/a");
  info.mutable_data()->set_value("payload");
  const std::string whole = info.SerializeAsString();
  // Tag 0x12 is field 2, length-delimited (2 * 8 + 2). The outer one opens data with 5 bytes; the
  // inner one is the Any's value with 3 bytes, "two".
  const std::string data2 = std::string("\x12\x05\x12\x03two", 7);  // data again: value only
  // The table holds no verdicts, since the protobuf decoder gives them. Explicit lengths keep NUL
  // bytes in the strings, and texts such as "C" and "abc" stand in literals of their own because a
  // hex escape would swallow them as digits. Example: 0x7a is field 15, length-delimited; the
  // length 81 80 80 80 10 is 1 + 2^32, which fits five bytes but exceeds the bytes left, while 81
  // 80 80 80 00 is a valid length of 1.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"record", whole},
      {"empty", ""},
      {"data twice, merged", whole + data2},
      {"data as a number", std::string("\x10\x05\x08\x03", 4)},
      {"data cut short", whole.substr(0, whole.size() - 2)},
      {"length past the end", std::string("\x12\x7f\x12", 3)},
      {"type URL not UTF-8", std::string("\x12\x03\x0a\x01\xff", 5)},
      {"unknown group inside data", std::string("\x12\x04\x1b\x08\x01\x1c", 6)},
      {"group end alone", std::string("\x0c", 1)},
      {"field number zero", std::string("\x00\x01", 2)},
      {"msg_id not UTF-8", std::string("\x1a\x01\xff", 3)},
      {"value of an unknown wire type", std::string("\x12\x02\x16\x00", 4)},
      // Tags are at most five bytes long, and no field is number zero, inside data as outside it.
      {"tag of six bytes inside data", std::string("\x12\x07\x98\x80\x80\x80\x80\x00\x01", 9)},
      {"data's own tag of six bytes", std::string("\x92\x80\x80\x80\x80\x00\x00", 7)},
      {"tag of five bytes inside data", std::string("\x12\x06\x98\x80\x80\x80\x00\x01", 8)},
      {"field number zero inside data", std::string("\x12\x09\x01\x00\x00\x00\x00\x00\x00\x00\x00", 11)},
      // Lengths are at most five bytes long and below 2 GiB: a longer one is not cut to its low bits.
      {"value's length of 2^53", std::string("\x12\x0c\x12\x80\x80\x80\x80\x80\x80\x80\x10\x1a\x01"
                                             "C",
                                             14)},
      {"data's length in eight bytes", std::string("\x12\x83\x80\x80\x80\x80\x80\x80\x00"
                                                   "abc",
                                                   12)},
      {"unknown field's length of 2^32 + 1", std::string("\x7a\x81\x80\x80\x80\x10x", 7)},
      {"unknown field's length in five bytes", std::string("\x7a\x81\x80\x80\x80\x00x", 7)},
      {"unknown field's length of 2^32 + 1 inside data", std::string("\x12\x07\x7a\x81\x80\x80\x80\x10x", 9)},
      {"field number zero of a length inside data", std::string("\x12\x04\x02\x02\x0a"
                                                                "S",
                                                                6)},
  };
  for (const auto& c : cases) {
    ::proto::MessageInfo theirs;
    const bool ok = theirs.ParseFromString(c.bytes);
    auto parts = SplitCloudRecord(c.bytes);
    ::proto::MessageInfo rest;
    // Both steps form our verdict: a msg_id that is not UTF-8 passes the split, which only copies
    // the field into rest, and is refused when rest is decoded.
    const bool ours = parts && rest.ParseFromString(parts->rest);
    EXPECT_EQ(ours, ok) << c.name;
    // A refused record has no parts to compare; a disagreement was already reported by the check
    // above.
    if (!ok || !ours) continue;
    EXPECT_EQ(parts->value, theirs.data().value()) << c.name;
    EXPECT_EQ(parts->type_url, theirs.data().type_url()) << c.name;
    // The split keeps data out of rest, so it is dropped here as well. The serialized comparison
    // then covers the remaining fields, unknown ones included.
    theirs.clear_data();
    EXPECT_EQ(rest.SerializeAsString(), theirs.SerializeAsString()) << c.name;
  }
  const std::string twice = whole + data2;  // the value refers into it
  auto merged = SplitCloudRecord(twice);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->value, "two");
  // The second data holds no type URL, so the one from the first must survive the merge.
  EXPECT_EQ(merged->type_url, "t/a");
}

// Taking the texts of a payload gives the JSON that reading it gives, long texts (moved) and invalid
// ones (repaired) included, and leaves the long valid texts empty in the payload.
TEST(CloudRecord, TakingThePayloadGivesTheSameJson) {
  // 5000 bytes lie above kTakenTextBytes (4096), so this text is moved; "short" and "x" lie below
  // it and are copied.
  const std::string longText(5000, 'a');
  // The byte 0xff occurs in no valid UTF-8 text. Despite its length this text is therefore copied
  // and repaired, and the payload keeps its original bytes.
  const std::string longInvalid = std::string(5000, 'b') + "\xff";
  ::proto::Download download;
  download.set_event_type(::proto::TERMINAL_DIAGNOSTICS);
  download.set_json_str(longText);
  ::proto::Download invalid;
  invalid.set_json_str(longInvalid);
  ::proto::Notification notification;
  notification.set_content_title("short");
  notification.add_action(longText);
  notification.add_action("x");
  notification.add_extra(longInvalid);
  struct Case {
    const char* name;
    const google::protobuf::Message* payload;
    // An empty string here means that the payload must stay unchanged, byte for byte.
    std::string taken;  // what the payload's texts are afterwards, as JSON
  } cases[] = {
      {"long text", &download, "{\"event_type\":" + std::to_string(::proto::TERMINAL_DIAGNOSTICS) + "}"},
      {"long invalid text", &invalid, ""},
      {"repeated texts", &notification,
       R"({"content_title":"short","action":["","x"],"extra":[")" + std::string(5000, 'b') + "\ufffd\"]}"},
  };
  for (const auto& c : cases) {
    // Taking empties texts, so it works on a copy of the same concrete type; the original stays
    // intact as the reference for both comparisons.
    std::unique_ptr<google::protobuf::Message> copy(c.payload->New());
    copy->CopyFrom(*c.payload);
    const auto read = ditto::EncodeJson(PayloadToJson(*c.payload));
    ASSERT_THAT(read, IsOk()) << c.name;
    EXPECT_EQ(ditto::EncodeJson(TakePayloadJson(*copy)).value_or("?"), *read) << c.name;
    if (c.taken.empty()) {
      EXPECT_EQ(copy->SerializeAsString(), c.payload->SerializeAsString()) << c.name;
    } else {
      // An emptied json_str is back at its default and vanishes from the JSON, whereas an emptied
      // list element stays as "", so the list keeps its length and order.
      EXPECT_EQ(ditto::EncodeJson(PayloadToJson(*copy)).value_or("?"), c.taken) << c.name;
    }
  }
}

// The type URL names an Upload while the record's type says DOWNLOAD. The bytes are read as a
// Download all the same: the event type arrives, but the text does not.
TEST(CloudRecord, TheTypeUrlIsNotLookedAt) {
  ::proto::Upload upload;  // field 2 holds the text; a Download reads field 3
  upload.set_event_type(::proto::MODULE_ENV);
  upload.set_json_str("t");
  ::proto::MessageInfo info;
  info.set_type(::proto::DOWNLOAD);
  info.mutable_data()->PackFrom(upload);
  auto r = DecodeCloudRecord(info.SerializeAsString());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->message.EventType, "MODULE_ENV");
  EXPECT_EQ(PayloadText(r->payload.get()), "");  // field 2 is unknown to a Download
}

TEST(CloudRecord, Rejections) {
  EXPECT_THAT(DecodeCloudRecord("\xff\xff"),
              HasError("cannot deserialize cloud message: invalid wire-format data"));
  // Type 8 has a name but no payload message, while 9 below has neither, hence the empty quotes in
  // its error.
  EXPECT_THAT(DecodeCloudRecord(Record(::proto::TERMINAL_GROUP, nullptr)),
              HasError("no payload message for message type 8 ('TERMINAL_GROUP')"));
  EXPECT_THAT(DecodeCloudRecord(Record(9, nullptr)), HasError("no payload message for message type 9 ('')"));
  // An empty record is a NOTIFICATION with no payload.
  auto empty = DecodeCloudRecord("");
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->message.CommandType, "NOTIFICATION");
}

// An Upload has a json_str too, yet gives "": the payload's descriptor decides, not the presence
// of such a field.
TEST(CloudRecord, PayloadText) {
  ::proto::Download d;
  d.set_json_str("{}");
  ::proto::Upload u;
  u.set_json_str("{}");
  EXPECT_EQ(PayloadText(&d), "{}");
  EXPECT_EQ(PayloadText(&u), "");
  EXPECT_EQ(PayloadText(nullptr), "");
}

TEST(CloudRecord, MessageTopics) {
  struct Case {
    // Exactly one outcome is expected per case: with an empty error the topic must match,
    // otherwise the call must fail with that error.
    std::string thing, action, correlation, topic, error;
  };
  // The characters are checked before the length, so 70000 slashes are reported as forbidden
  // characters, with the ID cut to 256 bytes in the message, and not as an overlong topic.
  const Case cases[] = {
      {"", "diagnosis", "C", "command///req/C/diagnosis", ""},
      {"T", "diagnosis", "C", "command//zavo:S:T/req/C/diagnosis", ""},
      {"", "diagnosis", "", "command///req//diagnosis", ""},
      {"", "a", "x/y", "", R"(invalid correlation ID "x/y": it must not hold '/', '+', '#' or NUL)"},
      {"", "a", "+", "", R"(invalid correlation ID "+": it must not hold '/', '+', '#' or NUL)"},
      {"", "a", "#", "", R"(invalid correlation ID "#": it must not hold '/', '+', '#' or NUL)"},
      {"T", "a", std::string("a\0b", 3), "",
       R"(invalid correlation ID "a\x00b": it must not hold '/', '+', '#' or NUL)"},
      // "command///req/" (14 bytes), the ID and "/a" (2 bytes) must fit MQTT's 65535-byte topics.
      {"", "a", std::string(65535 - 16, 'i'), "command///req/" + std::string(65535 - 16, 'i') + "/a", ""},
      {"", "a", std::string(65535 - 15, 'i'), "",
       "invalid correlation ID of 65520 bytes: topic of 65536 bytes is longer than MQTT allows (65535 "
       "bytes)"},
      {"", "a", std::string(70000, '/'), "",
       "invalid correlation ID \"" + std::string(256, '/') +
           "... (70000 bytes)\": it must not hold '/', '+', '#' or NUL"},
  };
  for (const auto& c : cases) {
    CommandMappingProperties props;
    props.thing = c.thing;
    props.action = c.action;
    // The client ID "S" shows up only in the topic of a mapping that names a thing.
    auto topic = CreateMessageTopic(props, "S", c.correlation);
    if (c.error.empty()) {
      EXPECT_EQ(topic.value_or("?"), c.topic);
    } else {
      EXPECT_THAT(topic, HasError(c.error));
    }
  }
}

TEST(TokenStore, AbsentUntilSetThenOverwritten) {
  TokenStore store;
  EXPECT_FALSE(store.Available());
  EXPECT_EQ(store.Get(), std::nullopt);
  store.Set({"t", "tok", "ent"});
  // The empty fields must replace "t" and "ent": a new record is stored whole, not merged into the
  // old one.
  store.Set({"", "tok2", ""});
  EXPECT_EQ(store.Get(), (tokenInfo{"", "tok2", ""}));
  // Readers see either record whole, never a mix.
  store.Set({"a", "A", "A"});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Both records repeat one letter in Token and Enterprise, so a reader that got half of each
    // would see "A" next to "B".
    for (int i = 0; i < 2000; ++i) store.Set(i % 2 ? tokenInfo{"a", "A", "A"} : tokenInfo{"b", "B", "B"});
    stop = true;
  });
  while (!stop) {
    auto t = store.Get();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Token, t->Enterprise);
  }
  // The thread uses store and stop by reference, so it must end before they go out of scope.
  writer.join();
  EXPECT_NE(TokenStore::Process(), nullptr);
}

}  // namespace
}  // namespace zavo::connector::message
