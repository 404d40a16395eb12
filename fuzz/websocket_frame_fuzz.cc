// Fuzz target for the WebSocket frame reader of the MQTT client.
//
// The script (see websocket_fuzz.h) is what a server sends after a good answer to the upgrade: frames
// of any kind. The reader must hand out only payload bytes of data frames (never more than arrived),
// answer or refuse the rest, and end with an error once the stream ends; fed in one piece or in the
// input's pieces, it must read the same bytes and fail the same way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/websocket_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zavo::fuzz;
  auto in = SplitInput(data, size);
  if (!in) return 0;
  const std::string script =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: @ACCEPT@\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n" +
      in->script;
  const Outcome pieces = Run(script, in->pieces);
  Check(pieces.upgrade_error.empty());
  Check(pieces.data.size() <= in->script.size());
  Check(Run(script, {script.size() + 1}) == pieces);
  return 0;
}
