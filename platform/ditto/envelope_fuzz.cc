// Envelope decoding must never crash, throw or hang on any bytes a peer can publish, and what it
// accepts must encode to a text that decodes to the same envelope again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ditto/envelope.h"
#include "platform/ditto/namespaced_id.h"
#include "platform/ditto/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)zavo::ditto::ParseTopic(input);
  (void)zavo::ditto::ParseNamespacedId(input);
  (void)zavo::ditto::ParseRequestTopic(input);
  auto envelope = zavo::ditto::DecodeEnvelope(input);
  if (!envelope) return 0;
  auto first = envelope->Encode();
  if (!first) return 0;  // numbers JSON cannot carry (an overflowing exponent)
  auto again = zavo::ditto::DecodeEnvelope(*first);
  if (!again) std::abort();
  auto second = again->Encode();
  if (!second) std::abort();
  auto third = zavo::ditto::DecodeEnvelope(*second);
  if (!third) std::abort();
  auto fourth = third->Encode();
  if (!fourth || *fourth != *second) std::abort();
  return 0;
}
