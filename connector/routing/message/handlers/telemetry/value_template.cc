#include "connector/routing/message/handlers/telemetry/value_template.h"

#include <fmt/format.h>

#include <type_traits>

#include "platform/base/json_kind.h"
#include "platform/base/text.h"
#include "platform/ditto/json.h"
#include "platform/settings/settings.h"

namespace zavo::connector::message {
namespace {

using nlohmann::json;

// The wire form of a value; from a value that is not const, its texts are moved out, not copied.
template <class J>
json Wire(J& v) {
  using Value = std::remove_const_t<J>;
  switch (v.type()) {
    case Value::value_t::object: {
      json out = json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = Wire(*it);
      return out;
    }
    case Value::value_t::array: {
      json out = json::array();
      for (auto& e : v) out.push_back(Wire(e));
      return out;
    }
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return json(v.template get<double>());
    case Value::value_t::string:
      if constexpr (std::is_const_v<J>)
        return json(v.template get<std::string>());
      else
        return json(std::move(v.template get_ref<std::string&>()));
    case Value::value_t::boolean:
      return json(v.template get<bool>());
    default:
      return json(nullptr);
  }
}

// The form of the text telemetry records carry.
constexpr ditto::JsonForm kWireForm{.sorted_members = true, .numbers_as_doubles = true};

// Resolves "$a.b.c" against the root value: nullptr when a key is missing, a step is no object, or the
// value found is null.
const nlohmann::ordered_json* Resolve(const nlohmann::ordered_json& root, std::string_view reference) {
  const nlohmann::ordered_json* at = &root;
  std::string key;  // kept: most keys fit in it without an allocation of their own
  for (size_t from = 0;;) {
    const size_t dot = reference.find('.', from);
    if (!at->is_object()) return nullptr;
    key.assign(reference.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return at->is_null() ? nullptr : at;
}

// A value that says the message is to be skipped.
template <class J>
bool IsSkip(const J& v) {
  return v.is_string() && v.template get_ref<const std::string&>() == "_";
}

// Writes the template's text with the references resolved straight from the decoded value, which is
// only read: nothing of it is copied into a tree of its own first.
struct Writer {
  const nlohmann::ordered_json& root;
  const FieldMappings& fieldMappings;
  CounterTable& counters;
  const std::function<int64_t()>& nowMillis;
  std::string& out;

  // Writes one object of the template (members in key order, as the template holds them); false when
  // the conversion says skip.
  Result<bool> Write(const json& object) {
    out.push_back('{');
    bool first = true;
    const auto name = [&](const std::string& key) {
      if (!first) out.push_back(',');
      first = false;
      ditto::AppendJsonString(out, key);
      out.push_back(':');
    };
    const auto value = [&](const auto& v) { return ditto::AppendJson(out, v, kWireForm); };
    for (auto it = object.begin(); it != object.end(); ++it) {
      const json& member = *it;
      Status written = kOk;
      if (member.is_string()) {
        const std::string& text = member.get_ref<const std::string&>();
        if (text.starts_with('$')) {
          const nlohmann::ordered_json* found = Resolve(root, std::string_view(text).substr(1));
          if (found == nullptr) continue;  // nothing to refer to: the member goes
          if (auto entry = fieldMappings.find(text); entry != fieldMappings.end()) {
            const auto& table = entry->second;
            std::map<std::string, json>::const_iterator hit = table.end();
            if (found->is_string()) hit = table.find(found->get_ref<const std::string&>());
            if (hit == table.end()) hit = table.find("default");
            if (hit != table.end() && IsSkip(hit->second)) return false;
            name(it.key());
            written = hit == table.end() ? value(json(nullptr)) : value(hit->second);
          } else {
            if (IsSkip(*found)) return false;
            name(it.key());
            written = value(*found);
          }
        } else if (text == "timestamp()") {
          name(it.key());
          written = value(json(nowMillis()));
        } else if (text.starts_with("++")) {
          name(it.key());
          written = value(json(counters.Increment(text.substr(2))));
        } else {
          name(it.key());
          written = value(member);
        }
      } else if (member.is_object()) {
        name(it.key());
        auto inner = Write(member);
        if (!inner || !*inner) return inner;
      } else {
        name(it.key());
        written = value(member);
      }
      if (!written) return Fail(written.error());
    }
    out.push_back('}');
    return true;
  }
};

}  // namespace

int64_t CounterTable::Increment(const std::string& name) {
  std::lock_guard lock(mu_);
  return ++incrementors_[name];
}

int64_t CounterTable::Value(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = incrementors_.find(name);
  return it == incrementors_.end() ? 0 : it->second;
}

json AsWireValue(const nlohmann::ordered_json& value) { return Wire(value); }
json AsWireValue(const json& value) { return Wire(value); }

Result<std::string> WireText(const json& value) {
  return ditto::EncodeJson(value, ditto::JsonForm{.numbers_as_doubles = true});
}
Result<std::string> WireText(const nlohmann::ordered_json& value) {
  return ditto::EncodeJson(value, ditto::JsonForm{.sorted_members = true, .numbers_as_doubles = true});
}

Result<std::optional<std::string>> ConvertDittoValue(std::string_view valueText, const json& valueMapping,
                                                     const FieldMappings& fieldMappings,
                                                     CounterTable& counters,
                                                     const std::function<int64_t()>& nowMillis) {
  auto decoded = ditto::DecodeJson(valueText);
  if (!decoded)
    return WrapErr(decoded, fmt::format("cannot deserialize Ditto value '{}'", Excerpt(valueText)));
  return ConvertDittoValue(
      &*decoded, [&] { return std::string(valueText); }, valueMapping, fieldMappings, counters, nowMillis);
}

Result<std::optional<std::string>> ConvertDittoValue(
    nlohmann::ordered_json* value, const std::function<std::string()>& valueText, const json& valueMapping,
    const FieldMappings& fieldMappings, CounterTable& counters, const std::function<int64_t()>& nowMillis) {
  nlohmann::ordered_json empty = nlohmann::ordered_json::object();
  nlohmann::ordered_json* root = value;
  if (value == nullptr || value->is_null()) {
    root = &empty;
  } else if (!value->is_object()) {
    return Fail(
        Error(fmt::format("json: cannot unmarshal {} into an object", JsonKindName(AsWireValue(*value))))
            .Wrap(fmt::format("cannot deserialize Ditto value '{}'", Excerpt(valueText()))));
  }
  std::string text;
  text.reserve(ditto::EncodedSizeHint(*root) + 64);
  if (valueMapping.is_object()) {
    Writer writer{*root, fieldMappings, counters, nowMillis, text};
    auto written = writer.Write(valueMapping);
    if (!written) return Fail(written.error());
    if (!*written) return std::optional<std::string>();
  } else {
    text = "{}";
  }
  // The text holds what the template took from the value.
  if (value != nullptr) *value = nullptr;
  return std::optional<std::string>(std::move(text));
}

}  // namespace zavo::connector::message
