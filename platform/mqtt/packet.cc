/*
 * Builds MQTT packets for a client to send and takes apart those a broker sends back. The encoders
 * that return a Result check their input and add up the remaining length before they write, so the
 * sums and the writes must be kept in step by hand. Decoder is a state machine for input cut at
 * arbitrary points: its stage, counts and half-read fields last between Feed calls, and finished
 * packets are appended to the caller's vector. Acknowledgements come out with a raw body, which
 * the Parse functions turn into values.
 */
#include "platform/mqtt/packet.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace zavo::mqtt::packet {
namespace {

constexpr size_t kMaxStringLength = 65535;

constexpr uint8_t FirstByte(Type type, uint8_t flags = 0) { return static_cast<uint8_t>(type) << 4 | flags; }

constexpr size_t VarintSize(size_t n) { return n < 128 ? 1 : n < 16384 ? 2 : n < 2097152 ? 3 : 4; }

// Writes seven bits at a time, lowest first, with the top bit set while more follow: 200 becomes
// 0xC8 0x01. The do-while matters for 0, which still needs one byte.
void PutVarint(std::string& s, size_t n) {
  do {
    auto b = static_cast<uint8_t>(n & 0x7f);
    n >>= 7;
    if (n != 0) b |= 0x80;
    s.push_back(static_cast<char>(b));
  } while (n != 0);
}

void PutU16(std::string& s, size_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

// PutU16 keeps only the low 16 bits, so a longer string would get a wrong length and put the
// reader out of step. Strings from outside go through CheckString first.
void PutString(std::string& s, std::string_view v) {
  PutU16(s, v.size());
  s.append(v);
}

// A packet buffer sized for the whole packet, with its fixed header written.
std::string StartPacket(uint8_t first, size_t remaining) {
  std::string s;
  s.reserve(1 + VarintSize(remaining) + remaining);
  s.push_back(static_cast<char>(first));
  PutVarint(s, remaining);
  return s;
}

Status CheckString(std::string_view what, std::string_view v) {
  if (v.size() > kMaxStringLength) [[unlikely]]
    return Fail(fmt::format("{} of {} bytes is longer than MQTT allows ({} bytes)", what, v.size(),
                            kMaxStringLength));
  return kOk;
}

Status CheckRemaining(Type type, size_t remaining) {
  if (remaining > kMaxRemainingLength) [[unlikely]]
    return Fail(fmt::format("{} of {} bytes is longer than MQTT allows ({} bytes after the fixed header)",
                            TypeName(type), remaining, kMaxRemainingLength));
  return kOk;
}

Status CheckQos(std::string_view what, int qos) {
  if (qos < 0 || qos > 2) [[unlikely]]
    return Fail(fmt::format("{} {} is not 0, 1 or 2", what, qos));
  return kOk;
}

Status CheckPacketId(Type type, uint16_t packet_id) {
  if (packet_id == 0) [[unlikely]]
    return Fail(fmt::format("{} needs a packet identifier other than 0", TypeName(type)));
  return kOk;
}

Error Malformed(std::string_view what) { return Error(fmt::format("malformed packet: {}", what)); }

// The remaining length that the acknowledgements and PINGRESP must have; -1 for the other types.
constexpr int FixedLength(Type type) {
  switch (type) {
    case Type::kConnack:
    case Type::kPuback:
    case Type::kPubrec:
    case Type::kPubrel:
    case Type::kPubcomp:
    case Type::kUnsuback:
      return 2;
    case Type::kPingresp:
      return 0;
    default:
      return -1;
  }
}

// Types without a fixed length pass. The decoder calls this on the announced length, before any
// body byte arrives; the parsers call it on the actual body so that they can index it.
Status CheckLength(Type type, size_t length) {
  const int fixed = FixedLength(type);
  if (fixed >= 0 && length != static_cast<size_t>(fixed)) [[unlikely]]
    return std::unexpected(
        Malformed(fmt::format("{} of {} bytes (must be {})", TypeName(type), length, fixed)));
  return kOk;
}

// Appends n bytes to s, which is to reach `total` bytes in the end. The buffer grows at least twofold
// each time, so a packet trickling in costs few copies, but never past `total`, and never to more than
// about twice what has arrived: a header's claim alone allocates nothing.
void AppendGrowing(std::string& s, const char* p, size_t n, size_t total) {
  // Relies on need not exceeding total, which the decoder ensures by cutting n to what is left of
  // the field. With total 1000 and a full buffer of 300, 50 more bytes ask for min(1000, max(350,
  // 600)) = 600; the next overflow asks for 1000.
  const size_t need = s.size() + n;
  if (need <= s.capacity()) {
    s.append(p, n);
    return;
  }
  // A fresh string gets exactly the capacity asked for (growing in place may round it up to twice the
  // old one, well past the packet's size).
  std::string grown;
  grown.reserve(std::min(total, std::max(need, 2 * s.capacity())));
  grown.append(s).append(p, n);
  s = std::move(grown);
}

}  // namespace

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kConnect:
      return "CONNECT";
    case Type::kConnack:
      return "CONNACK";
    case Type::kPublish:
      return "PUBLISH";
    case Type::kPuback:
      return "PUBACK";
    case Type::kPubrec:
      return "PUBREC";
    case Type::kPubrel:
      return "PUBREL";
    case Type::kPubcomp:
      return "PUBCOMP";
    case Type::kSubscribe:
      return "SUBSCRIBE";
    case Type::kSuback:
      return "SUBACK";
    case Type::kUnsubscribe:
      return "UNSUBSCRIBE";
    case Type::kUnsuback:
      return "UNSUBACK";
    case Type::kPingreq:
      return "PINGREQ";
    case Type::kPingresp:
      return "PINGRESP";
    case Type::kDisconnect:
      return "DISCONNECT";
  }
  return "reserved packet type";
}

