// Reading netlink attributes safely: lengths are checked before every read, and values are copied out
// (never read through a cast pointer), so a short or odd-sized attribute yields nothing instead of an
// out-of-bounds or misaligned read.
#pragma once

#include <libmnl/libmnl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace zavo::netlink {

// Attributes of one level by type; types above kMax are ignored, a later duplicate replaces an earlier one.
class Attrs {
 public:
  static constexpr uint16_t kMax = 511;

  // The attributes of a message after its family header.
  Attrs(const nlmsghdr& msg, size_t header_len);
  // The attributes nested in an attribute.
  explicit Attrs(const nlattr* nest);

  [[nodiscard]] const nlattr* Get(uint16_t type) const { return type <= kMax ? table_[type] : nullptr; }
  [[nodiscard]] bool empty() const { return count_ == 0; }

 private:
  static int Collect(const nlattr* attr, void* data);
  std::array<const nlattr*, kMax + 1> table_{};
  size_t count_ = 0;
};

template <typename T>
[[nodiscard]] std::optional<T> AttrValue(const nlattr* a) {
  if (a == nullptr || mnl_attr_get_payload_len(a) < sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, mnl_attr_get_payload(a), sizeof(T));
  return v;
}

// The payload as bytes (nullopt when absent).
[[nodiscard]] std::optional<std::string> AttrBytes(const nlattr* a);
// A string attribute: the payload up to its first NUL.
[[nodiscard]] std::optional<std::string> AttrString(const nlattr* a);

// Reads `count` counters of width T from a statistics attribute into out; counters the kernel did not send
// (an older, shorter record) stay 0.
template <typename T, size_t N>
[[nodiscard]] std::optional<std::array<uint64_t, N>> AttrCounters(const nlattr* a) {
  if (a == nullptr) return std::nullopt;
  std::array<uint64_t, N> out{};
  const size_t len = mnl_attr_get_payload_len(a);
  const auto* p = static_cast<const char*>(mnl_attr_get_payload(a));
  for (size_t i = 0; i < N && (i + 1) * sizeof(T) <= len; ++i) {
    T v;
    std::memcpy(&v, p + i * sizeof(T), sizeof(T));
    out[i] = v;
  }
  return out;
}

}  // namespace zavo::netlink
