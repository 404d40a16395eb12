/*
 * Reads the parameters of a remote operation from JSON text, writes them out again and checks the
 * value against its declared type. The operation fields are optionals because presence itself
 * carries meaning: an absent or null key leaves the field unset, while an empty string sets it.
 * Parsing and checking are separate steps, so ParseParams accepts a value that CheckParams then
 * refuses. Parse errors are returned to the caller, failed checks are logged.
 */
#include "transaction/internal/zavo/params.h"

#include <fmt/format.h>

#include "platform/base/json_kind.h"
#include "platform/base/text.h"
#include "platform/ditto/json.h"

namespace zavo::transaction {
namespace {

// Keeps unset and empty apart: nil without quotes against a quoted empty text.
std::string Optional(const std::optional<std::string>& v) { return v ? Quote(*v) : "nil"; }

// Takes no sign and no empty text, and sets no limit on the length, so a passing text need not fit
// an integer type.
bool AllDigits(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

// "12", "1.5" and ".5" pass. In "1.2.3" the second point falls through to the digit test and
// fails, as does a minus sign. Empty text never gets here, since CheckParams returns before.
bool DigitsWithOnePoint(std::string_view v) {
  bool point = false;
  for (char c : v) {
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string Params::GoString() const {
  return fmt::format(
      "Params{{Name:{}, Command:{}, ValueType:{}, Value:{}, Req:{}, Root:{}, Shutdown:{}, Wipe:{}, "
      "Diagnosis:{}, "
      "Integrity:{}}}",
      Quote(Name), Quote(Command), ValueType, Quote(Value), Optional(Req), Optional(Root), Optional(Shutdown),
      Optional(Wipe), Optional(Diagnosis), Optional(Integrity));
}

// Plain fields are left out when empty or 0, optionals only when unset. A Diagnosis set to "" is
// therefore written as {"intelligent_diagnosis":""}.
std::string Params::Json() const {
  ditto::Json j = ditto::Json::object();
  if (!Name.empty()) j["name"] = Name;
  if (!Command.empty()) j["command"] = Command;
  if (ValueType != 0) j["value_type"] = ValueType;
  if (!Value.empty()) j["value"] = Value;
  if (Req) j["req_id"] = *Req;
  if (Root) j["reboot_device_timeout"] = *Root;
  if (Shutdown) j["shutdown_device_timeout"] = *Shutdown;
  if (Wipe) j["wipe_data_timeout"] = *Wipe;
  if (Diagnosis) j["intelligent_diagnosis"] = *Diagnosis;
  if (Integrity) j["integrity_check"] = *Integrity;
  auto text = ditto::EncodeJson(j);
  return text ? *text : "{}";
}

// Keys match without regard to case and unknown keys are skipped. The first field of a wrong type
// fails the whole text, so a caller never gets half-filled parameters.
Result<Params> ParseParams(std::string_view text) {
  auto doc = ditto::DecodeJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object())
    return Fail(fmt::format("json: cannot unmarshal {} into Params", JsonKindName(*doc, JsonWords::kGo)));
  Params p;
  // Exactly one of the two pointers is set in each row; the assignment below relies on that.
  struct TextField {
    const char* key;
    std::string* plain;
    std::optional<std::string>* optional;
  };
  const TextField fields[] = {
      {"name", &p.Name, nullptr},
      {"command", &p.Command, nullptr},
      {"value", &p.Value, nullptr},
      {"req_id", nullptr, &p.Req},
      {"reboot_device_timeout", nullptr, &p.Root},
      {"shutdown_device_timeout", nullptr, &p.Shutdown},
      {"wipe_data_timeout", nullptr, &p.Wipe},
      {"intelligent_diagnosis", nullptr, &p.Diagnosis},
      {"integrity_check", nullptr, &p.Integrity},
  };
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const ditto::Json& v = it.value();
    if (EqualFold(it.key(), "value_type")) {
      if (v.is_null()) continue;
      // is_number_integer is true for unsigned numbers as well, so they are excluded here and
      // checked for range below: 9223372036854775807 is accepted, one more is refused. A number
      // with a fraction such as 1.5 matches neither branch.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        p.ValueType = v.get<int64_t>();
      } else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        p.ValueType = static_cast<int64_t>(v.get<uint64_t>());
      } else {
        return Fail(fmt::format("json: cannot unmarshal {} into Params.value_type of type int",
                                JsonKindName(v, JsonWords::kGo)));
      }
      continue;
    }
    for (const auto& f : fields) {
      if (!EqualFold(it.key(), f.key)) continue;
      // Null counts as an absent key, so an operation given as null stays unset.
      if (v.is_null()) break;
      if (!v.is_string()) {
        return Fail(fmt::format("json: cannot unmarshal {} into Params.{} of type string",
                                JsonKindName(v, JsonWords::kGo), f.key));
      }
      if (f.plain)
        *f.plain = v.get<std::string>();
      else
        *f.optional = v.get<std::string>();
      break;
    }
  }
  return p;
}

// An empty value passes whatever the type, even an unknown one, so {"reboot_device_timeout":"5"}
// needs no value. Otherwise type 0 takes "42" but not "-3", and type 3 takes "true" but not
// "True".
bool CheckParams(const Params& p, log::Logger& logger) {
  if (p.Value.empty()) {
    logger.Infof("Value is empty");
    return true;
  }
  switch (p.ValueType) {
    case 0:
      if (AllDigits(p.Value)) return true;
      logger.Errorf("invalid value type, want int, is: {}", p.Value);
      return false;
    case 1:
      if (DigitsWithOnePoint(p.Value)) return true;
      logger.Errorf("invalid value type, want float, is: {}", p.Value);
      return false;
    case 2:
      return true;
    case 3:
      if (p.Value == "true" || p.Value == "false") return true;
      logger.Errorf("invalid value type, want bool, is: {}", p.Value);
      return false;
    default:
      logger.Errorf("invalid value type: {}", p.ValueType);
      return false;
  }
}

}  // namespace zavo::transaction
