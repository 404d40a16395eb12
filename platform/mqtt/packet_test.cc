/*
 * Checks the MQTT encoders, the stream decoder and the acknowledgement parsers against packets
 * written out byte by byte. Encoder tests compare each result with the expected wire bytes or
 * error text. Decoder tests feed valid, malformed and oversized streams in differently sized
 * pieces, since the packets that come out must not depend on how the bytes were cut. Small helpers
 * build the bytes and the expected packets, and tables of named cases run through one loop per
 * test. Each decoder run starts with a new Decoder, because one that has failed stays failed.
 */
#include "platform/mqtt/packet.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace zavo::mqtt::packet {

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it must stay in
// the namespace of Packet, outside the unnamed one below. It prints sizes rather than contents to
// keep a failure with a 20,000-byte payload readable; two packets that differ only in the bytes of
// a payload therefore print alike.
void PrintTo(const Packet& p, std::ostream* os) {
  *os << TypeName(p.type) << " flags=" << int{p.flags} << " topic=\"" << p.topic << "\" id=" << p.packet_id
      << " payload=" << p.payload.size() << " bytes body=" << p.body.size() << " bytes";
}

namespace {

// Bytes written as hex pairs, spaces ignored: H("30 08") + "a/b".
std::string H(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    // Spaces may stand between pairs only, never inside one, because the two digits are taken
    // together below.
    if (hex[i] == ' ') continue;
    // The number passes through char unchanged as a bit pattern: "D4" becomes 212 and then the
    // byte 0xD4. Text that is not hex makes std::stoi throw, which fails the test that wrote it.
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    // Together with the loop's own step this moves past both digits of the pair.
    ++i;
  }
  return out;
}

// Builds an expected PUBLISH. The flags are the low four bits of the first byte: 0x0B is dup (8),
// QoS 1 (1 shifted left by one, 2) and retain (1). Body and discarded keep their defaults, and
// these count too, since packets are compared field by field.
Packet Publish(std::string topic, std::string payload, uint8_t flags = 0, uint16_t id = 0) {
  return Packet{.type = Type::kPublish,
                .flags = flags,
                .topic = std::move(topic),
                .packet_id = id,
                .payload = std::move(payload)};
}
// Builds an expected packet of any type but PUBLISH. An acknowledgement's identifier stays in the
// body as two raw bytes, so packet_id remains 0 here; ParseAckId is what reads it.
Packet Other(Type type, std::string body, uint8_t flags = 0) {
  return Packet{.type = type, .flags = flags, .body = std::move(body)};
}

// ---- Encoders

struct EncodeCase {
  std::string name;
  // Held as a function so that the encoder runs inside the loop, under the trace that names its
  // case.
  std::function<Result<std::string>()> encode;
  std::string want;
};

// With the one-byte topic at QoS 0, the remaining length is 2 (topic length) + 1 (topic) +
// payload_size, which is why the cases below subtract 3. Only the size is passed, so the largest
// packet is tested without allocating its payload.
Result<std::string> PublishHeader(size_t payload_size) {
  return EncodePublishHeader("t", payload_size, 0, false, false, 0);
}