// ---- Encoders

Result<std::string> EncodeConnect(const ConnectFields& fields) {
  // The fixed part is 6 bytes for the length-prefixed name, 1 for the level, 1 for the flags and 2
  // for the keep alive, 10 in all. CheckRemaining isn't needed: five strings of at most 65535
  // bytes give 10 + 5 * 65537 = 327695, far below MQTT's limit.
  ZAVO_RETURN_IF_ERROR(CheckString("client id", fields.client_id));
  // Protocol name, level, flags, keep alive; then the payload's strings.
  size_t remaining = 10 + 2 + fields.client_id.size();
  uint8_t flags = fields.clean_session ? 0x02 : 0x00;
  if (fields.will != nullptr) {
    const Will& will = *fields.will;
    ZAVO_RETURN_IF_ERROR(CheckString("will topic", will.topic));
    ZAVO_RETURN_IF_ERROR(CheckString("will message", will.payload));
    ZAVO_RETURN_IF_ERROR(CheckQos("will QoS", will.qos));
    // QoS sits in bits 3 and 4, so its range check must come first: a 4 would spill into the
    // retain bit. QoS 2 with retain gives 0x04 | 0x10 | 0x20 = 0x34.
    flags |= 0x04 | static_cast<uint8_t>(will.qos << 3) | (will.retain ? 0x20 : 0x00);
    remaining += 2 + will.topic.size() + 2 + will.payload.size();
  }
  const bool with_password = fields.username.has_value();
  if (fields.username) {
    ZAVO_RETURN_IF_ERROR(CheckString("user name", *fields.username));
    flags |= 0x80;
    remaining += 2 + fields.username->size();
  }
  if (with_password) {
    ZAVO_RETURN_IF_ERROR(CheckString("password", fields.password));
    flags |= 0x40;
    remaining += 2 + fields.password.size();
  }

  std::string s = StartPacket(FirstByte(Type::kConnect), remaining);
  PutString(s, "MQTT");
  s.push_back(4);
  s.push_back(static_cast<char>(flags));
  PutU16(s, fields.keep_alive_seconds);
  PutString(s, fields.client_id);
  if (fields.will != nullptr) {
    PutString(s, fields.will->topic);
    PutString(s, fields.will->payload);
  }
  if (fields.username) PutString(s, *fields.username);
  if (with_password) PutString(s, fields.password);
  return s;
}

