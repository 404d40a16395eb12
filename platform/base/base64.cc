/*
 * Converts bytes to base64 three at a time and back four characters at a time, in both directions
 * through a 24-bit value held in a uint32_t. The decoder walks the text once and gathers six-bit
 * values until a quantum is full, then Emit turns it into bytes; a short last quantum goes the
 * same way. Failures report an index into the input as given, so skipped line breaks count.
 */
#include "platform/base/base64.h"

#include <cstdint>

namespace zavo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool LineBreak(char c) { return c == '\r' || c == '\n'; }

// The bytes of a quantum of j characters (2, 3 or 4).
void Emit(const uint32_t (&q)[4], size_t j, std::string& out) {
  // The first character sits at bit 18 however short the quantum is, so the output shifts stay
  // fixed. "Zg" is 25 and 32: v is 0x660000 and the one byte out is 0x66, "f".
  const uint32_t v = (q[0] << 18) | (q[1] << 12) | (j > 2 ? q[2] << 6 : 0) | (j > 3 ? q[3] : 0);
  out.push_back(static_cast<char>(v >> 16));
  if (j > 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
  if (j > 3) out.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended into the
  // higher bits of v.
  auto byte = [&](size_t i) { return uint32_t{static_cast<unsigned char>(data[i])}; };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left here; byte(i + 1) is read only when it exists, and zero bits fill
  // the gap.
  const uint32_t v = (byte(i) << 16) | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
  return out;
}

Result<std::string> DecodeBase64(std::string_view text, bool padded) {
  auto bad = [](size_t at) { return Fail("illegal base64 data at input byte " + std::to_string(at)); };
  auto next = [&](size_t k) {  // the first index from k on that is no line break
    while (k < text.size() && LineBreak(text[k])) ++k;
    return k;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quantum[4] = {};
  size_t j = 0;         // characters in the current quantum
  size_t group_at = 0;  // input index of the quantum's first character
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (LineBreak(c)) continue;
    if (c == '=') {
      // Padding closes the last quantum: "xx==" or "xxx=".
      if (!padded || j < 2) return bad(i);
      // After two characters a second "=" must follow, perhaps behind line breaks. If the text
      // ends first, the error index is its length: "Zm9vYg=" fails at 7.
      if (j == 2) {
        const size_t k = next(i + 1);
        if (k >= text.size()) return bad(text.size());
        if (text[k] != '=') return bad(i);
        i = k;
      }
      // i now stands on the last "=", and nothing but line breaks may come after it.
      if (const size_t k = next(i + 1); k < text.size()) return bad(k);
      Emit(quantum, j, out);
      return out;
    }
    const int v = Value(c);
    if (v < 0) return bad(i);
    if (j == 0) group_at = i;
    quantum[j++] = static_cast<uint32_t>(v);
    if (j == 4) {
      Emit(quantum, j, out);
      j = 0;
    }
  }
  if (j == 0) return out;
  // A lone character holds six bits, less than a byte, so it fails even unpadded. The index is the
  // start of the quantum: "Zm9vYg" with padded set fails at 4.
  if (padded || j == 1) return bad(group_at);
  Emit(quantum, j, out);
  return out;
}

}  // namespace zavo
