// Fuzz target for the reader of the server's answer to the WebSocket upgrade.
//
// The script (see websocket_fuzz.h) is the server's whole answer, "@ACCEPT@" standing for the accept
// value of the client's key, and whatever follows it. The upgrade must succeed or fail with a reason,
// never read past its bound, and come out the same whether the answer arrives in one piece or in the
// input's pieces; once upgraded, the frames after the answer read the same either way.
#include <cstddef>
#include <cstdint>

#include "fuzz/websocket_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zavo::fuzz;
  auto in = SplitInput(data, size);
  if (!in) return 0;
  const Outcome pieces = Run(in->script, in->pieces);
  Check(Run(in->script, {in->script.size() + 64}) == pieces);
  return 0;
}
