#include "configagent/internal/zavo/structured.h"

#include <pugixml.hpp>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include "platform/base/text.h"
#include "platform/ditto/json.h"

namespace zavo::configagent {
namespace {

bool IsUnknown(const Json& v) { return v.is_binary(); }

// JSON: every number a double.
Json FromJson(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    Json o = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = FromJson(it.value());
    return o;
  }
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(FromJson(e));
    return a;
  }
  if (v.is_number()) return Json(v.get<double>());
  if (v.is_string()) return Json(v.get<std::string>());
  if (v.is_boolean()) return Json(v.get<bool>());
  return Json();
}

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
  if (body.starts_with("0x")) base = 16, body.remove_prefix(2);
  else if (body.starts_with("0o")) base = 8, body.remove_prefix(2);
  if (!body.empty() && body.find_first_not_of(base == 16 ? "0123456789abcdefABCDEF" : "0123456789") == std::string_view::npos) {
    if (auto u = ParseUint(body, base)) {
      if (!neg && *u > uint64_t(INT64_MAX)) return Json(*u);
      if (*u <= uint64_t(INT64_MAX)) return Json(static_cast<int64_t>(neg ? -static_cast<int64_t>(*u) : static_cast<int64_t>(*u)));
      if (neg && *u == uint64_t(INT64_MAX) + 1) return Json(INT64_MIN);
    }
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return Json(std::numeric_limits<double>::infinity());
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

// The reader itself keeps no stack, but the tree is built by recursion: as deep as JSON may nest.
constexpr int kMaxXmlDepth = ditto::kMaxJsonDepth;

// The element as a value; false when it nests deeper than kMaxXmlDepth.
bool FromXmlElement(const pugi::xml_node& node, int depth, Json& out) {
  if (depth > kMaxXmlDepth) return false;
  Json o = Json::object();
  std::string text;
  bool children = false;
  for (const auto& a : node.attributes()) o[std::string("-") + a.name()] = a.value();
  for (const auto& c : node.children()) {
    if (c.type() == pugi::node_element) {
      children = true;
      Json v;
      if (!FromXmlElement(c, depth + 1, v)) return false;
      const std::string name = c.name();
      if (!o.contains(name)) {
        o[name] = std::move(v);
      } else {
        if (!o[name].is_array()) o[name] = Json::array({o[name]});
        o[name].push_back(std::move(v));
      }
    } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      text += c.value();
    }
  }
  const std::string trimmed(TrimSpace(text));
  if (!children && o.empty()) {
    out = Json(trimmed);
    return true;
  }
  if (!trimmed.empty()) o["#text"] = trimmed;
  out = std::move(o);
  return true;
}

std::string ScalarText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return ditto::EncodeJson(v).value_or("");
}

void ToXmlElement(pugi::xml_node node, const Json& v) {
  if (!v.is_object()) {
    node.text().set(ScalarText(v).c_str());
    return;
  }
  for (const auto& [k, x] : v.items()) {
    if (k.starts_with("-")) {
      node.append_attribute(k.substr(1).c_str()).set_value(ScalarText(x).c_str());
    } else if (k == "#text") {
      node.append_child(pugi::node_pcdata).set_value(ScalarText(x).c_str());
    } else if (x.is_array()) {
      for (const auto& e : x) ToXmlElement(node.append_child(k.c_str()), e);
    } else {
      ToXmlElement(node.append_child(k.c_str()), x);
    }
  }
}

void Indent(const Json& v, int depth, std::string& out) {
  const std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string close(static_cast<size_t>(depth) * 2, ' ');
  if (v.is_object() && !v.empty()) {
    out += "{\n";
    size_t i = 0;
    for (const auto& [k, x] : v.items()) {
      out += pad + ditto::EncodeJson(Json(k)).value_or("\"\"") + ": ";
      Indent(x, depth + 1, out);
      out += ++i < v.size() ? ",\n" : "\n";
    }
    out += close + "}";
  } else if (v.is_array() && !v.empty()) {
    out += "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      out += pad;
      Indent(v[i], depth + 1, out);
      out += i + 1 < v.size() ? ",\n" : "\n";
    }
    out += close + "]";
  } else if (v.is_binary()) {
    out += "null";
  } else {
    out += ditto::EncodeJson(v).value_or("null");
  }
}

}  // namespace

std::string IndentJson(const Json& value) {
  std::string out;
  Indent(value, 0, out);
  return out;
}

std::string_view handleDynamicValue(const Json& v) {
  if (v.is_null()) return "nil";
  if (v.is_string()) return "string";
  if (v.is_array()) return "list";
  if (v.is_number_float()) return "float64";
  if (v.is_boolean()) return "bool";
  if (v.is_object()) return "map";
  if (v.is_number_unsigned()) return "uint64";
  if (v.is_number_integer()) return "int";
  return "unknown";
}

Result<Json> Unmarshal(std::string_view type, std::string_view bytes) {
  const auto t = ParseConfigType(type);
  if (!t || !IsDocumentType(*t)) return Fail(fmt::format("Unmarshal unsupported type: {}", type));
  return Unmarshal(*t, bytes);
}

Result<std::string> Marshal(std::string_view type, const Json& value) {
  const auto t = ParseConfigType(type);
  if (!t || !IsDocumentType(*t)) return Fail(fmt::format("Marshal unsupported type: {}", type));
  return Marshal(*t, value);
}