// Writes everything but the payload, which has to be sent right after: the remaining length
// already counts it, while the buffer is reserved for the header alone. The packet identifier is
// ignored for QoS 0.
Result<std::string> EncodePublishHeader(std::string_view topic, size_t payload_size, int qos, bool retain,
                                        bool dup, uint16_t packet_id) {
  ZAVO_RETURN_IF_ERROR(CheckString("topic", topic));
  ZAVO_RETURN_IF_ERROR(CheckQos("QoS", qos));
  if (qos > 0) ZAVO_RETURN_IF_ERROR(CheckPacketId(Type::kPublish, packet_id));
  const size_t header = 2 + topic.size() + (qos > 0 ? 2 : 0);
  // Subtracting on this side keeps a huge payload_size from wrapping around. The subtraction can't
  // go below zero, as the checked topic holds the header to 2 + 65535 + 2 = 65539 bytes.
  if (payload_size > kMaxRemainingLength - header) [[unlikely]]
    return Fail(
        fmt::format("PUBLISH payload of {} bytes on a topic of {} bytes is longer than MQTT allows ({} bytes "
                    "after the fixed header)",
                    payload_size, topic.size(), kMaxRemainingLength));
  const size_t remaining = header + payload_size;
  const auto flags = static_cast<uint8_t>((dup ? 0x08 : 0x00) | qos << 1 | (retain ? 0x01 : 0x00));

  std::string s;
  s.reserve(1 + VarintSize(remaining) + header);
  s.push_back(static_cast<char>(FirstByte(Type::kPublish, flags)));
  PutVarint(s, remaining);
  PutString(s, topic);
  if (qos > 0) PutU16(s, packet_id);
  return s;
}

Result<std::string> EncodeSubscribe(uint16_t packet_id, const std::vector<Filter>& filters) {
  ZAVO_RETURN_IF_ERROR(CheckPacketId(Type::kSubscribe, packet_id));
  if (filters.empty()) return Fail("SUBSCRIBE needs at least one topic filter");
  // Starts with the packet identifier; each filter adds a length prefix, its text and one QoS
  // byte. A single filter "a/b" gives 2 + 2 + 3 + 1 = 8.
  size_t remaining = 2;
  for (const Filter& f : filters) {
    ZAVO_RETURN_IF_ERROR(CheckString("topic filter", f.filter));
    ZAVO_RETURN_IF_ERROR(CheckQos("QoS", f.qos));
    remaining += 2 + f.filter.size() + 1;
  }
  ZAVO_RETURN_IF_ERROR(CheckRemaining(Type::kSubscribe, remaining));

  // MQTT requires the flag bits 0x02 for SUBSCRIBE, UNSUBSCRIBE and PUBREL.
  std::string s = StartPacket(FirstByte(Type::kSubscribe, 0x02), remaining);
  PutU16(s, packet_id);
  for (const Filter& f : filters) {
    PutString(s, f.filter);
    s.push_back(static_cast<char>(f.qos));
  }
  return s;
}

Result<std::string> EncodeUnsubscribe(uint16_t packet_id, const std::vector<std::string>& filters) {
  ZAVO_RETURN_IF_ERROR(CheckPacketId(Type::kUnsubscribe, packet_id));
  if (filters.empty()) return Fail("UNSUBSCRIBE needs at least one topic filter");
  size_t remaining = 2;
  for (const std::string& f : filters) {
    ZAVO_RETURN_IF_ERROR(CheckString("topic filter", f));
    remaining += 2 + f.size();
  }
  ZAVO_RETURN_IF_ERROR(CheckRemaining(Type::kUnsubscribe, remaining));

  std::string s = StartPacket(FirstByte(Type::kUnsubscribe, 0x02), remaining);
  PutU16(s, packet_id);
  for (const std::string& f : filters) PutString(s, f);
  return s;
}