// Expected bytes are spelled out by hand instead of being read back with the decoder, so a mistake
// shared by encoder and decoder would still show.
TEST(PacketEncode, WritesTheBytesOfTheStandard) {
  const Will will{.topic = "w", .payload = "bye", .qos = 1, .retain = true};
  // Long enough to push the remaining length past 127: 10 fixed bytes + 2 for the id's length +
  // 200 = 212. The low seven bits are 84 (0x54), sent with the continuation bit as D4, and the
  // rest is 01.
  const std::string long_id(200, 'c');
  // The remaining length carries seven bits per byte, so the cases sit on both sides of each step:
  // 127 and 128, 16383 and 16384, 2097151 and 2097152, then the maximum. The QoS 0 case passes
  // identifier 77 to show that it is not written.
  const std::vector<EncodeCase> cases = {
      {"connect minimal", [] { return EncodeConnect({.client_id = "c"}); },
       H("10 0D 00 04") + "MQTT" + H("04 02 00 3C 00 01") + "c"},
      {"connect with will, user name and password",
       [&] {
         // These fields give the flags byte EC: user name 80, password 40, will retain 20, will
         // QoS 1 as 08, will 04, and clean session (02) left out. The remaining length 1D is 29:
         // 10 fixed bytes, then 4 + 3 + 5 + 3 + 4 for the five strings with their two-byte
         // lengths.
         return EncodeConnect({.client_id = "id",
                               .clean_session = false,
                               .keep_alive_seconds = 0x0102,
                               .will = &will,
                               .username = "u",
                               .password = "pw"});
       },
       H("10 1D 00 04") + "MQTT" + H("04 EC 01 02 00 02") + "id" + H("00 01") + "w" + H("00 03") + "bye" +
           H("00 01") + "u" + H("00 02") + "pw"},
      {"connect with a user name sends the password also when empty",
       [] { return EncodeConnect({.client_id = "", .username = "", .password = ""}); },
       H("10 10 00 04") + "MQTT" + H("04 C2 00 3C 00 00 00 00 00 00")},
      {"connect drops a password without user name",
       [] { return EncodeConnect({.client_id = "c", .password = "pw"}); },
       H("10 0D 00 04") + "MQTT" + H("04 02 00 3C 00 01") + "c"},
      {"connect of two-byte remaining length", [&] { return EncodeConnect({.client_id = long_id}); },
       H("10 D4 01 00 04") + "MQTT" + H("04 02 00 3C 00 C8") + long_id},
      {"publish QoS 0 header", [] { return EncodePublishHeader("a/b", 3, 0, false, false, 77); },
       H("30 08 00 03") + "a/b"},
      {"publish QoS 1 dup retain", [] { return EncodePublishHeader("a/b", 0, 1, true, true, 0x1234); },
       H("3B 07 00 03") + "a/b" + H("12 34")},
      {"publish QoS 2", [] { return EncodePublishHeader("a/b", 1, 2, false, false, 1); },
       H("34 08 00 03") + "a/b" + H("00 01")},
      {"remaining length 127", [] { return PublishHeader(127 - 3); }, H("30 7F 00 01") + "t"},
      {"remaining length 128", [] { return PublishHeader(128 - 3); }, H("30 80 01 00 01") + "t"},
      {"remaining length 16383", [] { return PublishHeader(16383 - 3); }, H("30 FF 7F 00 01") + "t"},
      {"remaining length 16384", [] { return PublishHeader(16384 - 3); }, H("30 80 80 01 00 01") + "t"},
      {"remaining length 2097151", [] { return PublishHeader(2097151 - 3); }, H("30 FF FF 7F 00 01") + "t"},
      {"remaining length 2097152", [] { return PublishHeader(2097152 - 3); },
       H("30 80 80 80 01 00 01") + "t"},
      {"remaining length at the maximum", [] { return PublishHeader(kMaxRemainingLength - 3); },
       H("30 FF FF FF 7F 00 01") + "t"},
      {"subscribe", [] { return EncodeSubscribe(10, {{"a/#", 1}, {"b", 2}}); },
       H("82 0C 00 0A 00 03") + "a/#" + H("01 00 01") + "b" + H("02")},
      {"unsubscribe", [] { return EncodeUnsubscribe(11, {"a/#", "b"}); },
       H("A2 0A 00 0B 00 03") + "a/#" + H("00 01") + "b"},
      {"puback", [] { return EncodeAck(Type::kPuback, 0x1234); }, H("40 02 12 34")},
      {"pubrec", [] { return EncodeAck(Type::kPubrec, 1); }, H("50 02 00 01")},
      {"pubrel", [] { return EncodeAck(Type::kPubrel, 1); }, H("62 02 00 01")},
      {"pubcomp", [] { return EncodeAck(Type::kPubcomp, 0xFFFF); }, H("70 02 FF FF")},
      {"pingreq", [] { return std::string(Pingreq()); }, H("C0 00")},
      {"disconnect", [] { return std::string(Disconnect()); }, H("E0 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.encode();
    // Must be an ASSERT: the next line reads the value, which a failed result does not have.
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
  }
}

struct EncodeErrorCase {
  std::string name;
  std::function<Status()> encode;
  std::string error;
};

// Reduces a result of whatever type to its status, so that calls returning different types fit in
// one table; the parser test below uses it for three of them.
template <class T>
Status Drop(const Result<T>& r) {
  // The error passes on unchanged, since its text is what the cases compare.
  if (!r) return std::unexpected(r.error());
  return kOk;
}

TEST(PacketEncode, RefusesWhatMqttCannotCarry) {
  const std::string s65535(65535, 'x'), s65536(65536, 'x'), s70000(70000, 'x');
  // ConnectFields takes a pointer to the will, so these objects have to live until the loop below
  // has run the lambdas.
  const Will long_will_topic{.topic = s65536, .payload = ""},
      long_will_message{.topic = "w", .payload = s65536}, bad_will_qos{.topic = "w", .payload = "", .qos = 3};
  // Each case has a single fault, so the expected text does not depend on the order of the
  // encoder's checks. For the payload limits, kMaxRemainingLength - 2 plus the 3 bytes before it
  // is one too many, while SIZE_MAX plus 3 wraps round to 2, which a check of the plain sum would
  // let through.
  const std::vector<EncodeErrorCase> cases = {
      {"topic", [&] { return Drop(EncodePublishHeader(s70000, 0, 0, false, false, 0)); },
       "topic of 70000 bytes is longer than MQTT allows (65535 bytes)"},
      {"payload one over", [] { return Drop(PublishHeader(kMaxRemainingLength - 2)); },
       "PUBLISH payload of 268435453 bytes on a topic of 1 bytes is longer than MQTT allows (268435455 bytes "
       "after "
       "the fixed header)"},
      {"payload that would wrap", [] { return Drop(PublishHeader(SIZE_MAX)); },
       fmt::format(
           "PUBLISH payload of {} bytes on a topic of 1 bytes is longer than MQTT allows (268435455 bytes "
           "after the fixed header)",
           SIZE_MAX)},
      {"QoS 3", [] { return Drop(EncodePublishHeader("t", 0, 3, false, false, 1)); },
       "QoS 3 is not 0, 1 or 2"},
      {"QoS -1", [] { return Drop(EncodePublishHeader("t", 0, -1, false, false, 1)); },
       "QoS -1 is not 0, 1 or 2"},
      {"publish id 0", [] { return Drop(EncodePublishHeader("t", 0, 1, false, false, 0)); },
       "PUBLISH needs a packet identifier other than 0"},
      {"client id", [&] { return Drop(EncodeConnect({.client_id = s65536})); },
       "client id of 65536 bytes is longer than MQTT allows (65535 bytes)"},
      {"will topic", [&] { return Drop(EncodeConnect({.client_id = "c", .will = &long_will_topic})); },
       "will topic of 65536 bytes is longer than MQTT allows (65535 bytes)"},
      {"will message", [&] { return Drop(EncodeConnect({.client_id = "c", .will = &long_will_message})); },
       "will message of 65536 bytes is longer than MQTT allows (65535 bytes)"},
      {"will QoS", [&] { return Drop(EncodeConnect({.client_id = "c", .will = &bad_will_qos})); },
       "will QoS 3 is not 0, 1 or 2"},
      {"user name", [&] { return Drop(EncodeConnect({.client_id = "c", .username = s65536})); },
       "user name of 65536 bytes is longer than MQTT allows (65535 bytes)"},
      {"password",
       [&] { return Drop(EncodeConnect({.client_id = "c", .username = "u", .password = s65536})); },
       "password of 65536 bytes is longer than MQTT allows (65535 bytes)"},
      {"subscribe without filter", [] { return Drop(EncodeSubscribe(1, {})); },
       "SUBSCRIBE needs at least one topic filter"},
      {"subscribe id 0", [] { return Drop(EncodeSubscribe(0, {{"a", 0}})); },
       "SUBSCRIBE needs a packet identifier other than 0"},
      {"subscribe QoS", [] { return Drop(EncodeSubscribe(1, {{"a", 0}, {"b", 3}})); },
       "QoS 3 is not 0, 1 or 2"},
      {"subscribe filter", [&] { return Drop(EncodeSubscribe(1, {{s65536, 0}})); },
       "topic filter of 65536 bytes is longer than MQTT allows (65535 bytes)"},
      {"unsubscribe without filter", [] { return Drop(EncodeUnsubscribe(1, {})); },
       "UNSUBSCRIBE needs at least one topic filter"},
      {"unsubscribe id 0", [] { return Drop(EncodeUnsubscribe(0, {"a"})); },
       "UNSUBSCRIBE needs a packet identifier other than 0"},
      {"unsubscribe filter", [&] { return Drop(EncodeUnsubscribe(1, {"a", s65536})); },
       "topic filter of 65536 bytes is longer than MQTT allows (65535 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.encode(), HasError(c.error));
  }
  // The largest strings still go.
  EXPECT_THAT(EncodePublishHeader(s65535, 0, 0, false, false, 0), IsOk());
  // The 65,535-byte limit holds for each string on its own: these three make a packet of 10 + 3 *
  // 65537 = 196,621 bytes of remaining length, still far below the packet limit.
  EXPECT_THAT(EncodeConnect({.client_id = s65535, .username = s65535, .password = s65535}), IsOk());
}

// ---- Decoder

struct StreamCase {
  std::string name;
  std::string bytes;
  // In the order in which the stream completes them.
  std::vector<Packet> want;
  std::vector<size_t> starts = {0};  // where each case joined into this stream begins
};

// Returns each case alone and then all of them joined, which shows that no state of one packet
// leaks into the next.
std::vector<StreamCase> ValidStreams() {
  const std::string big(20000, 'p');  // a three-byte remaining length
  // The decoder reads back what the encoder wrote, so the two must agree. The remaining length is
  // 2 + 14 + 2 + 20000 = 20018, and QoS 1 gives the flags 0x02.
  auto big_header = EncodePublishHeader("big/topic/name", big.size(), 1, false, false, 9);
  std::vector<StreamCase> cases = {
      {"connack", H("20 02 01 05"), {Other(Type::kConnack, H("01 05"))}},
      {"publish QoS 0", H("30 08 00 03") + "a/b" + "xyz", {Publish("a/b", "xyz")}},
      {"publish QoS 1 dup retain",
       H("3B 09 00 03") + "a/b" + H("12 34") + "hi",
       {Publish("a/b", "hi", 0x0B, 0x1234)}},
      {"publish QoS 2 empty payload", H("34 07 00 03") + "a/b" + H("00 07"), {Publish("a/b", "", 0x04, 7)}},
      {"publish QoS 0 empty payload", H("30 03 00 01") + "t", {Publish("t", "")}},
      {"publish as the encoder writes it", *big_header + big, {Publish("big/topic/name", big, 0x02, 9)}},
      {"acknowledgements",
       H("40 02 00 01 50 02 00 02 62 02 00 03 70 02 00 04 90 04 00 05 00 80 B0 02 00 06 D0 00"),
       {Other(Type::kPuback, H("00 01")), Other(Type::kPubrec, H("00 02")),
        Other(Type::kPubrel, H("00 03"), 2), Other(Type::kPubcomp, H("00 04")),
        Other(Type::kSuback, H("00 05 00 80")), Other(Type::kUnsuback, H("00 06")),
        Other(Type::kPingresp, "")}},
  };
  // Everything above as one stream.
  StreamCase all{"all in one stream", "", {}, {}};
  for (const auto& c : cases) {
    // The offset is taken before the bytes are appended, so it is where this case begins: 0, then
    // 4 after the CONNACK, then 14 after the ten-byte PUBLISH. The joined case is created with an
    // empty list instead of the default {0}, otherwise 0 would stand in it twice.
    all.starts.push_back(all.bytes.size());
    all.bytes += c.bytes;
    all.want.insert(all.want.end(), c.want.begin(), c.want.end());
  }
  // Added only after the loop, since growing the vector while it is being walked would invalidate
  // the iteration.
  cases.push_back(std::move(all));
  return cases;
}

// Feeds bytes in the pieces that split_at chooses, checking that the decoder is idle exactly between packets.
std::vector<Packet> DecodeSplit(const std::string& bytes, const std::vector<size_t>& split_at) {
  Decoder d;
  std::vector<Packet> out;
  size_t from = 0;
  for (size_t i = 0; i <= split_at.size(); ++i) {
    // The last piece runs to the end, so an empty split_at feeds everything at once. Places must
    // be in ascending order, or to - from would wrap. A place at 0 or at the very end makes an
    // empty piece, which Feed has to accept without effect.
    const size_t to = i < split_at.size() ? split_at[i] : bytes.size();
    EXPECT_THAT(d.Feed(std::string_view(bytes).substr(from, to - from), out), IsOk());
    from = to;
  }
  // Holds only for bytes that end with a complete packet. The capacity check after it shows that
  // the buffers left with the packets instead of staying in the decoder.
  EXPECT_TRUE(d.Idle());
  EXPECT_EQ(d.HeldCapacity(), 0u);
  return out;
}

// The places to cut a stream in two: every place within the first and last 64 bytes of each case joined
// into it (so at and inside every field of every header, and around the payload's first and last bytes),
// and inside a longer payload its middle and the places at each power of two from its start, so that the
// first piece comes in every order of size. (The run of one byte at a time below cuts at every place.)
std::vector<size_t> SplitPlaces(const StreamCase& c) {
  constexpr size_t kEdge = 64;
  // A set, because the ranges below overlap for short cases, and it hands the places back sorted
  // and without repeats.
  std::set<size_t> at;
  for (size_t i = 0; i < c.starts.size(); ++i) {
    // A case ends where the next one begins, the last one at the end of the stream.
    const size_t from = c.starts[i], to = i + 1 < c.starts.size() ? c.starts[i + 1] : c.bytes.size();
    // The second condition keeps both places inside the case: with four bytes, k stops at 4 and
    // both directions cover 0 to 4.
    for (size_t k = 0; k <= kEdge && from + k <= to; ++k) {
      at.insert(from + k);
      at.insert(to - k);
    }
    // Takes the neighbours of each power of two as well, for example 4095, 4096 and 4097. Since
    // from + step is below to, even the place after it stays within the case. The 20,022-byte case
    // gets 156 places this way instead of some 20,000, each of which costs a full decode.
    for (size_t step = 1; from + step < to; step *= 2) {
      at.insert(from + step - 1);
      at.insert(from + step);
      at.insert(from + step + 1);
    }
    at.insert(from + (to - from) / 2);
  }
  return {at.begin(), at.end()};
}

TEST(PacketDecode, ValidStreamsInAnySplit) {
  for (const auto& c : ValidStreams()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeSplit(c.bytes, {}), c.want) << "whole";
    for (const size_t at : SplitPlaces(c)) {
      // An ASSERT, so that one fault in the decoder stops at the first bad place instead of
      // reporting every place after it.
      ASSERT_EQ(DecodeSplit(c.bytes, {at}), c.want) << "split at " << at;
    }
    std::vector<size_t> every;
    // Runs from 1 to size - 1, which gives pieces of exactly one byte and no empty ones.
    for (size_t at = 1; at < c.bytes.size(); ++at) every.push_back(at);
    EXPECT_EQ(DecodeSplit(c.bytes, every), c.want) << "one byte at a time";
  }
}

TEST(PacketDecode, IdleOnlyBetweenPackets) {
  Decoder d;
  std::vector<Packet> out;
  // A QoS 1 PUBLISH with every field present: the remaining length 6 is 2 (topic length) + 1
  // (topic) + 2 (identifier) + 1 (payload).
  const std::string bytes = H("32 06 00 01") + "t" + H("00 01") + "x";
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The piece is a temporary string that is gone after this statement, so the test also relies
    // on the decoder copying what it needs and keeping no view into its input.
    ASSERT_THAT(d.Feed(bytes.substr(i, 1), out), IsOk());
    EXPECT_EQ(d.Idle(), i + 1 == bytes.size()) << i;
  }
  EXPECT_EQ(out, std::vector<Packet>{Publish("t", "x", 0x02, 1)});
}

struct MalformedCase {
  std::string name;
  std::string bytes;
  // Without the prefix "malformed packet: ", which the test adds.
  std::string error;
  // The default admits every length that can be encoded, so only cases that set a lower limit can
  // fail because of it.
  size_t limit = kMaxRemainingLength;
};

TEST(PacketDecode, RefusesMalformedPackets) {
  // Many cases stop after the fixed header: "90 65" claims 101 bytes and sends none, yet must fail
  // at once instead of waiting for them. In "topic overruns" the packet has 4 bytes, 2 go to the
  // topic length, and a topic of 5 cannot fit in the other 2. In the last case 2 + 3 uses up all 5
  // bytes and leaves none for the identifier.
  const std::vector<MalformedCase> cases = {
      {"type 0", H("00 00"), "reserved packet type 0"},
      {"type 15", H("F0 00"), "reserved packet type 15"},
      {"connect", H("10 00"), "CONNECT is not sent by a broker"},
      {"subscribe", H("82 00"), "SUBSCRIBE is not sent by a broker"},
      {"unsubscribe", H("A2 00"), "UNSUBSCRIBE is not sent by a broker"},
      {"pingreq", H("C0 00"), "PINGREQ is not sent by a broker"},
      {"disconnect", H("E0 00"), "DISCONNECT is not sent by a broker"},
      {"connack flags", H("21 02 00 00"), "CONNACK with flags 0x1 (must be 0x0)"},
      {"puback flags", H("42 02 00 01"), "PUBACK with flags 0x2 (must be 0x0)"},
      {"pubrec flags", H("58 02 00 01"), "PUBREC with flags 0x8 (must be 0x0)"},
      {"pubrel flags", H("60 02 00 01"), "PUBREL with flags 0x0 (must be 0x2)"},
      {"pubcomp flags", H("72 02 00 01"), "PUBCOMP with flags 0x2 (must be 0x0)"},
      {"suback flags", H("92 03 00 01 00"), "SUBACK with flags 0x2 (must be 0x0)"},
      {"unsuback flags", H("B1 02 00 01"), "UNSUBACK with flags 0x1 (must be 0x0)"},
      {"pingresp flags", H("D4 00"), "PINGRESP with flags 0x4 (must be 0x0)"},
      {"publish QoS 3", H("36 03 00 01") + "t", "PUBLISH with QoS 3"},
      {"remaining length of five bytes", H("30 FF FF FF FF 01"), "remaining length longer than 4 bytes"},
      {"over the limit", H("90 65"), "SUBACK of 101 bytes is over the limit of 100 bytes", 100},
      {"over the limit, four-byte length", H("90 FF FF FF 7F"),
       "SUBACK of 268435455 bytes is over the limit of 16777216 bytes", 16777216},
      {"connack size", H("20 03 00 00 00"), "CONNACK of 3 bytes (must be 2)"},
      {"puback size", H("40 01 00"), "PUBACK of 1 bytes (must be 2)"},
      {"huge pubrel", H("62 FF FF FF 7F"), "PUBREL of 268435455 bytes (must be 2)"},
      {"unsuback size", H("B0 00"), "UNSUBACK of 0 bytes (must be 2)"},
      {"pingresp size", H("D0 01 00"), "PINGRESP of 1 bytes (must be 0)"},
      {"suback size", H("90 02 00 01"), "SUBACK of 2 bytes (must be at least 3)"},
      {"publish without topic length", H("30 01 00"), "PUBLISH of 1 bytes is too short for its topic length"},
      {"publish QoS 1 without packet identifier", H("32 03 00 00 00"),
       "PUBLISH of 3 bytes is too short for its topic length and packet identifier"},
      {"publish QoS 1 with packet identifier 0", H("32 05 00 01") + "t" + H("00 00"),
       "PUBLISH with QoS 1 and packet identifier 0"},
      {"publish QoS 2 with packet identifier 0", H("34 06 00 01") + "t" + H("00 00") + "x",
       "PUBLISH with QoS 2 and packet identifier 0"},
      {"topic overruns", H("30 04 00 05") + "ab", "PUBLISH topic of 5 bytes overruns the packet of 4 bytes"},
      {"topic leaves no room for the identifier", H("32 05 00 03") + "abc",
       "PUBLISH topic of 3 bytes and packet identifier overruns the packet of 5 bytes"},
  };
  // Serves twice: put before the bad bytes it must still be handed out, and fed again afterwards
  // it must be refused although it is valid.
  const std::string good = H("40 02 00 01");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = "malformed packet: " + c.error;
    const std::string bytes = good + c.bytes;
    {  // whole: the packet before the bad one is handed out, and the decoder stays failed
      Decoder d(c.limit);
      std::vector<Packet> out;
      EXPECT_THAT(d.Feed(bytes, out), HasError(want));
      EXPECT_EQ(out, std::vector<Packet>{Other(Type::kPuback, H("00 01"))});
      EXPECT_THAT(d.Feed(good, out), HasError(want));
      // Feed appends, so a count still at 1 shows that the second call added nothing.
      EXPECT_EQ(out.size(), 1u);
    }
    {  // one byte at a time: the error comes with the byte that shows it
      Decoder d(c.limit);
      std::vector<Packet> out;
      // Starts as success because the loop runs for as long as the last Feed succeeded, and so
      // ends right at the first failure.
      Status last = kOk;
      size_t fed = 0;
      while (last && fed < bytes.size()) last = d.Feed(bytes.substr(fed++, 1), out);
      // Had the decoder accepted everything, the loop would have run out of bytes with a success,
      // which does not match here.
      EXPECT_THAT(last, HasError(want));
      EXPECT_EQ(out.size(), 1u);
    }
  }
}

