// The toml half of zavo-config's formats plugin: documents read and written with toml++.
#include <toml++/toml.h>

#include <sstream>

#include "configagent/internal/zavo/formats/formats.h"
#include "configagent/internal/zavo/formats/read.h"

namespace zavo::configagent {
namespace {

using Json = nlohmann::json;

Json TomlToJson(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    Json o = Json::object();
    for (const auto& [k, v] : *t) o[std::string(k.str())] = TomlToJson(v);
    return o;
  }
  if (const auto* a = n.as_array()) {
    Json l = Json::array();
    for (const auto& v : *a) l.push_back(TomlToJson(v));
    return l;
  }
  if (const auto* s = n.as_string()) return Json(s->get());
  if (const auto* i = n.as_integer()) return Json(i->get());
  if (const auto* f = n.as_floating_point()) return Json(f->get());
  if (const auto* b = n.as_boolean()) return Json(b->get());
  std::ostringstream out;
  if (const auto* d = n.as_date())
    out << *d;
  else if (const auto* t = n.as_time())
    out << *t;
  else if (const auto* dt = n.as_date_time())
    out << *dt;
  return Json(out.str());
}

void JsonToToml(const Json& v, toml::table& t, const std::string& key);

toml::array JsonToTomlArray(const Json& v) {
  toml::array a;
  for (const auto& e : v) {
    if (e.is_object()) {
      toml::table t;
      for (const auto& [k, x] : e.items()) JsonToToml(x, t, k);
      a.push_back(std::move(t));
    } else if (e.is_array())
      a.push_back(JsonToTomlArray(e));
    else if (e.is_string())
      a.push_back(e.get<std::string>());
    else if (e.is_boolean())
      a.push_back(e.get<bool>());
    else if (e.is_number_integer())
      a.push_back(e.get<int64_t>());
    else if (e.is_number())
      a.push_back(e.get<double>());
  }
  return a;
}

void JsonToToml(const Json& v, toml::table& t, const std::string& key) {
  if (v.is_object()) {
    toml::table sub;
    for (const auto& [k, x] : v.items()) JsonToToml(x, sub, k);
    t.insert_or_assign(key, std::move(sub));
  } else if (v.is_array()) {
    t.insert_or_assign(key, JsonToTomlArray(v));
  } else if (v.is_string()) {
    t.insert_or_assign(key, v.get<std::string>());
  } else if (v.is_boolean()) {
    t.insert_or_assign(key, v.get<bool>());
  } else if (v.is_number_integer()) {
    t.insert_or_assign(key, v.get<int64_t>());
  } else if (v.is_number()) {
    t.insert_or_assign(key, v.get<double>());
  }
}

}  // namespace
}  // namespace zavo::configagent

extern "C" [[gnu::visibility("default")]] bool zavo_config_read_toml(std::string_view text,
                                                                     nlohmann::json& out,
                                                                     std::string& error) {
  // A parse error's text is its description.
  return zavo::configagent::ReadCaught([&] { out = zavo::configagent::TomlToJson(toml::parse(text)); },
                                       error);
}

extern "C" [[gnu::visibility("default")]] void zavo_config_write_toml(const nlohmann::json& value,
                                                                      std::string& out) {
  toml::table table;
  for (const auto& [k, v] : value.items()) zavo::configagent::JsonToToml(v, table, k);
  std::ostringstream text;
  text << table;
  out = text.str();
}
