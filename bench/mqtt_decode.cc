// mqtt_decode: the CPU time the MQTT packet decoder spends per MB of a large PUBLISH.
//
// Feeds a PUBLISH of the given size (default 16 MB) to a decoder in pieces of the given size (default
// 16 KB, what a TLS record gives one read), as often as asked, and prints the CPU time per MB of
// payload and per message. The message is moved out and dropped each time, as the session does.
//
//   mqtt_decode [MB] [piece bytes] [rounds]     (default 16, 16384, 20)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/mqtt/packet.h"

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zavo::mqtt::packet;
  const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const size_t piece = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 16384;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 20;
  const size_t size = mb << 20;
  auto header = EncodePublishHeader("telemetry/big", size, 1, false, false, 7);
  if (!header || piece == 0 || rounds <= 0) {
    std::fprintf(stderr, "mqtt_decode: bad arguments\n");
    return 1;
  }
  const std::string wire = *header + std::string(size, 'p');
  Decoder decoder(kMaxRemainingLength);
  std::vector<Packet> out;
  const double start = CpuSeconds();
  for (int r = 0; r < rounds; ++r) {
    for (size_t at = 0; at < wire.size(); at += piece) {
      if (!decoder.Feed(std::string_view(wire).substr(at, piece), out)) {
        std::fprintf(stderr, "mqtt_decode: decoder failed\n");
        return 1;
      }
    }
    if (out.size() != 1 || out[0].payload.size() != size) {
      std::fprintf(stderr, "mqtt_decode: wrong packet\n");
      return 1;
    }
    // NOLINTNEXTLINE(bugprone-unused-local-non-trivial-variable): handed on, then dropped
    std::string payload = std::move(out[0].payload);
    out.clear();
  }
  const double cpu = CpuSeconds() - start;
  fmt::print("{} MB PUBLISH in pieces of {} bytes: {:.2f} ms CPU per MB, {:.1f} ms per message\n", mb, piece,
             cpu * 1000 / static_cast<double>(mb * rounds), cpu * 1000 / rounds);
  return 0;
}
