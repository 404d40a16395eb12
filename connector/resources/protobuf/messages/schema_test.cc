/*
 * Pins the cloud schema from two sides: the name and number lookups, including numbers without a
 * name, and the exact bytes that messages serialize to. A renumbered enum value or field therefore
 * fails here even when a round trip would still succeed.
 */
#include "connector/resources/protobuf/messages/schema.h"

#include <gtest/gtest.h>

#include <string>

namespace zavo::connector::cloud {
namespace {

TEST(CloudSchemaNames, NumbersAndNamesBothWays) {
  struct Case {
    int64_t number;
    std::string type, event;
  };
  // The numbers sit at the edges of the used ranges: 8 is the last type and 9 the first without a
  // type name, while events stop at 31, 210 and 304.
  const Case cases[] = {
      {0, "NOTIFICATION", "RECONNECT"},
      {4, "DOWNLOAD", "DEVICE_INFO"},
      {8, "TERMINAL_GROUP", "SECURITY_GET_STATE"},
      {9, "", "ADD_GROUP"},
      {31, "", "HEARTBEAT"},
      {32, "", ""},
      {100, "", ""},
      {200, "", "TERMINAL_TOKEN"},
      {210, "", "LOG_QUERY_RESP"},
      {211, "", ""},
      {301, "", "CONTAINER_OP"},
      {304, "", "TERMINAL_INTEGRITY"},
      {305, "", ""},
      {-1, "", ""},
      {int64_t{1} << 40, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TypeName(c.number), c.type) << c.number;
    EXPECT_EQ(EventName(c.number), c.event) << c.number;
    if (!c.type.empty()) {
      EXPECT_EQ(TypeNumber(c.type), c.number);
    }
    if (!c.event.empty()) {
      EXPECT_EQ(EventNumber(c.event), c.number);
    }
  }
  EXPECT_EQ(TypeNumber("download"), std::nullopt);  // names match exactly
  EXPECT_EQ(TypeNumber(""), std::nullopt);
  EXPECT_EQ(EventNumber("MODULE_OS"), 202);
  EXPECT_EQ(EventNumber("NOPE"), std::nullopt);
  // Adding or removing a schema value changes these counts and fails the test.
  EXPECT_EQ(::proto::EventType_descriptor()->value_count(), 47);
  EXPECT_EQ(::proto::MessageType_descriptor()->value_count(), 9);
}

TEST(CloudSchemaNames, EventOfPayload) {
  ::proto::Download d;
  d.set_event_type(::proto::MODULE_OS);
  EXPECT_EQ(EventOfPayload(d), 202);
  ::proto::Response r;
  // The status is set, yet the result is 0: only a field named event_type counts.
  r.set_status(::proto::FAILED);
  EXPECT_EQ(EventOfPayload(r), 0);  // no event type: counts as RECONNECT
  EXPECT_EQ(EventName(EventOfPayload(r)), "RECONNECT");
  ::proto::Upload u;
  // Byte 08 is field 1 as a varint and 64 is hexadecimal for 100, a number no event has; parsing
  // keeps it.
  ASSERT_TRUE(u.ParseFromString(std::string("\x08\x64", 2)));  // event_type 100
  EXPECT_EQ(EventOfPayload(u), 100);
  EXPECT_EQ(EventName(EventOfPayload(u)), "");
}

// The wire form is the contract with the cloud: check the bytes, not just a round trip.
TEST(CloudSchemaWire, FieldNumbersOnTheWire) {
  ::proto::Download d;
  d.set_event_type(::proto::TERMINAL_TOKEN);
  d.set_json_str("x");
  // The varint c8 01 is 72 + 128 = 200, TERMINAL_TOKEN.
  EXPECT_EQ(d.SerializeAsString(), std::string("\x08\xc8\x01\x1a\x01x", 6));  // json_str is field 3
  ::proto::Upload u;
  u.set_json_str("x");
  // Tag 12 is field 2 with a length, so json_str has another number here than in Download.
  EXPECT_EQ(u.SerializeAsString(), std::string("\x12\x01x", 3));  // defaults are not written

  ::proto::MessageInfo m;
  m.set_type(::proto::DOWNLOAD);
  m.mutable_data()->PackFrom(d);
  m.set_msg_id("id");
  m.set_msg_time(1700000000000);
  m.set_devsn("S");
  ::proto::MessageInfo back;
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  EXPECT_EQ(back.data().type_url(), "type.googleapis.com/proto.Download");
  EXPECT_EQ(back.msg_time(), 1700000000000);

  // A type outside the enumeration still decodes; it just has no name.
  ::proto::MessageInfo odd;
  ASSERT_TRUE(odd.ParseFromString(std::string("\x08\x09", 2)));
  EXPECT_EQ(TypeName(odd.type()), "");
  EXPECT_FALSE(odd.has_data());
}

}  // namespace
}  // namespace zavo::connector::cloud
