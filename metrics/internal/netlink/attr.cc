/*
 * Indexes the attributes of one message or nest by type and copies payloads out as strings; the
 * table holds pointers into the message, so it must not outlive that buffer.
 */
#include "metrics/internal/netlink/attr.h"

namespace zavo::netlink {

Attrs::Attrs(const nlmsghdr& msg, size_t header_len) {
  // A message too short for its family header leaves the table empty; a 4-byte header needs 16 + 4
  // = 20 bytes.
  if (msg.nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(header_len)) return;
  mnl_attr_parse(&msg, static_cast<unsigned>(MNL_ALIGN(header_len)), &Attrs::Collect, this);
}

Attrs::Attrs(const nlattr* nest) {
  if (nest == nullptr || mnl_attr_get_payload_len(nest) == 0) return;
  mnl_attr_parse_nested(nest, &Attrs::Collect, this);
}

int Attrs::Collect(const nlattr* attr, void* data) {
  auto* self = static_cast<Attrs*>(data);
  const uint16_t type = mnl_attr_get_type(attr);
  if (type <= kMax) {
    self->table_[type] = attr;
    ++self->count_;
  }
  return MNL_CB_OK;
}

std::optional<std::string> AttrBytes(const nlattr* a) {
  if (a == nullptr) return std::nullopt;
  return std::string(static_cast<const char*>(mnl_attr_get_payload(a)), mnl_attr_get_payload_len(a));
}

std::optional<std::string> AttrString(const nlattr* a) {
  auto b = AttrBytes(a);
  if (!b) return b;
  // A payload without a NUL is kept whole.
  if (auto nul = b->find('\0'); nul != std::string::npos) b->resize(nul);
  return b;
}

}  // namespace zavo::netlink