// A PUBLISH over the limit is no error: it comes out with its topic, identifier and flags, an empty
// payload and the payload's size, and the packets around it are decoded as usual. Its payload is never
// held, whatever the pieces it arrives in.
TEST(PacketDecode, PublishOverTheLimitIsReadThroughAndDiscarded) {
  // The last packet of the stream meets this exactly: 2 + 4 for its topic and 94 of payload make
  // 100, and it must keep its payload. The first has 2 + 5 + 2 + 5000 = 5009 and is over.
  constexpr size_t kLimit = 100;
  const std::string big(5000, 'p');
  // The oversized packet comes first, so skipping one byte too many or too few would garble the
  // packets behind it.
  const std::string bytes = *EncodePublishHeader("t/big", big.size(), 1, false, true, 5) + big +
                            *EncodePublishHeader("t", 1, 0, false, false, 0) + "x" + H("40 02 00 01") +
                            *EncodePublishHeader("t/at", kLimit - 6, 0, false, false, 0) +
                            std::string(kLimit - 6, 'q');
  // The flags 0x0a are dup (8) and QoS 1 (2). The identifier is kept because the receiver needs it
  // to acknowledge.
  Packet discarded = Publish("t/big", "", 0x0a, 5);
  discarded.discarded = big.size();
  const std::vector<Packet> want = {discarded, Publish("t", "x"), Other(Type::kPuback, H("00 01")),
                                    Publish("t/at", std::string(kLimit - 6, 'q'))};
  // The whole stream at once, single bytes, sevens that cut headers at shifting offsets, and 4096,
  // whose one cut falls inside the skipped payload so that the second piece holds its end and all
  // later packets.
  for (size_t piece : {bytes.size(), size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    Decoder d(kLimit);
    std::vector<Packet> out;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      ASSERT_THAT(d.Feed(std::string_view(bytes).substr(at, piece), out), IsOk());
      // Checked after every piece, while a packet may be half read. The bound is 328 bytes, so a
      // decoder that collected the 5000-byte payload would go over it in the small pieces.
      ASSERT_LE(d.HeldCapacity(), 2 * kLimit + 128);
    }
    EXPECT_TRUE(d.Idle());
    EXPECT_EQ(out, want);
  }
}