Result<Json> Unmarshal(ConfigType type, std::string_view bytes) {
  if (type == ConfigType::kJson) {
    auto doc = ditto::DecodeJson(bytes);
    if (!doc) return std::unexpected(doc.error());
    return FromJson(*doc);
  }
  if (type == ConfigType::kYaml) {
    try {
      return FromYaml(YAML::Load(std::string(bytes)));
    } catch (const std::exception& e) {
      return Fail(std::string("yaml: ") + e.what());
    }
  }
  if (type == ConfigType::kXml) {
    pugi::xml_document doc;
    const auto res = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default);
    if (!res) return Fail(std::string("xml: ") + res.description());
    const pugi::xml_node root = doc.document_element();
    if (!root) return Fail("xml: no root element");
    Json o = Json::object();
    if (!FromXmlElement(root, 1, o[root.name()])) return Fail("xml: nesting too deep");
    return o;
  }
  return Fail("Unmarshal unsupported type");
}

Result<std::string> Marshal(ConfigType type, const Json& value) {
  if (type == ConfigType::kJson) return IndentJson(value);
  if (type == ConfigType::kYaml) {
    std::string out;
    EmitYaml(value, 0, out);
    return out;
  }
  if (type == ConfigType::kXml) {
    if (!value.is_object()) return Fail("xml: only an object can be written");
    pugi::xml_document doc;
    if (value.size() == 1) {
      ToXmlElement(doc.append_child(value.begin().key().c_str()), value.begin().value());
    } else {
      ToXmlElement(doc.append_child("doc"), value);
    }
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
    return out.str();
  }
  return Fail("Marshal unsupported type");
}

namespace {
// A document as log lines show it: secrets left out.
std::string LogDocument(Json value) {
  RedactSecrets(value);
  return IndentJson(value);
}
}  // namespace

bool replaceData(const Json& source, Json& destination, log::Logger& logger) {
  logger.Debugf("src type: {}, {}", handleDynamicValue(source), LogDocument(source));
  logger.Debugf("dest type: {}, {}", handleDynamicValue(destination), LogDocument(destination));
  if (IsUnknown(source)) {
    logger.Errorf("source is not a valid Structured Data: {}", LogDocument(source));
    return false;
  }
  if (handleDynamicValue(source) != handleDynamicValue(destination)) {
    logger.Infof("type is not match, source: {}, dest: {}, replace dest", handleDynamicValue(source),
                 handleDynamicValue(destination));
    destination = source;
    return true;
  }
  if (source.is_object()) {
    for (const auto& [k, v] : source.items()) {
      if (destination.contains(k)) {
        if (!replaceData(v, destination[k], logger)) return false;
      } else {
        destination[k] = v;
      }
    }
    return true;
  }
  destination = source;
  return true;
}

bool removeData(const Json& source, Json& destination, log::Logger& logger) {
  logger.Debugf("deleteSrcType: {}, {}", handleDynamicValue(source), LogDocument(source));
  logger.Debugf("deleteDestType: {}, {}", handleDynamicValue(destination), LogDocument(destination));
  if (IsUnknown(source)) {
    logger.Errorf("data is not a valid Structured Data: {}", LogDocument(source));
    return false;
  }
  if (handleDynamicValue(source) != handleDynamicValue(destination)) {
    logger.Errorf("type is not match, deleteSrcType: {}, deleteDestType: {}", handleDynamicValue(source),
                  handleDynamicValue(destination));
    return false;
  }
  if (source.is_object()) {
    for (const auto& [k, v] : source.items()) {
      if (!destination.contains(k)) {
        logger.Warnf("key '{}' not exists in deleteDest, ignore it", k);
      } else if (destination[k].is_object()) {
        if (!removeData(v, destination[k], logger)) return false;
        if (destination[k].empty()) destination.erase(k);
      } else {
        destination.erase(k);
      }
    }
    return true;
  }
  if (source.is_array()) {
    destination = Json::array();
    return true;
  }
  logger.Errorf("Not support type for delete: {}, ignore it", handleDynamicValue(source));
  return true;
}

bool CheckOverlap(const Json& first, const Json& second, log::Logger& logger) {
  logger.Debugf("firstType: {}, {}", handleDynamicValue(first), LogDocument(first));
  logger.Debugf("secondType: {}, {}", handleDynamicValue(second), LogDocument(second));
  if (!first.is_object() || !second.is_object()) {
    logger.Warnf("The Structured Data type is not a map, consider '{}' and '{}' to overlap.",
                 LogDocument(first), LogDocument(second));
    return true;
  }
  for (const auto& [k, v] : first.items()) {
    if (!second.contains(k)) continue;
    const Json& w = second[k];
    if (handleDynamicValue(v) != handleDynamicValue(w)) {
      logger.Warnf("The key '{}' in Structured Data is of a different type, consider it as overlapping.", k);
      return true;
    }
    if (!v.is_object()) {
      logger.Warnf("The key '{}' is not a map (dictionary), consider it as overlapping.", k);
      return true;
    }
    if (CheckOverlap(v, w, logger)) return true;
  }
  return false;
}

}  // namespace zavo::configagent