// Fits only types whose body is the packet identifier and nothing else, hence the constant length
// of 2. No error can be returned, so the caller answers for passing such a type.
std::string EncodeAck(Type type, uint16_t packet_id) {
  std::string s = StartPacket(FirstByte(type, type == Type::kPubrel ? 0x02 : 0x00), 2);
  PutU16(s, packet_id);
  return s;
}

// The explicit size is needed because the second byte is zero: built from the literal alone, the
// view would end after one byte. The literals last for the whole program, so the views may be
// kept.
std::string_view Pingreq() { return std::string_view("\xC0\x00", 2); }
std::string_view Disconnect() { return std::string_view("\xE0\x00", 2); }

// ---- Decoder

Decoder::Decoder(size_t max_remaining) : max_remaining_(max_remaining) {}

bool Decoder::Idle() const { return stage_ == Stage::kType; }

size_t Decoder::HeldCapacity() const {
  if (stage_ == Stage::kType) return 0;
  // The payload's reservation counts with the bytes written into it: the rest is not touched yet.
  return current_.topic.capacity() + current_.payload.size() + current_.body.capacity();
}

// Stores the error so that later Feed calls return it again: once the framing is lost, no later
// byte is known to start a packet.
Status Decoder::Failed(std::string what) {
  error_ = Malformed(what);
  return std::unexpected(*error_);
}

// Checks the remaining length just read against the limit and the packet's type, and chooses where
// the body goes.
Status Decoder::StartBody() {
  const Type type = current_.type;
  // An oversized PUBLISH is let through because StartPayload can skip its payload and still hand
  // on the topic and identifier; other types over the limit end the decoding.
  if (length_ > max_remaining_ && type != Type::kPublish) [[unlikely]]
    return Failed(
        fmt::format("{} of {} bytes is over the limit of {} bytes", TypeName(type), length_, max_remaining_));
  if (auto s = CheckLength(type, length_); !s) [[unlikely]] {
    // This error already has the prefix from Malformed, so it is stored directly; Failed would add
    // it twice.
    error_ = s.error();
    return s;
  }
  left_ = length_;
  small_size_ = 0;
  if (type == Type::kPublish) {
    // Two bytes of topic length, plus two of packet identifier above QoS 0. The minimum keeps
    // later subtractions from left_ from wrapping below zero.
    const size_t least = current_.qos() > 0 ? 4 : 2;
    if (length_ < least) [[unlikely]]
      return Failed(fmt::format("PUBLISH of {} bytes is too short for its topic length{}", length_,
                                current_.qos() > 0 ? " and packet identifier" : ""));
    stage_ = Stage::kTopicLength;
    return kOk;
  }
  if (type == Type::kSuback && length_ < 3) [[unlikely]]
    return Failed(fmt::format("SUBACK of {} bytes (must be at least 3)", length_));
  stage_ = Stage::kBody;
  return kOk;
}

// By now left_ counts just the payload: for a QoS 1 PUBLISH of length 10 with topic "a/b" it goes
// from 10 to 8 after the topic length, 5 after the topic and 3 after the identifier. field_size_
// keeps that 3 as the target size, since left_ shrinks as bytes arrive.
void Decoder::StartPayload(std::vector<Packet>& out) {
  field_size_ = left_;
  if (length_ > max_remaining_) {
    stage_ = Stage::kSkip;
    current_.discarded = left_;
  } else {
    // Once, for the whole payload: growing it piece by piece copied a large one several times over, and
    // each copy touched fresh pages. The reservation is address space only (within the limit): pages
    // are touched as the bytes arrive.
    stage_ = Stage::kPayload;
    current_.payload.reserve(left_);
  }
  // An empty payload must finish here: Feed enters a stage only while input remains, so the packet
  // would otherwise wait for the next one's bytes.
  if (left_ == 0) Finish(out);
}

