// Random version-4 UUIDs: message IDs of the connector and correlation IDs of the agents.
#pragma once

#include <string>

namespace zavo {

// A new random version-4 UUID in its 36-character lower-case text form. Thread-safe.
[[nodiscard]] std::string NewUUID();

}  // namespace zavo
