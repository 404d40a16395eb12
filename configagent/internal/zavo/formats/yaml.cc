// The yaml half of zavo-config's formats plugin: documents read with yaml-cpp, written by hand.
#include <yaml-cpp/yaml.h>

#include <limits>
#include <sstream>

#include "configagent/internal/zavo/formats/formats.h"
#include "configagent/internal/zavo/formats/read.h"
#include "platform/base/text.h"

namespace zavo::configagent {
namespace {

using Json = nlohmann::json;

// A plain YAML scalar typed as the YAML core schema reads it.
Json TypePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Json();
  if (s == "true" || s == "True" || s == "TRUE") return Json(true);
  if (s == "false" || s == "False" || s == "FALSE") return Json(false);
  std::string digits = s;
  std::erase(digits, '_');
  int base = 10;
  std::string_view body = digits;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.starts_with("0x"))
    base = 16, body.remove_prefix(2);
  else if (body.starts_with("0o"))
    base = 8, body.remove_prefix(2);
  if (!body.empty() && body.find_first_not_of(base == 16 ? "0123456789abcdefABCDEF" : "0123456789") ==
                           std::string_view::npos) {
    if (auto u = ParseUint(body, base)) {
      if (!neg && *u > uint64_t(INT64_MAX)) return Json(*u);
      if (*u <= uint64_t(INT64_MAX))
        return Json(static_cast<int64_t>(neg ? -static_cast<int64_t>(*u) : static_cast<int64_t>(*u)));
      if (neg && *u == uint64_t(INT64_MAX) + 1) return Json(INT64_MIN);
    }
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf")
    return Json(std::numeric_limits<double>::infinity());
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Json(-std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Json(std::numeric_limits<double>::quiet_NaN());
  if (s.find_first_of("0123456789") != std::string::npos &&
      s.find_first_not_of("0123456789+-.eE_") == std::string::npos) {
    if (auto d = ParseDouble(digits)) return Json(*d);
  }
  return Json(s);
}

Json FromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Json o = Json::object();
      for (const auto& kv : n) {
        const YAML::Node& k = kv.first;
        const bool text_key = k.IsScalar() && (k.Tag() == "!" || TypePlain(k.Scalar()).is_string());
        if (!text_key) {
          std::stringstream out;
          out << n;
          const std::string text = out.str();
          return Json::binary(std::vector<uint8_t>(text.begin(), text.end()));
        }
        o[k.Scalar()] = FromYaml(kv.second);
      }
      return o;
    }
    case YAML::NodeType::Sequence: {
      Json a = Json::array();
      for (const auto& e : n) a.push_back(FromYaml(e));
      return a;
    }
    case YAML::NodeType::Scalar:
      if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return Json(n.Scalar());
      return TypePlain(n.Scalar());
    default:
      return Json();
  }
}

// One scalar as YAML writes it, quoted where a plain form would read back as another kind.
std::string YamlScalar(const Json& v) {
  YAML::Emitter e;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (!TypePlain(s).is_string()) e << YAML::DoubleQuoted;
    e << s;
    return e.c_str();
  }
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d != d) return ".nan";
    if (d == std::numeric_limits<double>::infinity()) return ".inf";
    if (d == -std::numeric_limits<double>::infinity()) return "-.inf";
    return FormatDouble(d);
  }
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_object()) return "{}";
  if (v.is_array()) return "[]";
  return "null";
}

bool Nested(const Json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

// Block style, four blanks per level.
void EmitYaml(const Json& v, int depth, std::string& out) {
  const std::string pad(static_cast<size_t>(depth) * 4, ' ');
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    std::string text(b.begin(), b.end());
    std::string_view rest = text, line;
    while (NextLine(rest, line)) out += pad + std::string(line) + "\n";
    return;
  }
  if (v.is_object() && !v.empty()) {
    for (const auto& [k, x] : v.items()) {
      out += pad + YamlScalar(Json(k)) + ":";
      if (Nested(x) || x.is_binary()) {
        out += "\n";
        EmitYaml(x, depth + 1, out);
      } else {
        out += " " + YamlScalar(x) + "\n";
      }
    }
  } else if (v.is_array() && !v.empty()) {
    for (const auto& x : v) {
      if (Nested(x) || x.is_binary()) {
        out += pad + "-\n";
        EmitYaml(x, depth + 1, out);
      } else {
        out += pad + "- " + YamlScalar(x) + "\n";
      }
    }
  } else {
    out += pad + YamlScalar(v) + "\n";
  }
}

}  // namespace
}  // namespace zavo::configagent

extern "C" [[gnu::visibility("default")]] bool zavo_config_read_yaml(std::string_view text,
                                                                     nlohmann::json& out,
                                                                     std::string& error) {
  return zavo::configagent::ReadCaught(
      [&] { out = zavo::configagent::FromYaml(YAML::Load(std::string(text))); }, error);
}

extern "C" [[gnu::visibility("default")]] void zavo_config_write_yaml(const nlohmann::json& value,
                                                                      std::string& out) {
  zavo::configagent::EmitYaml(value, 0, out);
}
