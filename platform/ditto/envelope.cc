/*
 * Turns envelopes into JSON text and back. Encoding appends the members to one string in three
 * steps that Encode and Excerpt share: the text before the value, the value, the text after it.
 * The first step already ends in the "value" key when WritesValue holds, so the caller must append
 * a value in just that case. Decoding hands the parsed document to FromJson, which moves the
 * members out of it and stops at the first one it refuses.
 */
#include "platform/ditto/envelope.h"

#include <fmt/format.h>

#include <climits>

#include "platform/base/json_kind.h"
#include "platform/base/text.h"

namespace zavo::ditto {

Headers& Headers::Set(std::string_view key, nlohmann::json value) {
  values_[std::string(key)] = std::move(value);
  return *this;
}

const nlohmann::json* Headers::Get(std::string_view key) const {
  // An exact match wins over other spellings. Failing that, the scan takes the first match in name
  // order: with "X-A" and "X-a" stored, Get("x-a") gives the value of "X-A".
  if (auto it = values_.find(std::string(key)); it != values_.end()) return &*it;
  for (auto it = values_.begin(); it != values_.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::optional<std::string> Headers::GetString(std::string_view key) const {
  const nlohmann::json* v = Get(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> Headers::GetBool(std::string_view key) const {
  const nlohmann::json* v = Get(key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

bool Envelope::WritesValue() const { return value && (!value->is_null() || null_value_written); }

Status Envelope::AppendBeforeValue(std::string& out, size_t value_room) const {
  out.reserve(160 + path.size() + (topic ? topic->ns.size() + topic->name.size() + topic->action.size() : 0) +
              value_room);
  out += "{";
  // The topic and the headers each bring their own trailing comma, which is right because the path
  // always follows them.
  if (topic) {
    out += "\"topic\":";
    AppendJsonString(out, topic->String());
    out += ",";
  }
  if (has_headers) {
    out += "\"headers\":";
    if (auto st = AppendJson(out, headers.values(), JsonForm{}); !st) return st;
    out += ",";
  }
  out += "\"path\":";
  AppendJsonString(out, path);
  if (WritesValue()) out += ",\"value\":";
  return kOk;
}

std::string Envelope::AfterValue() const {
  return status != 0 ? ",\"status\":" + std::to_string(status) + "}" : std::string("}");
}

Result<std::string> Envelope::Encode() const {
  const bool with_value = WritesValue();
  std::string out;
  // One allocation for the whole text, a large value included.
  ZAVO_RETURN_IF_ERROR(AppendBeforeValue(out, with_value ? EncodedSizeHint(*value) : 0));
  if (with_value) {
    if (auto st = AppendJson(out, *value); !st) return Fail(st.error());
  }
  out += AfterValue();
  return out;
}

namespace {
// Shared by String and Excerpt, so that both show the same note for an envelope that cannot be
// written.
std::string Unwritable(const Error& error) { return fmt::format("<envelope: {}>", error.message()); }
}  // namespace

std::string Envelope::String() const {
  auto text = Encode();
  if (!text) return Unwritable(text.error());
  return *text;
}

std::string Envelope::Excerpt(size_t max) const {
  std::string text;
  if (auto st = AppendBeforeValue(text, 0); !st) return zavo::Excerpt(Unwritable(st.error()), max);
  // From here on size counts the whole text, while text holds only as much of it as was written.
  size_t size = text.size();
  // With max 100 and 75 bytes already written, up to 26 bytes of the value are asked for. With max
  // 64 the prefix alone is too long and 0 are asked for; comparing before subtracting keeps the
  // unsigned difference from wrapping. The value is encoded even then, for its size and for any
  // error.
  if (WritesValue()) {
    // The value's head, as much of it as the excerpt can show, and the length of its whole text.
    auto head = EncodeJsonHead(*value, max + 1 > text.size() ? max + 1 - text.size() : 0);
    if (!head) return zavo::Excerpt(Unwritable(head.error()), max);
    text += head->head;
    size += head->size;
  }
  const std::string after = AfterValue();
  if (text.size() == size) text += after;  // the value is whole: what follows it may show too
  return ExcerptOfHead(text, size + after.size(), max);
}

namespace {

// Takes the parse result by value, so that a large value can be moved into the envelope.
Result<Envelope> FromJson(Result<Json> doc) {
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) {
    return Fail(
        fmt::format("json: cannot unmarshal {} into a Ditto envelope", JsonKindName(*doc, JsonWords::kGo)));
  }
  Envelope env;
  auto wrong_kind = [](std::string_view member, const Json& v) {
    return Fail(fmt::format("json: cannot unmarshal {} into envelope member {}",
                            JsonKindName(v, JsonWords::kGo), member));
  };
  // Names that differ only in case all match: of "Path" and "path" the one visited later wins,
  // while the headers of two such members are merged.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& key = it.key();
    Json& v = it.value();
    if (EqualFold(key, "topic")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return wrong_kind("topic", v);
      auto topic = ParseTopic(v.get_ref<const std::string&>());
      if (!topic) return Fail(topic.error());
      env.topic = std::move(*topic);
    } else if (EqualFold(key, "headers")) {
      if (v.is_null()) continue;
      if (!v.is_object()) return wrong_kind("headers", v);
      for (auto h = v.begin(); h != v.end(); ++h)
        env.headers.Set(h.key(), nlohmann::json(std::move(h.value())));
      env.has_headers = true;
    } else if (EqualFold(key, "path")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return wrong_kind("path", v);
      env.path = v.get<std::string>();
    } else if (EqualFold(key, "value")) {
      if (v.is_null()) {
        // Unlike null in the other members, this clears a value set under another spelling.
        // null_value_written stays false, so encoding the result again leaves the member out.
        env.value.reset();
        continue;
      }
      env.value = std::move(v);
    } else if (EqualFold(key, "status")) {
      if (v.is_null()) continue;
      // The library counts unsigned numbers as integers too, so this branch is left with the
      // signed ones, such as -5. 204 takes the next branch; 99999999999 is above INT_MAX and 204.5
      // is no integer, so both are refused.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        const int64_t s = v.get<int64_t>();
        if (s < INT_MIN || s > INT_MAX) return wrong_kind("status", v);
        env.status = static_cast<int>(s);
      } else if (v.is_number_unsigned() && v.get<uint64_t>() <= INT_MAX) {
        env.status = static_cast<int>(v.get<uint64_t>());
      } else {
        return wrong_kind("status", v);
      }
    }
  }
  return env;
}

}  // namespace

Result<Envelope> DecodeEnvelope(std::string_view bytes, const JsonLimits& limits) {
  return FromJson(DecodeJson(bytes, limits));
}
Result<Envelope> DecodeEnvelopeTaking(std::string&& bytes, const JsonLimits& limits) {
  return FromJson(DecodeJsonTaking(std::move(bytes), limits));
}

}  // namespace zavo::ditto
