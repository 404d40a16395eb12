/*
 * Decides whether a namespace and a name form a valid ID, and splits joined text into the two.
 * Invalid holds the rules and yields a reason or nullptr; Check turns that reason into a Status
 * that quotes the ID. ParseNamespacedId passes its input text for the quote, while
 * MakeNamespacedId goes through CheckNamespacedId, which joins the two parts itself. The checks
 * look only at their arguments and share no state.
 */
#include "platform/ditto/namespaced_id.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/text.h"

namespace zavo::ditto {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsWordChar(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Decodes the next code point of valid UTF-8 text; advances i.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xE2 is at least 0xE0 and below 0xF0, so three bytes. For E2
  // 82 AC the lead adds 0x02 and the others six bits each, which makes U+20AC.
  int len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // The size test keeps a cut-off sequence from being read past the end. i may then land beyond
  // the end, so callers loop on i < size.
  for (int k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    NextCodePoint(s, i);
    ++n;
  }
  return n;
}

// Why the ID of these parts is no valid one; nullptr when it is. (Text is valid UTF-8 exactly when
// both parts are: the colon between them ends any sequence.)
const char* Invalid(std::string_view ns, std::string_view name) {
  // Reasons come in a fixed order: encoding, length, namespace, then name. An ID with several
  // faults reports just the first.
  const auto ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (ascii(ns) && ascii(name)) {
    // The common case, read once: one character a byte, and a name refuses the control characters,
    // DEL and '/'.
    if (ns.size() + 1 + name.size() > kMaxNamespacedIdLength) return "longer than 256 characters";
    if (!IsValidNamespace(ns)) return "invalid namespace";
    if (name.empty()) return "empty name";
    // Bytes here are below 0x80, so comparing plain char is right even where char is signed.
    if (std::any_of(name.begin(), name.end(), [](char c) { return c < 0x20 || c == 0x7F || c == '/'; }))
      return "invalid name";
    return nullptr;
  }
  // This must come before the counting, since NextCodePoint expects valid UTF-8.
  if (!IsValidUtf8(ns) || !IsValidUtf8(name)) return "not valid UTF-8";
  // The limit counts characters, not bytes: "ns:имя€" is 2 + 1 + 4 = 7 characters in 12 bytes.
  if (CountCodePoints(ns) + 1 + CountCodePoints(name) > kMaxNamespacedIdLength)
    return "longer than 256 characters";
  if (!IsValidNamespace(ns)) return "invalid namespace";
  if (name.empty()) return "empty name";
  if (!IsValidEntityName(name)) return "invalid name";
  return nullptr;
}

Status Check(std::string_view ns, std::string_view name, std::string_view whole) {
  if (const char* why = Invalid(ns, name))
    return Fail(fmt::format("invalid namespaced ID {}: {}", Quote(whole), why));
  return kOk;
}

}  // namespace

bool IsValidNamespace(std::string_view ns) {
  if (ns.empty()) return true;
  // True while the next character must open a part with a letter. In "za..vo" the second dot
  // arrives in this state and is refused.
  bool part_start = true;
  for (char c : ns) {
    if (part_start) {
      if (!IsAsciiLetter(c)) return false;
      part_start = false;
    } else if (c == '.' || c == '-') {
      part_start = true;
    } else if (!IsWordChar(c)) {
      return false;
    }
  }
  // A separator at the end leaves part_start set, so "zavo." is refused.
  return !part_start;
}

bool IsValidEntityName(std::string_view name) {
  if (name.empty() || !IsValidUtf8(name)) return false;
  for (size_t i = 0; i < name.size();) {
    const char32_t cp = NextCodePoint(name, i);
    // Only the range up to U+00FF is refused: C3 A9 decodes to U+00E9 and fails, while Cyrillic
    // letters pass.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0xFF) || cp == '/') return false;
  }
  return true;
}

Result<NamespacedId> ParseNamespacedId(std::string_view id) {
  // Splitting at the first colon loses nothing, as a namespace cannot hold one; later colons stay
  // in the name, so "x:a:b" gives "x" and "a:b".
  const size_t colon = id.find(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("invalid namespaced ID {}: no colon between namespace and name", Quote(id)));
  }
  const std::string_view ns = id.substr(0, colon);
  const std::string_view name = id.substr(colon + 1);
  ZAVO_RETURN_IF_ERROR(Check(ns, name, id));
  return NamespacedId{std::string(ns), std::string(name)};
}

Result<NamespacedId> MakeNamespacedId(std::string_view ns, std::string_view name) {
  ZAVO_RETURN_IF_ERROR(CheckNamespacedId(ns, name));
  return NamespacedId{std::string(ns), std::string(name)};
}

Status CheckNamespacedId(std::string_view ns, std::string_view name) {
  // The joined text is needed only for the message, so a valid pair returns before any string is
  // built. A failing pair is examined a second time inside Check.
  if (Invalid(ns, name) == nullptr) return kOk;
  return Check(ns, name, std::string(ns) + ":" + std::string(name));
}

}  // namespace zavo::ditto
