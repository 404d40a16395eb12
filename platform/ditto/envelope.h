// The Ditto protocol envelope: the JSON object that carries every command, message and reply between
// the connector and the agents on the local broker.
//
//   {"topic":"zavo/S/things/live/messages/diagnosis","headers":{...},"path":"/features/...",
//    "value":...,"status":204}
//
// Encoding writes the members in that order: "topic" and "headers" only when present, "path" always
// (also when empty), "value" only when present and not null (null only when asked for with
// WithNullValue), "status" only when not 0. Headers are
// written in the order of their names, as our peers' encoders write a map. Texts are encoded as
// json.h describes.
//
// Decoding takes one JSON object, matches member names without regard to letter case, ignores
// unknown members and fails as a whole when a known member has the wrong kind ("topic" and "path"
// texts, "headers" an object, "status" an integer; null counts as absent) or the topic is not a
// valid Ditto topic. Header values may be of any kind; the typed accessors say whether they have the
// kind asked for. Nothing here throws. Envelope is a plain value type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/ditto/json.h"
#include "platform/ditto/topic.h"

namespace zavo::ditto {

inline constexpr std::string_view kHeaderCorrelationId = "correlation-id";
inline constexpr std::string_view kHeaderContentType = "content-type";
inline constexpr std::string_view kHeaderResponseRequired = "response-required";
inline constexpr std::string_view kContentTypeJson = "application/json";

class Headers {
 public:
  Headers() = default;

  // Sets (or replaces) a header.
  Headers& Set(std::string_view key, nlohmann::json value);
  Headers& SetCorrelationId(std::string_view id) {
    return Set(kHeaderCorrelationId, nlohmann::json(std::string(id)));
  }
  Headers& SetContentType(std::string_view type) {
    return Set(kHeaderContentType, nlohmann::json(std::string(type)));
  }
  Headers& SetResponseRequired(bool required) {
    return Set(kHeaderResponseRequired, nlohmann::json(required));
  }

  // The header's value (exact name first, then without regard to letter case), or nullptr.
  [[nodiscard]] const nlohmann::json* Get(std::string_view key) const;
  // The header as a text or a truth value; nullopt when absent or of another kind.
  [[nodiscard]] std::optional<std::string> GetString(std::string_view key) const;
  [[nodiscard]] std::optional<bool> GetBool(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> CorrelationId() const { return GetString(kHeaderCorrelationId); }
  [[nodiscard]] std::optional<std::string> ContentType() const { return GetString(kHeaderContentType); }
  [[nodiscard]] std::optional<bool> ResponseRequired() const { return GetBool(kHeaderResponseRequired); }

  [[nodiscard]] bool empty() const { return values_.empty(); }
  // The headers as one JSON object, sorted by name.
  [[nodiscard]] const nlohmann::json& values() const { return values_; }
  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  nlohmann::json values_ = nlohmann::json::object();
};

struct Envelope {
  std::optional<Topic> topic;
  // Written only when has_headers is true (also when it holds no header).
  Headers headers;
  bool has_headers = false;
  std::string path;
  // Absent and null are the same on the wire, the member is left out, unless null_value_written is
  // set: then a null value is written as "value":null (an answer that says "nothing found").
  std::optional<Json> value;
  bool null_value_written = false;
  int status = 0;

  Envelope& WithTopic(Topic t) {
    topic = std::move(t);
    return *this;
  }
  Envelope& WithHeaders(Headers h) {
    headers = std::move(h);
    has_headers = true;
    return *this;
  }
  Envelope& WithPath(std::string p) {
    path = std::move(p);
    return *this;
  }
  Envelope& WithValue(Json v) {
    value = std::move(v);
    return *this;
  }
  Envelope& WithNullValue() {
    value = Json(nullptr);
    null_value_written = true;
    return *this;
  }
  Envelope& WithStatus(int s) {
    status = s;
    return *this;
  }

  // The JSON text. Fails only when the value holds a number JSON cannot carry (NaN, infinity).
  [[nodiscard]] Result<std::string> Encode() const;
  // One line for log messages: the JSON text, or a note when it cannot be encoded.
  [[nodiscard]] std::string String() const;
  // Excerpt(String(), max), without writing more of a large value's text than the excerpt shows.
  [[nodiscard]] std::string Excerpt(size_t max = kExcerptBytes) const;

 private:
  // Whether the text holds the member "value".
  [[nodiscard]] bool WritesValue() const;
  // The text up to the value (up to the end of the path when there is none), with room reserved for
  // value_room more bytes; fails when a header value cannot be written.
  [[nodiscard]] Status AppendBeforeValue(std::string& out, size_t value_room) const;
  // The text after the value (or the path).
  [[nodiscard]] std::string AfterValue() const;
};

// Decodes an envelope from the bytes of an MQTT message (invalid UTF-8 repaired first); a text past the
// limits (JsonLimits, none by default) fails as one that is no JSON does, before anything is built.
[[nodiscard]] Result<Envelope> DecodeEnvelope(std::string_view bytes, const JsonLimits& limits = {});
// The same, taking the bytes over: the value's largest text may keep them instead of a copy.
[[nodiscard]] Result<Envelope> DecodeEnvelopeTaking(std::string&& bytes, const JsonLimits& limits = {});

}  // namespace zavo::ditto
