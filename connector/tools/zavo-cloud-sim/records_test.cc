/*
 * Checks the record functions against the real protobuf classes: encoded bytes are parsed back or
 * fed to DescribeRecord, and the JSON is compared as exact text, key order included.
 */
#include "connector/tools/zavo-cloud-sim/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/proto/mqtt/message.pb.h"
#include "testing/matchers.h"

namespace zavo::connector::cloudsim {
namespace {

TEST(CloudSim, TerminalTokenRoundTrip) {
  auto bytes = EncodeTerminalToken("tok<1>", "ent");
  ASSERT_THAT(bytes, IsOk());
  proto::MessageInfo info;
  ASSERT_TRUE(info.ParseFromString(*bytes));
  EXPECT_EQ(info.type(), proto::DOWNLOAD);
  proto::Download payload;
  ASSERT_TRUE(info.data().UnpackTo(&payload));
  EXPECT_EQ(payload.event_type(), proto::TERMINAL_TOKEN);
  EXPECT_EQ(payload.json_str(),
            R"({"msg_type":"TERMINAL_TOKEN","security_token":"tok\u003c1\u003e","enterprise":"ent"})");
}

// One case for each of the three refusals in EncodeCommand, in the order it checks them.
TEST(CloudSim, EncodeRefusesUnknownNames) {
  EXPECT_THAT(EncodeCommand({"NOPE", "", "", "", 0, ""}), HasErrorContaining("unknown message type"));
  EXPECT_THAT(EncodeCommand({"DOWNLOAD", "NOPE", "", "", 0, ""}), HasErrorContaining("unknown event type"));
  EXPECT_THAT(EncodeCommand({"TERMINAL_GROUP", "", "", "", 0, ""}), HasErrorContaining("no payload"));
}

TEST(CloudSim, DescribeShowsThePayloadFieldByField) {
  auto bytes = EncodeCommand({"UPLOAD", "TERMINAL_DIAGNOSTICS", R"({"a":1})", "m1", 1700000000000, "sn"});
  ASSERT_THAT(bytes, IsOk());
  auto line = DescribeRecord(*bytes);
  ASSERT_THAT(line, IsOk());
  // Field 1 is the event_type varint, 303 for TERMINAL_DIAGNOSTICS, and field 2 is json_str.
  EXPECT_EQ(*line, R"({"type":"UPLOAD","msg_id":"m1","msg_time":1700000000000,"devsn":"sn",)"
                   R"("type_url":"type.googleapis.com/proto.Upload","payload":{"1":303,"2":"{\"a\":1}"}})");
  // Each 0xff byte announces a further varint byte, so the first tag never ends and parsing fails.
  EXPECT_THAT(DescribeRecord("\xff\xff\xff"), HasError("not a MessageInfo record"));
}

}  // namespace
}  // namespace zavo::connector::cloudsim
