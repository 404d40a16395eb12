/*
 * Pins down the wire text of envelopes, what decoding accepts and refuses, and the forms of the
 * paths and MQTT topics used with them. Encoding is compared with literal JSON, so member order,
 * header order and escaping are all part of what is checked. Excerpts are compared with cutting
 * the full text, which is the slower way to the same result. Decoding is checked through the
 * members it fills, the error texts it gives and, for repaired input, a second round trip.
 */
#include "platform/ditto/envelope.h"

#include <gtest/gtest.h>

#include "platform/ditto/paths.h"
#include "testing/matchers.h"

namespace zavo::ditto {
namespace {

TEST(DittoEnvelope, EncodesMembersInOrderAndHeadersByName) {
  Envelope env;
  env.WithTopic(LiveMessageTopic({"zavo", "S"}, "diagnosis"))
      .WithHeaders(Headers().SetResponseRequired(false).SetContentType(kContentTypeJson))
      .WithPath(OutboxMessagePath("transaction", "diagnosis"))
      .WithValue(Json{{"req_id", "r<1>"}, {"result", "ok"}});
  EXPECT_EQ(
      env.String(),
      R"({"topic":"zavo/S/things/live/messages/diagnosis","headers":{"content-type":"application/json",)"
      R"("response-required":false},"path":"/features/transaction/outbox/messages/diagnosis",)"
      R"("value":{"req_id":"r\u003c1\u003e","result":"ok"}})");
}

TEST(DittoEnvelope, LeavesOutAbsentMembersButAlwaysWritesThePath) {
  struct Case {
    const char* name;
    Envelope env;
    const char* want;
  };
  // Only a null that is the whole value is dropped; one inside a list is data and stays. Headers
  // that were set but hold nothing are written as {}, because has_headers decides and not their
  // number.
  Case cases[] = {
      {"empty", Envelope{}, R"({"path":""})"},
      {"null value", Envelope{}.WithValue(Json()), R"({"path":""})"},
      {"null value asked for", Envelope{}.WithNullValue(), R"({"path":"","value":null})"},
      {"a null inside the value stays", Envelope{}.WithValue(Json::array({nullptr})),
       R"({"path":"","value":[null]})"},
      {"status", Envelope{}.WithStatus(204), R"({"path":"","status":204})"},
      {"empty headers", Envelope{}.WithHeaders(Headers()), R"({"headers":{},"path":""})"},
      {"headers sorted by name, set twice replaced",
       Envelope{}.WithHeaders(
           Headers().SetResponseRequired(true).SetCorrelationId("c").SetContentType("a").SetContentType("b")),
       R"({"headers":{"content-type":"b","correlation-id":"c","response-required":true},"path":""})"},
  };
  for (auto& c : cases) EXPECT_EQ(c.env.String(), c.want) << c.name;
}

// The excerpt of a log line is the excerpt of the whole text, at every length around the cut and for
// values that cannot be written.
TEST(DittoEnvelope, ExcerptIsTheExcerptOfTheWholeText) {
  const auto with = [](Json value, int status = 0, std::string path = "/features/config") {
    Envelope e;
    e.WithTopic(LiveMessageTopic({"zavo", "S"}, "x")).WithPath(std::move(path)).WithValue(std::move(value));
    e.WithStatus(status);
    return e;
  };
  // These cover an envelope without a value, one whose value is a written null, a NaN that cannot
  // be encoded, an empty list, and a path that is longer than 300 bytes by itself. The NaN must
  // give the same note even when max leaves no room for the value.
  std::vector<Envelope> envelopes = {
      Envelope{},          Envelope{}.WithNullValue(),
      with(Json(NAN)),     with(Json::array({1, 2}), 204),
      with(Json::array()), with(Json(1), 0, "/features/" + std::string(300, 'p'))};
  // The text before the value is 75 bytes here, so the lengths 0, 10 and 64 cut inside it and only
  // kExcerptBytes can reach the value. Growing n byte by byte moves the two-byte and three-byte
  // characters across the cut, and n % 7 varies how much follows them.
  for (size_t n = 150; n < 300; ++n) {
    envelopes.push_back(with(Json(std::string(n, 'a') + "\xC3\xA9\xE2\x82\xAC" + std::string(n % 7, 'b'))));
    envelopes.push_back(with(Json(std::string(n, 'a')), 200));
  }
  Json numbers = Json::array();
  // The encoded list is close to 589,000 bytes, so its full length has to be right although only
  // the head is put into the excerpt.
  for (int i = 0; i < 100000; ++i) numbers.push_back(i);
  envelopes.push_back(with(std::move(numbers)));
  for (const Envelope& e : envelopes) {
    for (size_t max : {size_t{0}, size_t{10}, size_t{64}, kExcerptBytes}) {
      // The failure message prints an excerpt too, since the whole text may be huge.
      EXPECT_EQ(e.Excerpt(max), Excerpt(e.String(), max)) << Excerpt(e.String()) << " max " << max;
    }
  }
}

TEST(DittoDecodeEnvelope, ReadsMembersWithoutRegardToCaseAndIgnoresUnknownOnes) {
  // "Response-Required" differs in case from the constant that ResponseRequired() looks up, so it
  // is found only by the second pass of Headers::Get.
  auto env = DecodeEnvelope(
      R"({"Topic":"zavo/S/things/live/messages/reboot","HEADERS":{"correlation-id":"c1","Response-Required":true,)"
      R"("x":[1]},"path":"/features/transaction/inbox/messages/reboot","value":{"json_str":"{}"},"status":200,)"
      R"("revision":3,"extra":{"a":1}})");
  ASSERT_THAT(env, IsOk());
  ASSERT_TRUE(env->topic.has_value());
  EXPECT_EQ(env->topic->action, "reboot");
  EXPECT_EQ(env->headers.CorrelationId(), "c1");
  EXPECT_EQ(env->headers.ResponseRequired(), true);
  EXPECT_EQ(env->headers.ContentType(), std::nullopt);
  EXPECT_EQ(env->path, "/features/transaction/inbox/messages/reboot");
  // The text "{}" inside the value stays a string; decoding does not parse it as JSON of its own.
  EXPECT_EQ(env->value, (Json{{"json_str", "{}"}}));
  EXPECT_EQ(env->status, 200);
}

TEST(DittoDecodeEnvelope, TreatsNullAsAbsentAndKeepsHeaderValuesOfAnyKind) {
  auto env = DecodeEnvelope(R"({"topic":null,"headers":{"correlation-id":5},"path":null,"value":null})");
  ASSERT_THAT(env, IsOk());
  EXPECT_FALSE(env->topic.has_value());
  EXPECT_FALSE(env->value.has_value());
  // The number 5 is kept as a header, but the accessor for texts does not convert it. Get still
  // finds it, which tells a header of another kind from an absent one.
  EXPECT_EQ(env->headers.CorrelationId(), std::nullopt);
  ASSERT_NE(env->headers.Get("correlation-id"), nullptr);
}

TEST(DittoDecodeEnvelope, RefusesWrongKindsAndInvalidTopics) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The empty text already fails in the JSON decoder, "[]" and "\"x\"" fail as documents that are
  // no object, and the rest fail in a single member. 99999999999 is an integer but does not fit an
  // int. The last topic has nothing after its final slash.
  const Case cases[] = {
      {"", "json:"},
      {"[]", "cannot unmarshal []interface {} into a Ditto envelope"},
      {"\"x\"", "cannot unmarshal string"},
      {R"({"topic":5})", "into envelope member topic"},
      {R"({"path":{}})", "into envelope member path"},
      {R"({"headers":"h"})", "into envelope member headers"},
      {R"({"status":"204"})", "into envelope member status"},
      {R"({"status":204.5})", "into envelope member status"},
      {R"({"status":99999999999})", "into envelope member status"},
      {R"({"topic":"zavo/S/things/live/messages/"})", "invalid Ditto topic"},
  };
  for (const auto& c : cases) EXPECT_THAT(DecodeEnvelope(c.text), HasErrorContaining(c.reason)) << c.text;
  // An envelope with another one after a NUL is no envelope.
  const std::string two("{\"path\":\"/features/a\"}\0{\"path\":\"/features/b\"}", 45);
  EXPECT_THAT(DecodeEnvelope(two), HasErrorContaining("last read: '<U+0000>'; expected end of input"));
}

TEST(DittoDecodeEnvelope, RepairsInvalidUtf8AndRoundTrips) {
  auto env = DecodeEnvelope("{\"path\":\"/features/x\",\"value\":\"\xff\xfe\"}");
  ASSERT_THAT(env, IsOk());
  // The two invalid bytes FF FE become a single U+FFFD, not one each.
  EXPECT_EQ(env->value, Json("\xEF\xBF\xBD"));
  auto again = DecodeEnvelope(env->String());
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->String(), env->String());
}

