// Fuzz target for the MQTT packet decoder.
//
// The first byte's low two bits say how many of the following bytes (1 to 4) choose the sizes of the
// pieces (each byte plus one, used in turn); the rest is the stream a broker sent. The stream is fed
// once whole and once in those pieces, and both must give the same packets and the same outcome. The
// partial packet never holds much more than twice what arrived for it, also while a PUBLISH over the
// limit is read through. Each PUBLISH and each
// acknowledgement the client can send is encoded again and must decode to the same packet; CONNACK and
// SUBACK go through their parsers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mqtt/packet.h"

namespace {

using namespace zavo::mqtt::packet;

// Small, so that PUBLISH packets over the limit (read through and discarded) are within reach.
constexpr size_t kLimit = 4096;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void RoundTrip(const Packet& p) {
  std::string wire;
  switch (p.type) {
    case Type::kPublish: {
      auto header = EncodePublishHeader(p.topic, p.payload.size(), p.qos(), p.retain(), p.dup(), p.packet_id);
      // The decoder refuses identifier 0 at QoS 1 or 2, as the encoder does.
      Check(header.has_value());
      if (p.discarded) return;
      wire = *header + p.payload;
      break;
    }
    case Type::kPuback:
    case Type::kPubrec:
    case Type::kPubrel:
    case Type::kPubcomp: {
      auto id = ParseAckId(p);
      Check(id.has_value());
      wire = EncodeAck(p.type, *id);
      break;
    }
    case Type::kUnsuback:
      Check(ParseAckId(p).has_value());
      return;
    case Type::kConnack:
      (void)ParseConnack(p);
      return;
    case Type::kSuback:
      if (auto ack = ParseSuback(p)) Check(ack->return_codes.size() + 2 == p.body.size());
      return;
    default:
      return;
  }
  Decoder d;
  std::vector<Packet> again;
  Check(d.Feed(wire, again).has_value());
  Check(d.Idle() && again.size() == 1 && again[0] == p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t count = (data[0] & 3) + 1;
  if (size < 1 + count) return 0;
  const uint8_t* sizes = data + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);

  Decoder whole(kLimit);
  std::vector<Packet> want;
  const auto whole_status = whole.Feed(stream, want);

  Decoder pieces(kLimit);
  std::vector<Packet> got;
  zavo::Status status = zavo::kOk;
  size_t at = 0, since_idle = 0;
  for (size_t i = 0; status && at < stream.size(); ++i) {
    const size_t n = std::min<size_t>(sizes[i % count] + 1, stream.size() - at);
    status = pieces.Feed(stream.substr(at, n), got);
    at += n;
    since_idle = pieces.Idle() ? 0 : since_idle + n;
    Check(pieces.HeldCapacity() <= 2 * since_idle + 128);
  }
  Check(status.has_value() == whole_status.has_value());
  if (!status) Check(status.error().message() == whole_status.error().message());
  if (status) Check(pieces.Idle() == whole.Idle());
  Check(got == want);

  for (const Packet& p : want) RoundTrip(p);
  return 0;
}