TEST(PacketDecode, MemoryFollowsTheBytesNotTheClaim) {
  // A claimed 256 MB PUBLISH of which little arrives holds little.
  Decoder d;
  std::vector<Packet> out;
  // The length bytes claim the maximum of 268,435,455, and the decoder has its default limit, so
  // the packet is accepted and only 103 bytes of it arrive.
  ASSERT_THAT(d.Feed(H("30 FF FF FF 7F 00 01") + "t" + std::string(100, 'p'), out), IsOk());
  EXPECT_LE(d.HeldCapacity(), 1024u);
  // Trickling in, the buffer stays within twice what arrived (plus the small-string reserve).
  size_t arrived = 100;
  const std::string chunk(1000, 'p');
  for (int i = 0; i < 1000; ++i) {
    ASSERT_THAT(d.Feed(chunk, out), IsOk());
    // Counts payload bytes only; the few header and topic bytes fall under the constant 128 in the
    // check below.
    arrived += chunk.size();
    // Checked at each step, because a buffer that grows in jumps is furthest above the bytes
    // received just after a jump.
    ASSERT_LE(d.HeldCapacity(), 2 * arrived + 128) << i;
  }
  // By now 1,000,100 payload bytes are in, far from the claimed size, so the packet must still be
  // incomplete.
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(d.Idle());

  // A payload that grew piece by piece ends with exactly its size, not rounded up.
  Decoder e;
  // The stream has 7 bytes before the payload, 300,007 in all, so it arrives in 74 pieces. The
  // list `out` is shared with the first decoder, which added nothing to it.
  const size_t size = 300000;
  const std::string bytes = *EncodePublishHeader("t", size, 0, false, false, 0) + std::string(size, 'q');
  for (size_t at = 0; at < bytes.size(); at += 4096) ASSERT_THAT(e.Feed(bytes.substr(at, 4096), out), IsOk());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload.size(), size);
  // A string grown by repeated appending usually ends with spare room, which would stay allocated
  // for as long as the receiver keeps the message.
  EXPECT_EQ(out[0].payload.capacity(), size);
}

