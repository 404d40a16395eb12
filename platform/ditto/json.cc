#include "platform/ditto/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "platform/base/text.h"

namespace zavo::ditto {
namespace {

void AppendEscaped(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string text = IsValidUtf8(raw) ? std::string(raw) : RepairUtf8(raw);
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript readers of the text.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

Status AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return Fail(fmt::format("json: unsupported value: {}", FormatDouble(v)));
  char buf[64];
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc()) return Fail("json: cannot format number");
    std::string s(buf, end);
    // "1e-07" becomes "1e-7", as the Go encoder writes it.
    if (auto e = s.find('e'); e != std::string::npos) {
      const size_t digits = e + 2;  // after the sign
      while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
    }
    out += s;
    return kOk;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return Fail("json: cannot format number");
  out.append(buf, end);
  return kOk;
}

template <class J>
Status Append(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return kOk;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return kOk;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return kOk;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return kOk;
    case nlohmann::json::value_t::number_float:
      return AppendDouble(out, v.template get<double>());
    case nlohmann::json::value_t::string:
      AppendEscaped(out, v.template get_ref<const std::string&>());
      return kOk;
    case nlohmann::json::value_t::binary:
      out += "null";
      return kOk;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (auto s = Append(out, e); !s) return s;
      }
      out.push_back(']');
      return kOk;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendEscaped(out, it.key());
        out.push_back(':');
        if (auto s = Append(out, it.value()); !s) return s;
      }
      out.push_back('}');
      return kOk;
    }
  }
  out += "null";
  return kOk;
}

template <class J>
Result<std::string> Encode(const J& value) {
  std::string out;
  if (auto s = Append(out, value); !s) return Fail(s.error());
  return out;
}

// Nesting depth of the text, counting brackets outside strings; stops early once over the limit.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<std::string> EncodeJson(const nlohmann::ordered_json& value) { return Encode(value); }
Result<std::string> EncodeJson(const nlohmann::json& value) { return Encode(value); }
Status AppendJson(std::string& out, const nlohmann::ordered_json& value) { return Append(out, value); }

Result<nlohmann::ordered_json> DecodeJson(std::string_view text) {
  std::string repaired;
  if (!IsValidUtf8(text)) {
    repaired = RepairUtf8(text);
    text = repaired;
  }
  if (TooDeep(text)) return Fail("json: nesting too deep");
  try {
    return nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("json: {}", e.what()));
  } catch (const std::exception& e) {
    return Fail(fmt::format("json: {}", e.what()));
  }
}

}  // namespace zavo::ditto