void Decoder::Finish(std::vector<Packet>& out) {
  out.push_back(std::move(current_));
  current_ = Packet{};
  stage_ = Stage::kType;
}

// The first byte of a packet: its type and flags, checked against what a broker may send.
Status Decoder::StartPacket(uint8_t b) {
  current_.type = static_cast<Type>(b >> 4);
  current_.flags = b & 0x0f;
  const std::string_view name = TypeName(current_.type);
  switch (current_.type) {
    case Type::kPublish:
      if (current_.qos() == 3) [[unlikely]]
        return Failed("PUBLISH with QoS 3");
      break;
    case Type::kPubrel:
      if (current_.flags != 0x02) [[unlikely]]
        return Failed(fmt::format("PUBREL with flags {:#x} (must be 0x2)", current_.flags));
      break;
    case Type::kConnack:
    case Type::kPuback:
    case Type::kPubrec:
    case Type::kPubcomp:
    case Type::kSuback:
    case Type::kUnsuback:
    case Type::kPingresp:
      if (current_.flags != 0) [[unlikely]]
        return Failed(fmt::format("{} with flags {:#x} (must be 0x0)", name, current_.flags));
      break;
    case Type::kConnect:
    case Type::kSubscribe:
    case Type::kUnsubscribe:
    case Type::kPingreq:
    case Type::kDisconnect:
      return Failed(fmt::format("{} is not sent by a broker", name));
    default:
      return Failed(fmt::format("reserved packet type {}", b >> 4));
  }
  length_ = 0;
  length_shift_ = 0;
  stage_ = Stage::kLength;
  return kOk;
}

// Packets completed before an error stay in out, so the caller may find some there even when Feed
// fails.
Status Decoder::Feed(std::string_view bytes, std::vector<Packet>& out) {
  if (error_) [[unlikely]]
    return std::unexpected(*error_);
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  // Copies up to `want` bytes of the body from the input into `to` and counts them off.
  const auto take = [&](std::string& to, size_t want, size_t total) {
    const size_t n = std::min(want, static_cast<size_t>(end - p));
    AppendGrowing(to, p, n, total);
    p += n;
    left_ -= n;
    // True once the field is complete, also when want is 0; otherwise the input has run out and
    // the next Feed goes on from what is stored.
    return n == want;
  };
  // Reads a two-byte field that may arrive split; true once it is whole (in small_).
  const auto take_u16 = [&]() {
    while (small_size_ < 2 && p != end) small_[small_size_++] = static_cast<uint8_t>(*p++);
    if (small_size_ < 2) return false;
    small_size_ = 0;
    left_ -= 2;
    return true;
  };

  while (p != end) {
    switch (stage_) {
      case Stage::kType:
        ZAVO_RETURN_IF_ERROR(StartPacket(static_cast<uint8_t>(*p++)));
        break;
      case Stage::kLength: {
        const auto b = static_cast<uint8_t>(*p++);
        // Low seven bits come first: 0xC8 0x01 gives 72 | 1 << 7 = 200.
        length_ |= static_cast<size_t>(b & 0x7f) << length_shift_;
        length_shift_ += 7;
        if ((b & 0x80) != 0) {
          if (length_shift_ == 28) [[unlikely]]
            return Failed("remaining length longer than 4 bytes");
          break;
        }
        ZAVO_RETURN_IF_ERROR(StartBody());
        if (left_ == 0) Finish(out);
        break;
      }
      case Stage::kTopicLength: {
        if (!take_u16()) break;
        field_size_ = static_cast<size_t>(small_[0]) << 8 | small_[1];
        const size_t id = current_.qos() > 0 ? 2 : 0;
        if (field_size_ + id > left_) [[unlikely]]
          return Failed(fmt::format("PUBLISH topic of {} bytes{} overruns the packet of {} bytes",
                                    field_size_, id != 0 ? " and packet identifier" : "", length_));
        // Going straight on lets an empty topic complete even if the input ends right after its
        // length.
        stage_ = Stage::kTopic;
        [[fallthrough]];
      }
      case Stage::kTopic: {
        if (!take(current_.topic, field_size_ - current_.topic.size(), field_size_)) break;
        if (current_.qos() > 0) {
          stage_ = Stage::kPacketId;
          break;
        }
        StartPayload(out);
        break;
      }
      case Stage::kPacketId: {
        if (!take_u16()) break;
        current_.packet_id = static_cast<uint16_t>(small_[0] << 8 | small_[1]);
        if (current_.packet_id == 0) [[unlikely]]
          return Failed(fmt::format("PUBLISH with QoS {} and packet identifier 0", current_.qos()));
        StartPayload(out);
        break;
      }
      case Stage::kPayload:
        if (take(current_.payload, left_, field_size_)) Finish(out);
        break;
      case Stage::kSkip: {
        const size_t n = std::min(left_, static_cast<size_t>(end - p));
        p += n;
        left_ -= n;
        if (left_ == 0) Finish(out);
        break;
      }
      case Stage::kBody:
        if (take(current_.body, left_, length_)) Finish(out);
        break;
    }
  }
  return kOk;
}