TEST(DittoPaths, FormFeatureAndMqttTopics) {
  EXPECT_EQ(FeaturePath("transaction"), "/features/transaction");
  EXPECT_EQ(InboxMessagePath("Metrics", "request"), "/features/Metrics/inbox/messages/request");
  EXPECT_EQ(RequestTopic("C", "diagnosis"), "command///req/C/diagnosis");
  EXPECT_EQ(ResponseTopic("r1", 204), "command///res/r1/204");
  struct Case {
    const char* topic;
    const char* id;
    const char* subject;
  };
  // After the accepted first case, the others have an empty id, a level too many, an empty
  // subject, no subject level, and a name where the empty levels belong. A refused topic leaves
  // both fields empty, even when one of them could be read.
  const Case cases[] = {
      {"command///req/C/diagnosis", "C", "diagnosis"},
      {"command///req//diagnosis", "", ""},
      {"command///req/C/a/b", "", ""},
      {"command///req/C/", "", ""},
      {"command///req/C", "", ""},
      {"command//zavo:S:T/req/C/x", "", ""},
  };
  for (const auto& c : cases) {
    auto p = ParseRequestTopic(c.topic);
    EXPECT_EQ(p.request_id, c.id) << c.topic;
    EXPECT_EQ(p.subject, c.subject) << c.topic;
  }
}

