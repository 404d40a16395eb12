/*
 * Builds router messages and single-message lists, moving the payload or message from the
 * parameter instead of copying it.
 */
#include "connector/routing/bus/message.h"

namespace zavo::connector {

RouterMessage NewMessage(std::string payload) {
  RouterMessage m;
  m.ID = NewUUID();
  m.Payload = std::move(payload);
  return m;
}

std::vector<RouterMessage> OneMessage(RouterMessage message) {
  std::vector<RouterMessage> out;
  out.push_back(std::move(message));
  return out;
}

}  // namespace zavo::connector
