#include "connector/routing/bus/message.h"

namespace zavo::connector {

RouterMessage NewMessage(std::string payload) {
  RouterMessage m;
  m.ID = NewUUID();
  m.Payload = std::move(payload);
  return m;
}

}  // namespace zavo::connector
