// Namespaced IDs: the thing IDs of the device's digital twin ("zavo:" followed by the device serial).
//
// A namespaced ID is a namespace and a name joined by the first colon, at most 256 characters in all.
// The namespace is empty or parts that begin with an ASCII letter followed by letters, digits and
// underscores, joined by "." or "-". The name has one or more characters, none of them a control
// character, a character from U+007F to U+00FF or "/".
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace zavo::ditto {

inline constexpr size_t kMaxNamespacedIdLength = 256;

struct NamespacedId {
  std::string ns;
  std::string name;

  // "namespace:name".
  [[nodiscard]] std::string String() const { return ns + ":" + name; }
  friend bool operator==(const NamespacedId&, const NamespacedId&) = default;
};

// Splits and checks "namespace:name". Errors read: invalid namespaced ID "x": <reason>.
[[nodiscard]] Result<NamespacedId> ParseNamespacedId(std::string_view id);
// Checks a namespace and a name given separately (as in a Ditto topic).
[[nodiscard]] Result<NamespacedId> MakeNamespacedId(std::string_view ns, std::string_view name);
// The same check without making the ID (the parts' copies are then left to the caller).
[[nodiscard]] Status CheckNamespacedId(std::string_view ns, std::string_view name);

[[nodiscard]] bool IsValidNamespace(std::string_view ns);
[[nodiscard]] bool IsValidEntityName(std::string_view name);

}  // namespace zavo::ditto