// ---- Parsers of the acknowledgements

namespace {

Status CheckType(const Packet& p, std::initializer_list<Type> types) {
  if (std::find(types.begin(), types.end(), p.type) == types.end()) [[unlikely]]
    return Fail(fmt::format("unexpected {}", TypeName(p.type)));
  return kOk;
}

}  // namespace

Result<Connack> ParseConnack(const Packet& p) {
  ZAVO_RETURN_IF_ERROR(CheckType(p, {Type::kConnack}));
  ZAVO_RETURN_IF_ERROR(CheckLength(p.type, p.body.size()));
  const auto ack_flags = static_cast<uint8_t>(p.body[0]);
  if ((ack_flags & 0xfe) != 0) [[unlikely]]
    return std::unexpected(Malformed(
        fmt::format("CONNACK acknowledge flags {:#x} (only the lowest bit may be set)", ack_flags)));
  // The return code is passed on as received, so a refusal by the broker still parses successfully
  // and the caller has to look at the code.
  return Connack{.session_present = (ack_flags & 1) != 0, .return_code = static_cast<uint8_t>(p.body[1])};
}

Result<uint16_t> ParseAckId(const Packet& p) {
  ZAVO_RETURN_IF_ERROR(
      CheckType(p, {Type::kPuback, Type::kPubrec, Type::kPubrel, Type::kPubcomp, Type::kUnsuback}));
  ZAVO_RETURN_IF_ERROR(CheckLength(p.type, p.body.size()));
  // Each char goes through uint8_t first, because a negative char would spread its sign bits over
  // the high byte. 0x01 0xF4 gives 500.
  return static_cast<uint16_t>(static_cast<uint8_t>(p.body[0]) << 8 | static_cast<uint8_t>(p.body[1]));
}

Result<Suback> ParseSuback(const Packet& p) {
  ZAVO_RETURN_IF_ERROR(CheckType(p, {Type::kSuback}));
  if (p.body.size() < 3) [[unlikely]]
    return std::unexpected(Malformed(fmt::format("SUBACK of {} bytes (must be at least 3)", p.body.size())));
  Suback ack;
  ack.packet_id =
      static_cast<uint16_t>(static_cast<uint8_t>(p.body[0]) << 8 | static_cast<uint8_t>(p.body[1]));
  ack.return_codes.reserve(p.body.size() - 2);
  // One code per filter, in the order of the SUBSCRIBE: the QoS granted, or 0x80 for a refused
  // filter. Matching their number against the filters is up to the caller.
  for (size_t i = 2; i < p.body.size(); ++i) {
    const auto code = static_cast<uint8_t>(p.body[i]);
    if (code > 2 && code != 0x80) [[unlikely]]
      return std::unexpected(
          Malformed(fmt::format("SUBACK return code {:#x} (must be 0, 1, 2 or 0x80)", code)));
    ack.return_codes.push_back(code);
  }
  return ack;
}

}  // namespace zavo::mqtt::packet