// ---- Acknowledgement parsers

TEST(PacketParse, Acknowledgements) {
  // The first byte's lowest bit is session present and the second byte is the return code. A
  // refusal such as 5 is a valid answer, so parsing succeeds and the caller has to look at the
  // code.
  auto connack = ParseConnack(Other(Type::kConnack, H("01 05")));
  ASSERT_THAT(connack, IsOk());
  EXPECT_TRUE(connack->session_present);
  EXPECT_EQ(connack->return_code, 5);
  connack = ParseConnack(Other(Type::kConnack, H("00 00")));
  ASSERT_THAT(connack, IsOk());
  EXPECT_FALSE(connack->session_present);
  EXPECT_EQ(connack->return_code, 0);

  // Two different bytes show the order: the high one comes first, so AB CD is 0xABCD and not
  // 0xCDAB.
  auto id = ParseAckId(Other(Type::kUnsuback, H("AB CD")));
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(*id, 0xABCD);

  // Two bytes of identifier, then one code for each filter. The code 0x80 says that a filter was
  // refused; it is returned as a value among the others and does not make the parse fail.
  auto suback = ParseSuback(Other(Type::kSuback, H("01 02 00 01 02 80")));
  ASSERT_THAT(suback, IsOk());
  EXPECT_EQ(suback->packet_id, 0x0102);
  EXPECT_EQ(suback->return_codes, (std::vector<uint8_t>{0, 1, 2, 0x80}));

  struct Case {
    std::string name;
    std::function<Status()> parse;
    std::string error;
  };
  // Here the texts are complete, prefix included, because a packet of the wrong type is reported
  // as "unexpected ..." without it. Both wrong-type cases have a body of two bytes, which would
  // pass a size check, so only the check of the type can refuse them.
  const std::vector<Case> cases = {
      {"connack flags", [] { return Drop(ParseConnack(Other(Type::kConnack, H("02 00")))); },
       "malformed packet: CONNACK acknowledge flags 0x2 (only the lowest bit may be set)"},
      {"connack size", [] { return Drop(ParseConnack(Other(Type::kConnack, H("00")))); },
       "malformed packet: CONNACK of 1 bytes (must be 2)"},
      {"connack of another type", [] { return Drop(ParseConnack(Other(Type::kPuback, H("00 00")))); },
       "unexpected PUBACK"},
      {"ack id size", [] { return Drop(ParseAckId(Other(Type::kPuback, H("00 01 02")))); },
       "malformed packet: PUBACK of 3 bytes (must be 2)"},
      {"ack id of a suback", [] { return Drop(ParseAckId(Other(Type::kSuback, H("00 01")))); },
       "unexpected SUBACK"},
      {"suback code", [] { return Drop(ParseSuback(Other(Type::kSuback, H("00 01 00 03")))); },
       "malformed packet: SUBACK return code 0x3 (must be 0, 1, 2 or 0x80)"},
      {"suback without codes", [] { return Drop(ParseSuback(Other(Type::kSuback, H("00 01")))); },
       "malformed packet: SUBACK of 2 bytes (must be at least 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.parse(), HasError(c.error));
  }
}

}  // namespace
}  // namespace zavo::mqtt::packet
