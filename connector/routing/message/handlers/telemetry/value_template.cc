#include "connector/routing/message/handlers/telemetry/value_template.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <vector>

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

// Resolves "$a.b.c" against the root value: nullptr when a key is missing, a step is no object, or the
// value found is null.
nlohmann::ordered_json* Resolve(nlohmann::ordered_json& root, std::string_view reference) {
  nlohmann::ordered_json* at = &root;
  for (std::string_view key : Split(reference, '.')) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(std::string(key));
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at->is_null() ? nullptr : at;
}

// The references of a template ("$" texts, also in nested objects, not in lists), without the "$".
void CollectReferences(const json& object, std::vector<std::string_view>& out) {
  for (const auto& member : object) {
    if (member.is_string()) {
      const std::string& text = member.get_ref<const std::string&>();
      if (text.starts_with('$')) out.push_back(std::string_view(text).substr(1));
    } else if (member.is_object()) {
      CollectReferences(member, out);
    }
  }
}

// True when two references name the same part of a value, or one a part of what the other names.
bool Overlap(std::string_view a, std::string_view b) {
  const auto within = [](std::string_view part, std::string_view whole) {
    return part.size() > whole.size() && part.starts_with(whole) && part[whole.size()] == '.';
  };
  return a == b || within(a, b) || within(b, a);
}

struct Walker {
  // The decoded value: a member that refers into it takes just that part, moved out of it when no other
  // reference of the template names it or any of its parts or holders (a large text is then never
  // copied), else a copy.
  nlohmann::ordered_json& root;
  const std::vector<std::string_view>& references;  // every reference of the template
  const FieldMappings& fieldMappings;
  CounterTable& counters;
  const std::function<int64_t()>& nowMillis;

  bool NamedOnce(std::string_view reference) const {
    return std::count_if(references.begin(), references.end(),
                         [&](std::string_view r) { return Overlap(r, reference); }) == 1;
  }

  // Walks one object of the template copy; false when the conversion says skip.
  bool Walk(json& object) {
    json out = json::object();
    for (auto it = object.begin(); it != object.end(); ++it) {
      json& member = *it;
      if (member.is_string()) {
        const std::string& text = member.get_ref<const std::string&>();
        if (text.starts_with('$')) {
          const std::string_view reference = std::string_view(text).substr(1);
          nlohmann::ordered_json* found = Resolve(root, reference);
          if (found == nullptr) continue;  // nothing to refer to: the member goes
          json result = NamedOnce(reference) ? Wire(*found) : AsWireValue(*found);
          if (auto entry = fieldMappings.find(text); entry != fieldMappings.end()) {
            const auto& table = entry->second;
            std::map<std::string, json>::const_iterator hit = table.end();
            if (result.is_string()) hit = table.find(result.get<std::string>());
            if (hit == table.end()) hit = table.find("default");
            result = hit == table.end() ? json(nullptr) : AsWireValue(hit->second);
          }
          if (result.is_string() && result.get_ref<const std::string&>() == "_") return false;
          out[it.key()] = std::move(result);
          continue;
        }
        if (text == "timestamp()") {
          out[it.key()] = nowMillis();
          continue;
        }
        if (text.starts_with("++")) {
          out[it.key()] = counters.Increment(text.substr(2));
          continue;
        }
      } else if (member.is_object()) {
        if (!Walk(member)) return false;
      }
      out[it.key()] = std::move(member);
    }
    object = std::move(out);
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
  json copy = valueMapping.is_object() ? AsWireValue(valueMapping) : json::object();
  // Taken from the template itself, which outlives the walk (the walk replaces the copy's texts).
  std::vector<std::string_view> references;
  if (valueMapping.is_object()) CollectReferences(valueMapping, references);
  Walker walker{*root, references, fieldMappings, counters, nowMillis};
  if (!walker.Walk(copy)) return std::optional<std::string>();
  // What the template took from the value is in the copy: not held while the text is written.
  if (value != nullptr) *value = nullptr;
  auto text = WireText(copy);
  if (!text) return Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace zavo::connector::message
