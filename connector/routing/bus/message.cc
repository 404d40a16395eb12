#include "connector/routing/bus/message.h"

#include <uuid/uuid.h>

namespace zavo::connector {

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

RouterMessage NewMessage(std::string payload) {
  RouterMessage m;
  m.ID = NewUUID();
  m.Payload = std::move(payload);
  return m;
}

}  // namespace zavo::connector
