// MQTT 3.1.1 control packets: the client's encoders and the decoder of what a broker sends.
//
// Encoders return the whole packet as it goes on the wire, except PUBLISH, whose payload follows the
// encoded header separately (so a large payload is never copied into a packet buffer). They fail for
// what the protocol cannot encode: a string over 65,535 bytes, a packet over 268,435,455 bytes of
// remaining length. Every failure names what is wrong, for example "topic of 70000 bytes is longer
// than MQTT allows (65535 bytes)".
//
// The decoder is fed the stream's bytes in pieces of any size and hands out each complete packet. It
// refuses (and then stays failed) what no broker may send: a reserved packet type, wrong fixed-header
// flags, a remaining length over four bytes, a packet other than PUBLISH over the decoder's limit, a
// PUBLISH with QoS 3, a PUBLISH with QoS 1 or 2 and packet identifier 0, a packet whose fields overrun
// it, an acknowledgement of the wrong size. Its errors
// start with "malformed packet: ". A PUBLISH over the limit is no error: its topic and packet identifier
// are read, its payload is read through and thrown away as it arrives (never held), and the packet is
// handed out with an empty payload and `discarded` set to the payload's size, so that the receiver can
// still acknowledge it. The memory it holds follows the bytes that arrive, never what a header claims:
// a partial packet holds at most about twice the bytes that have arrived plus a fixed amount. A PUBLISH
// costs one allocation for its topic (none when short) and one for its payload, reserved at once for
// the size its header gives (address space within the limit; its pages are touched only as the bytes
// arrive), filled in place and moved out.
//
// Thread-safety: the functions keep no state; a Decoder is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/mqtt/connection.h"

namespace zavo::mqtt::packet {

enum class Type : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The largest remaining length the protocol can encode.
inline constexpr size_t kMaxRemainingLength = 268'435'455;

struct ConnectFields {
  std::string_view client_id;
  bool clean_session = true;
  uint16_t keep_alive_seconds = 60;
  const Will* will = nullptr;
  // The user name flag is set when username is given, and then the password flag too, also for an
  // empty password (MQTT 3.1.1 has no password without a user name).
  std::optional<std::string_view> username = {};
  std::string_view password = {};
};
[[nodiscard]] Result<std::string> EncodeConnect(const ConnectFields& fields);

// The fixed header, topic and (for QoS 1 and 2) packet identifier of a PUBLISH whose payload has
// payload_size bytes; the payload follows on the wire. QoS 1 and 2 need a non-zero packet identifier.
[[nodiscard]] Result<std::string> EncodePublishHeader(std::string_view topic, size_t payload_size, int qos,
                                                      bool retain, bool dup, uint16_t packet_id);
// SUBSCRIBE and UNSUBSCRIBE need a non-zero packet identifier and at least one filter.
[[nodiscard]] Result<std::string> EncodeSubscribe(uint16_t packet_id, const std::vector<Filter>& filters);
[[nodiscard]] Result<std::string> EncodeUnsubscribe(uint16_t packet_id,
                                                    const std::vector<std::string>& filters);
// PUBACK, PUBREC, PUBREL (with its required flags) and PUBCOMP.
[[nodiscard]] std::string EncodeAck(Type type, uint16_t packet_id);
[[nodiscard]] std::string_view Pingreq();
[[nodiscard]] std::string_view Disconnect();

// One decoded packet. For PUBLISH: topic, packet_id (0 at QoS 0) and payload are filled. For every other
// type: body holds the variable header and payload as received.
struct Packet {
  Type type{};
  uint8_t flags = 0;  // the low four bits of the fixed header (PUBLISH: dup, QoS, retain)
  std::string topic = {};
  uint16_t packet_id = 0;
  std::string payload = {};
  std::string body = {};
  // PUBLISH over the decoder's limit: the size of the payload that was read and thrown away (payload
  // is then empty).
  std::optional<size_t> discarded = {};

  [[nodiscard]] int qos() const { return (flags >> 1) & 3; }
  [[nodiscard]] bool retain() const { return (flags & 1) != 0; }
  [[nodiscard]] bool dup() const { return (flags & 8) != 0; }

  bool operator==(const Packet&) const = default;
};

class Decoder {
 public:
  // Packets whose remaining length exceeds max_remaining are refused, except PUBLISH, whose payload is
  // then thrown away (see above).
  explicit Decoder(size_t max_remaining = kMaxRemainingLength);

  // Consumes all of `bytes` and appends each packet completed by them to `out`. Fails for a malformed
  // packet; the packets completed before it are in `out`.
  [[nodiscard]] Status Feed(std::string_view bytes, std::vector<Packet>& out);

  // True between packets (no partial packet is held).
  [[nodiscard]] bool Idle() const;

  // The bytes of memory the partial packet holds now (0 when Idle); the untouched rest of a payload's
  // reservation does not count.
  [[nodiscard]] size_t HeldCapacity() const;

 private:
  enum class Stage : uint8_t { kType, kLength, kTopicLength, kTopic, kPacketId, kPayload, kSkip, kBody };

  [[nodiscard]] Status Failed(std::string what);
  [[nodiscard]] Status StartPacket(uint8_t first_byte);
  [[nodiscard]] Status StartBody();
  // After the topic and packet identifier: the payload is read, or skipped over the limit.
  void StartPayload(std::vector<Packet>& out);
  void Finish(std::vector<Packet>& out);

  const size_t max_remaining_;
  Stage stage_ = Stage::kType;
  uint8_t length_shift_ = 0;
  uint8_t small_size_ = 0;  // bytes of the two-byte field being read
  uint8_t small_[2] = {};
  size_t length_ = 0;      // remaining length of the current packet
  size_t left_ = 0;        // its bytes still to come
  size_t field_size_ = 0;  // PUBLISH: the topic's length, then the payload's
  Packet current_;
  std::optional<Error> error_;  // once failed, every later Feed fails with it
};

struct Connack {
  bool session_present = false;
  int return_code = 0;
};
[[nodiscard]] Result<Connack> ParseConnack(const Packet& p);
// The packet identifier of a PUBACK, PUBREC, PUBREL, PUBCOMP or UNSUBACK.
[[nodiscard]] Result<uint16_t> ParseAckId(const Packet& p);
struct Suback {
  uint16_t packet_id = 0;
  std::vector<uint8_t> return_codes;  // 0, 1, 2: granted QoS; 0x80: refused
};
[[nodiscard]] Result<Suback> ParseSuback(const Packet& p);

// "CONNECT", "PUBLISH", ...; "reserved packet type" for a value that names none.
[[nodiscard]] std::string_view TypeName(Type type);

}  // namespace zavo::mqtt::packet