// An envelope whose value is a list of 500,000 numbers: decoded whole without a bound, refused before its
// value is built with one, as an envelope whose text does not decode is refused.
TEST(DittoDecodeEnvelope, RefusesAnEnvelopeOfMoreValuesThanTheBound) {
  // The first 0 and 499,999 repeats of ",0" make the 500,000 elements.
  std::string numbers = "[0";
  for (int i = 1; i < 500000; ++i) numbers += ",0";
  numbers += "]";
  const std::string text =
      R"({"topic":"zavo/SN1/things/live/messages/x","headers":{},"path":"/features/config","value":)" +
      numbers + "}";
  const JsonLimits bound{.max_values = 10000};
  EXPECT_THAT(DecodeEnvelope(text, bound), HasError("json: more than 10000 values"));
  // The call consumes its argument, so it gets a copy; text is decoded again below.
  EXPECT_THAT(DecodeEnvelopeTaking(std::string(text), bound), HasError("json: more than 10000 values"));
  auto whole = DecodeEnvelope(text);
  ASSERT_THAT(whole, IsOk());
  EXPECT_EQ(whole->value->size(), 500000u);
  // A command as the connector writes it is far within the bound.
  const std::string command =
      R"({"topic":"zavo/SN1/things/live/messages/response","headers":{"content-type":"application/json",)"
      R"("correlation-id":"m-2"},"path":"/features/config/inbox/messages/response","value":{"status":2,)"
      R"("message":"m","msg_id":"x"}})";
  // Objects count as values as well as what they hold, which makes ten for this command against a
  // bound of 10,000.
  EXPECT_THAT(DecodeEnvelope(command, bound), IsOk());
}

}  // namespace
}  // namespace zavo::ditto
