/*
 * Turns configuration text into a tree of Json values and back, and merges, prunes or compares
 * such trees. Unmarshal picks a reader by document type and gives the tree, replaceData,
 * removeData or CheckOverlap walk two trees key by key, and Marshal writes a tree out again. The
 * kind name from handleDynamicValue steers those walks: values are matched by kind first and by
 * content only below that. No state is kept between calls; a caller's destination tree is changed
 * in place.
 */
#include "configagent/internal/zavo/structured.h"

#include <pugixml.hpp>

#include <sstream>

#include "configagent/internal/zavo/formats/formats.h"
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
  // Makes 1 and 1.0 the same kind, so a merge never sees them as different. Integers beyond 2^53
  // are rounded to the nearest double.
  if (v.is_number()) return Json(v.get<double>());
  if (v.is_string()) return Json(v.get<std::string>());
  if (v.is_boolean()) return Json(v.get<bool>());
  return Json();
}

// The reader itself keeps no stack, but the tree is built by recursion: as deep as JSON may nest.
constexpr int kMaxXmlDepth = ditto::kMaxJsonDepth;

// The element as a value; false when it nests deeper than kMaxXmlDepth.
bool FromXmlElement(const pugi::xml_node& node, int depth, Json& out) {
  // The root comes in at depth 1, so exactly kMaxXmlDepth levels pass. The test stands before any
  // work to bound the recursion.
  if (depth > kMaxXmlDepth) return false;
  Json o = Json::object();
  std::string text;
  bool children = false;
  // An XML name cannot start with "-", so an attribute never collides with a child element of the
  // same name.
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
        // The second child of a name turns the single value into a list: "1", then ["1","2"]. An
        // element's own value is a text or an object, never a list, so a list here can only come
        // from repetition.
        if (!o[name].is_array()) o[name] = Json::array({o[name]});
        o[name].push_back(std::move(v));
      }
    } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      // Pieces of text around children are joined, so a<b/>c yields "ac" and their positions are
      // lost.
      text += c.value();
    }
  }
  const std::string trimmed(TrimSpace(text));
  // Without children an empty object means no attributes either. An empty element thus becomes "",
  // not null or {}.
  if (!children && o.empty()) {
    out = Json(trimmed);
    return true;
  }
  if (!trimmed.empty()) o["#text"] = trimmed;
  out = std::move(o);
  return true;
}

// Null and "" both give empty text, so a null written to XML is read back as "". Other values that
// are not texts appear as their JSON text.
std::string ScalarText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return ditto::EncodeJson(v).value_or("");
}

// Only objects become nested elements. A list that arrives here, such as one inside another list,
// is written as JSON text within the element.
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
      // One element per entry, all with the same name; an empty list writes none, so its key is
      // gone when the text is read again.
      for (const auto& e : x) ToXmlElement(node.append_child(k.c_str()), e);
    } else {
      ToXmlElement(node.append_child(k.c_str()), x);
    }
  }
}

// The caller has already written the blanks before the value; only the lines that follow are
// padded here, members one step deeper than the closing bracket. Empty objects and lists skip both
// branches and are encoded on the spot.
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
  // Must come before the next test, since is_number_integer is also true for unsigned numbers.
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
    auto formats = LoadFormats();
    if (!formats) return std::unexpected(formats.error());
    Json out;
    std::string error;
    if (!(*formats)->read_yaml(bytes, out, error)) return Fail("yaml: " + error);
    return out;
  }
  if (type == ConfigType::kXml) {
    pugi::xml_document doc;
    const auto res = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default);
    if (!res) return Fail(std::string("xml: ") + res.description());
    const pugi::xml_node root = doc.document_element();
    if (!root) return Fail("xml: no root element");
    Json o = Json::object();
    // The root's key is created first and its value filled in place: <cfg mode="x"><p>1</p></cfg>
    // gives {"cfg":{"-mode":"x","p":"1"}}.
    if (!FromXmlElement(root, 1, o[root.name()])) return Fail("xml: nesting too deep");
    return o;
  }
  return Fail("Unmarshal unsupported type");
}

Result<std::string> Marshal(ConfigType type, const Json& value) {
  if (type == ConfigType::kJson) return IndentJson(value);
  if (type == ConfigType::kYaml) {
    auto formats = LoadFormats();
    if (!formats) return std::unexpected(formats.error());
    std::string out;
    (*formats)->write_yaml(value, out);
    return out;
  }
  if (type == ConfigType::kXml) {
    if (!value.is_object()) return Fail("xml: only an object can be written");
    pugi::xml_document doc;
    // XML needs exactly one root. A single key serves as its name; with none or several, "doc" is
    // put around them, and reading that text back gives a tree one level deeper.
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
  // Works on the by-value copy, so the caller's document keeps its secrets.
  RedactSecrets(value);
  return IndentJson(value);
}
}  // namespace

// Recurses where both sides hold an object. Merging {"a":1,"b":{"c":2}} into {"b":{"c":"x","d":3}}
// gives {"a":1,"b":{"c":2,"d":3}}. After a false, keys merged before the failing one stay changed.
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
  // Same kind but no object: a list is replaced whole, not appended to.
  destination = source;
  return true;
}

// Source values serve only as a path, not as a condition: {"a":{"b":9}} taken from
// {"a":{"b":1},"c":2} leaves {"c":2}. Source and destination must be different trees, as keys are
// erased while source is iterated.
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
        // Drops a parent that its last removed key left empty, level by level on the way back. The
        // topmost object has no parent here and stays as {}.
        if (destination[k].empty()) destination.erase(k);
      } else {
        destination.erase(k);
      }
    }
    return true;
  }
  // Reached only by the outermost call, because the recursion above goes into objects alone. The
  // list's entries are not compared; the whole destination list is emptied.
  if (source.is_array()) {
    destination = Json::array();
    return true;
  }
  logger.Errorf("Not support type for delete: {}, ignore it", handleDynamicValue(source));
  return true;
}

// Equal values overlap too; what counts is a shared path. {"a":{"b":1}} and {"a":{"c":2}} do not
// overlap, since below "a" no key is common.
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
    // The kinds are equal by now, so testing one side covers both.
    if (!v.is_object()) {
      logger.Warnf("The key '{}' is not a map (dictionary), consider it as overlapping.", k);
      return true;
    }
    if (CheckOverlap(v, w, logger)) return true;
  }
  return false;
}

}  // namespace zavo::configagent
