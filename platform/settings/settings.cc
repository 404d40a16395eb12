/*
 * Ties rows of a settings record to JSON keys and command-line flags. Each builder method adds a
 * row of closures over a pointer into the record: decode reads JSON, text prints the current
 * value, from_text and set take flag values, and define creates a typed flag. Decode and
 * DecodeValue route JSON keys to rows, DefineFlags creates the flags, and MergeFlags with
 * MergeValues write flag values back. The record must outlive the Binding and stay at its address,
 * since every source writes straight into it.
 */
#include "platform/settings/settings.h"

#include <limits>

#include "platform/base/json_kind.h"
#include "platform/base/json_text.h"
#include "platform/base/text.h"

namespace zavo::settings {

namespace {

using nlohmann::json;

// One line of JSON. The replace handler turns invalid UTF-8 into U+FFFD, where the default handler
// would throw while an error text is being built.
std::string Dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string FlagKindName(const flags::Value& v) {
  struct Visitor {
    std::string operator()(const std::string&) const { return "text"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(int64_t) const { return "int64"; }
    std::string operator()(uint64_t) const { return "uint64"; }
    std::string operator()(std::chrono::nanoseconds) const { return "duration"; }
    std::string operator()(const std::vector<std::string>&) const { return "text list"; }
  };
  return std::visit(Visitor{}, v);
}

// Lets a decoder written for JSON take a flag's value. A duration arrives as FormatDuration's
// text, not as the nanosecond number a Duration row reads from JSON.
json ToJson(const flags::Value& v) {
  struct Visitor {
    json operator()(const std::string& s) const { return s; }
    json operator()(bool b) const { return b; }
    json operator()(int64_t i) const { return i; }
    json operator()(uint64_t u) const { return u; }
    json operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    json operator()(const std::vector<std::string>& l) const { return l; }
  };
  return std::visit(Visitor{}, v);
}

std::unexpected<Error> TypeError(const json&, const std::string& what, const std::string& key,
                                 const std::string& type) {
  return Fail("json: cannot unmarshal " + what + " into field " + key + " of type " + type);
}

std::unexpected<Error> KindError(const json& v, const std::string& key, const std::string& type) {
  return TypeError(v, JsonKindName(v), key, type);
}

std::unexpected<Error> MismatchError(const Binding::Field& f, const flags::Value& v) {
  return Fail("field " + f.name + " of type " + f.type + " cannot hold a value of kind " + FlagKindName(v));
}

// Integer JSON values within [lo, hi]; floats and out-of-range values fail as Go's decoder does.
template <class T>
Result<T> IntegerFrom(const json& v, const std::string& key, const std::string& type) {
  if (!v.is_number()) return KindError(v, key, type);
  // Refused even when the value is whole: 7.0 and 1e3 are floats to the parser. So are integers
  // too large for 64 bits, which it stores as floats.
  if (v.is_number_float()) return TypeError(v, "number " + v.dump(), key, type);
  // The parser stores non-negative integers as unsigned, so 7 takes this branch and -7 the signed
  // one below. For int the limit is 2147483647; 2147483648 is an error rather than a wrapped
  // value.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return TypeError(v, "number " + v.dump(), key, type);
    return static_cast<T>(u);
  }
  const auto i = v.get<int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    if (i < 0) return TypeError(v, "number " + v.dump(), key, type);
    return static_cast<T>(i);
  } else {
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<T>::max()))
      return TypeError(v, "number " + v.dump(), key, type);
    return static_cast<T>(i);
  }
}

// Accepts a signed or unsigned flag value if it fits T and returns nullopt for other kinds and for
// values out of range. The setters turn nullopt into a MismatchError.
template <class T>
std::optional<T> IntegerFromFlag(const flags::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    if constexpr (std::is_unsigned_v<T>) {
      // Must come before the cast below: -1 as uint64_t is 18446744073709551615, which equals the
      // maximum of a uint64_t row and would pass the upper test.
      if (*i < 0) return std::nullopt;
      if (static_cast<uint64_t>(*i) > std::numeric_limits<T>::max()) return std::nullopt;
    } else {
      if (*i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          *i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return std::nullopt;
    }
    return static_cast<T>(*i);
  }
  if (const auto* u = std::get_if<uint64_t>(&v)) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(*u);
  }
  return std::nullopt;
}

}  // namespace

// A row of the given kind, without a flag yet.
static Binding::Field NewField(std::string key, std::string name, std::string type, JsonDecoder decode,
                               bool custom) {
  Binding::Field f;
  f.key = std::move(key);
  f.name = std::move(name);
  f.type = std::move(type);
  f.decode = std::move(decode);
  f.custom = custom;
  return f;
}

// Appends the row and makes it the one that SetLast, Flag and the other modifiers act on. Without
// a name of its own a row uses its key in error texts.
Binding& Binding::Add(Field f) {
  if (f.name.empty()) f.name = f.key;
  fields_.push_back(std::move(f));
  return *this;
}

Binding& Binding::Text(std::string key, std::string* p, std::string name) {
  // key is moved into the row by the same call that builds the decoder, so the decoder captures
  // this copy for its error text.
  const std::string k = key;
  Field f = NewField(
      std::move(key), std::move(name), "string",
      [p, k](const json& v) -> Status {
        if (!v.is_string()) return KindError(v, k, "string");
        *p = v.get<std::string>();
        return kOk;
      },
      false);
  f.text = [p] { return *p; };
  f.from_text = [p](std::string_view v) -> Status {
    *p = std::string(v);
    return kOk;
  };
  // The flag's default is *p at the moment DefineFlags runs, not when the row is declared, so the
  // record must hold its defaults by then.
  f.define = [p](flags::FlagSet& set, const Field& row) { set.Text(row.flag, *p, row.help); };
  return Add(std::move(f)).SetLast([p](const Field& f, const flags::Value& v) -> Status {
    const auto* s = std::get_if<std::string>(&v);
    if (!s) return MismatchError(f, v);
    *p = *s;
    return kOk;
  });
}

Binding& Binding::Bool(std::string key, bool* p, std::string name) {
  const std::string k = key;
  Field f = NewField(
      std::move(key), std::move(name), "bool",
      [p, k](const json& v) -> Status {
        if (!v.is_boolean()) return KindError(v, k, "bool");
        *p = v.get<bool>();
        return kOk;
      },
      false);
  f.text = [p] { return std::string(*p ? "true" : "false"); };
  f.from_text = [p](std::string_view v) -> Status {
    const auto b = flags::ParseBool(v);
    if (!b) return Fail("parse error");
    *p = *b;
    return kOk;
  };
  // Tests the text without touching the record and hands it back unchanged. Conversion and the
  // write to *p are left to from_text.
  f.check = [](std::string_view v) -> Result<std::string> {
    if (!flags::ParseBool(v)) return Fail("parse error");
    return std::string(v);
  };
  f.define = [p](flags::FlagSet& set, const Field& row) { set.Bool(row.flag, *p, row.help); };
  return Add(std::move(f)).SetLast([p](const Field& f, const flags::Value& v) -> Status {
    const auto* b = std::get_if<bool>(&v);
    if (!b) return MismatchError(f, v);
    *p = *b;
    return kOk;
  });
}

// Fills in what the integer rows share, replacing the empty type and null decoder their callers
// pass to NewField. The caller still adds the setter through SetLast, once the row is in the
// vector.
template <class T>
static void BindInteger(Binding::Field& field, T* p, const std::string& type) {
  const std::string k = field.key;
  field.type = type;
  field.decode = [p, k, type](const json& v) -> Status {
    auto r = IntegerFrom<T>(v, k, type);
    if (!r) return Fail(r.error());
    *p = *r;
    return kOk;
  };
  field.text = [p] { return std::to_string(*p); };
  field.from_text = [p](std::string_view v) -> Status {
    if constexpr (std::is_unsigned_v<T>) {
      auto n = flags::ParseUint64(v);
      if (!n) return Fail(n.error());
      // The parser works in 64 bits, so the range of T is tested before the narrowing cast;
      // otherwise a large number would be cut to a wrong one.
      if (*n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Fail("value out of range");
      *p = static_cast<T>(*n);
    } else {
      auto n = flags::ParseInt64(v);
      if (!n) return Fail(n.error());
      if (*n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          *n > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return Fail("value out of range");
      *p = static_cast<T>(*n);
    }
    return kOk;
  };
  field.check = [](std::string_view v) -> Result<std::string> {
    if constexpr (std::is_unsigned_v<T>) {
      if (auto n = flags::ParseUint64(v); !n) return Fail(n.error());
    } else {
      if (auto n = flags::ParseInt64(v); !n) return Fail(n.error());
    }
    return std::string(v);
  };
  // An int row gets an int64 flag as well. Its default widens without loss, and
  // IntegerFromFlag<int> narrows the value again when it is merged.
  field.define = [p](flags::FlagSet& set, const Binding::Field& row) {
    if constexpr (std::is_unsigned_v<T>)
      set.Uint64(row.flag, *p, row.help);
    else
      set.Int64(row.flag, *p, row.help);
  };
}

Binding& Binding::Int64(std::string key, int64_t* p, std::string name) {
  Field f = NewField(std::move(key), std::move(name), "", nullptr, false);
  BindInteger<int64_t>(f, p, "int64");
  return Add(std::move(f)).SetLast([p](const Field& f, const flags::Value& v) -> Status {
    const auto i = IntegerFromFlag<int64_t>(v);
    if (!i) return MismatchError(f, v);
    *p = *i;
    return kOk;
  });
}

Binding& Binding::Uint64(std::string key, uint64_t* p, std::string name) {
  Field f = NewField(std::move(key), std::move(name), "", nullptr, false);
  BindInteger<uint64_t>(f, p, "uint64");
  return Add(std::move(f)).SetLast([p](const Field& f, const flags::Value& v) -> Status {
    const auto i = IntegerFromFlag<uint64_t>(v);
    if (!i) return MismatchError(f, v);
    *p = *i;
    return kOk;
  });
}

Binding& Binding::Int(std::string key, int* p, std::string name) {
  Field f = NewField(std::move(key), std::move(name), "", nullptr, false);
  BindInteger<int>(f, p, "int");
  return Add(std::move(f)).SetLast([p](const Field& f, const flags::Value& v) -> Status {
    // The flag holds 64 bits, so 3000000000 can arrive here; it gives nullopt and an error, and *p
    // keeps its value.
    const auto i = IntegerFromFlag<int>(v);
    if (!i) return MismatchError(f, v);
    *p = *i;
    return kOk;
  });
}

Binding& Binding::Double(std::string key, double* p, std::string name) {
  const std::string k = key;
  return Add(NewField(
                 std::move(key), std::move(name), "float64",
                 [p, k](const json& v) -> Status {
                   // Whole numbers are welcome here, unlike floats in integer rows: 3 is stored as
                   // 3.0.
                   if (!v.is_number()) return KindError(v, k, "float64");
                   *p = v.get<double>();
                   return kOk;
                 },
                 false))
      .SetLast([p](const Field& f, const flags::Value& v) -> Status {
        // Both integer kinds convert to double; beyond 2^53 the result may be rounded.
        if (const auto* i = std::get_if<int64_t>(&v))
          *p = static_cast<double>(*i);
        else if (const auto* u = std::get_if<uint64_t>(&v))
          *p = static_cast<double>(*u);
        else
          return MismatchError(f, v);
        return kOk;
      });
}

Binding& Binding::TextList(std::string key, std::vector<std::string>* p, std::string name) {
  const std::string k = key;
  Field f = NewField(
      std::move(key), std::move(name), "[]string",
      [p, k](const json& v) -> Status {
        if (!v.is_array()) return KindError(v, k, "[]string");
        // Built apart from *p, so ["a", 1] fails on its second element and leaves the old list
        // whole.
        std::vector<std::string> out;
        for (const auto& e : v) {
          // A null element becomes an empty string and keeps its place: ["a", null] gives two
          // entries.
          if (e.is_null()) {
            out.emplace_back();
            continue;
          }
          // The error names the element's type, "string", since the array itself was acceptable.
          if (!e.is_string()) return KindError(e, k, "string");
          out.push_back(e.get<std::string>());
        }
        *p = std::move(out);
        return kOk;
      },
      false);
  f.text = [p] {
    std::string out;
    // Joins with single spaces, so {"a", "b"} gives "a b". An entry that itself holds a space can
    // no longer be told from two entries.
    for (size_t i = 0; i < p->size(); ++i) out += (i ? " " : "") + (*p)[i];
    return out;
  };
  f.from_text = [p](std::string_view v) -> Status {
    std::vector<std::string> words;
    for (const auto w : Fields(v)) words.emplace_back(w);
    if (words.empty()) return Fail("value cannot be empty");
    *p = std::move(words);
    return kOk;
  };
  f.check = [](std::string_view v) -> Result<std::string> {
    if (Fields(v).empty()) return Fail("value cannot be empty");
    return std::string(v);
  };
  f.define = [p](flags::FlagSet& set, const Field& row) { set.TextList(row.flag, *p, row.help); };
  return Add(std::move(f)).SetLast([p](const Field& f, const flags::Value& v) -> Status {
    if (const auto* l = std::get_if<std::vector<std::string>>(&v)) {
      *p = *l;
      return kOk;
    }
    // A text value is split into words too. Unlike from_text, this accepts a text without words
    // and then empties the list.
    if (const auto* s = std::get_if<std::string>(&v)) {
      std::vector<std::string> out;
      for (const auto w : Fields(*s)) out.emplace_back(w);
      *p = std::move(out);
      return kOk;
    }
    return MismatchError(f, v);
  });
}

Binding& Binding::Duration(std::string key, std::chrono::nanoseconds* p, std::string name) {
  const std::string k = key;
  Field f = NewField(
      std::move(key), std::move(name), "time.Duration",
      [p, k](const json& v) -> Status {
        // JSON carries a duration as whole nanoseconds, as Go does for time.Duration: 1500000000
        // is 1.5 seconds and a string such as "1s" is refused. Flags use the written form instead.
        auto r = IntegerFrom<int64_t>(v, k, "time.Duration");
        if (!r) return Fail(r.error());
        *p = std::chrono::nanoseconds(*r);
        return kOk;
      },
      false);
  f.text = [p] { return FormatDuration(*p); };
  f.from_text = [p](std::string_view v) -> Status {
    const auto d = ParseDuration(v);
    if (!d) return Fail("parse error");
    *p = *d;
    return kOk;
  };
  f.check = [](std::string_view v) -> Result<std::string> {
    if (!ParseDuration(v)) return Fail("parse error");
    return std::string(v);
  };
  f.define = [p](flags::FlagSet& set, const Field& row) { set.Duration(row.flag, *p, row.help); };
  return Add(std::move(f)).SetLast([p](const Field& f, const flags::Value& v) -> Status {
    const auto* d = std::get_if<std::chrono::nanoseconds>(&v);
    if (!d) return MismatchError(f, v);
    *p = *d;
    return kOk;
  });
}

Binding& Binding::Level(std::string key, log::Level* p, std::string name) {
  Field f = NewField(
      std::move(key), std::move(name), "level",
      [p](const json& v) -> Status {
        // The row is custom, so a JSON null gets this far too and fails with "null" in the
        // message, where a plain row would skip it.
        if (!v.is_string()) return Fail("unrecognized log level: " + Quote(Dump(v)));
        *p = log::ParseLevel(v.get<std::string>());
        return kOk;
      },
      true);
  f.text = [p] { return std::string(log::LevelWord(*p)); };
  f.from_text = [p](std::string_view v) -> Status {
    *p = log::ParseLevel(v);
    return kOk;
  };
  // No define is set for this row, so DefineFlags creates a text flag and a merged text goes
  // through from_text.
  f.text_flag = true;
  return Add(std::move(f)).SetLast([p](const Field& f, const flags::Value& v) -> Status {
    const auto* word = std::get_if<std::string>(&v);
    if (!word) return MismatchError(f, v);
    *p = log::ParseLevel(*word);
    return kOk;
  });
}

Binding& Binding::Custom(std::string key, std::string type, JsonDecoder decode, FlagSetter set,
                         std::string name) {
  // decode is copied, not moved, because the fallback setter below captures it as well.
  Field f = NewField(std::move(key), std::move(name), std::move(type), decode, true);
  f.set = std::move(set);
  // Without a setter of its own, the row passes flag values through the JSON decoder. The text 5
  // reaches it as the JSON string "5", not as a number.
  if (!f.set) {
    f.set = [decode](const flags::Value& v) -> Status { return decode(ToJson(v)); };
  }
  // The row has no pointer to read a current value from, so it prints as empty until AsText
  // supplies a function.
  f.text = [] { return std::string(); };
  // Copies the setter as it is now, so f.set must be final before this line.
  f.from_text = [set = f.set](std::string_view v) -> Status { return set(std::string(v)); };
  f.text_flag = true;
  return Add(std::move(f));
}

Binding& Binding::SetLast(std::function<Status(const Field&, const flags::Value&)> set) {
  Field& f = fields_.back();
  // The setter needs the field's name and type for its error text; copy them so the vector may grow.
  const std::string name = f.name, type = f.type;
  f.set = [set = std::move(set), name, type](const flags::Value& v) -> Status {
    // Only name and type are filled in, which is what MismatchError reads. A setter must not rely
    // on other members of the row it is given.
    Field view;
    view.name = name;
    view.type = type;
    return set(view, v);
  };
  return *this;
}

// Names the flag after the key with its first ASCII letter in lower case: "LogFile" becomes
// "logFile", while the JSON key stays as declared. Like the other modifiers it needs a row added
// before it, since back() on an empty vector is undefined.
Binding& Binding::Flag(std::string help) {
  Field& f = fields_.back();
  f.flag = f.key;
  if (!f.flag.empty() && f.flag[0] >= 'A' && f.flag[0] <= 'Z')
    f.flag[0] = static_cast<char>(f.flag[0] - 'A' + 'a');
  f.help = std::move(help);
  return *this;
}

Binding& Binding::TextFlag(flags::TextParser check) {
  Field& f = fields_.back();
  f.text_flag = true;
  // An empty check keeps the row's own, so a Bool row turned into a text flag still refuses what
  // ParseBool does.
  if (check) f.check = std::move(check);
  return *this;
}

// DefineFlags then gives the text flag an empty default in place of the record's value; the record
// itself is not changed.
Binding& Binding::NoDefault() {
  fields_.back().no_default = true;
  return *this;
}

Binding& Binding::Secret() {
  fields_.back().secret = true;
  return *this;
}

// Changes only how JSON is read. The setter and from_text stay, and for a Custom row without its
// own setter they go on using the first decoder. Marking the row custom means the new decoder must
// handle null.
Binding& Binding::Json(JsonDecoder decode) {
  Field& f = fields_.back();
  f.decode = std::move(decode);
  f.custom = true;
  return *this;
}

Binding& Binding::AsText(std::function<std::string()> text) {
  fields_.back().text = std::move(text);
  return *this;
}

// Looks for an exact key among all rows before ignoring case, so two keys that differ only in case
// each find their own row, and "BROKER" still finds "broker". The pointer refers into fields_ and
// is lost if a row is added later.
const Binding::Field* Binding::Match(std::string_view key) const {
  for (const auto& f : fields_)
    if (f.key == key) return &f;
  for (const auto& f : fields_)
    if (EqualFold(f.key, key)) return &f;
  return nullptr;
}

const Binding::Field* Binding::ByFlag(std::string_view flag) const {
  // Rows without a flag have an empty flag name, so an empty search would otherwise find one of
  // them.
  if (flag.empty()) return nullptr;
  for (const auto& f : fields_)
    if (f.flag == flag) return &f;
  return nullptr;
}

Status DecodeValue(const json& object, const Binding& binding) {
  if (object.is_null()) return kOk;
  if (!object.is_object())
    return Fail("json: cannot unmarshal " + JsonKindName(object) + " into a settings object");
  try {
    // nlohmann's object iterates in sorted key order, not file order. If "BROKER" and "broker"
    // both fall to one row, the upper-case key sorts first and the lower-case value is the one
    // that stays.
    for (const auto& [key, value] : object.items()) {
      const Binding::Field* f = binding.Match(key);
      // Unknown keys are passed over without an error.
      if (f == nullptr) continue;
      // A null leaves a plain row's value as it was; custom rows get to see it and decide for
      // themselves.
      if (value.is_null() && !f->custom) continue;
      if (auto st = f->decode(value); !st) return st;
    }
  } catch (const std::exception& e) {
    // Decoders may throw as well as return an error, custom ones included; both reach the caller
    // as a Status.
    return Fail(std::string("json: ") + e.what());
  }
  return kOk;
}

Status Decode(std::string_view text, const Binding& binding) {
  json doc;
  try {
    // Go's decoder turns invalid UTF-8 inside strings into U+FFFD; do the same rather than fail.
    if (IsValidUtf8(text))
      doc = ParseJsonText(text);
    else
      doc = ParseJsonText(RepairUtf8(text));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return DecodeValue(doc, binding);
}

void DefineFlags(flags::FlagSet& set, const Binding& binding) {
  for (const auto& row : binding.fields()) {
    if (row.flag.empty()) continue;
    // Rows without a typed define fall back to a text flag too, so each row with a flag name gets
    // one.
    if (row.text_flag || !row.define) {
      flags::TextParser check = row.check;
      // Without a check of its own the flag takes any text unchanged, and a bad value is found
      // only when it is merged.
      if (!check) check = [](std::string_view v) -> Result<std::string> { return std::string(v); };
      set.Custom(row.flag, row.no_default || !row.text ? std::string() : row.text(), row.help,
                 std::move(check));
    } else {
      row.define(set, row);
    }
    if (row.secret) set.HideDefault(row.flag);
  }
}

// Applies the values in order, so a later entry for the same flag wins. Names without a row are
// skipped, which lets a flag set also hold flags that are not settings.
Status MergeValues(const std::vector<std::pair<std::string, flags::Value>>& values, const Binding& binding) {
  for (const auto& [name, value] : values) {
    const Binding::Field* f = binding.ByFlag(name);
    if (f == nullptr || !f->set) continue;
    try {
      const auto* text = std::get_if<std::string>(&value);
      // A text flag holds a string even when its row is a number: "7" for an Int64 row must be
      // parsed by from_text, since set would reject a string as the wrong kind. Other values go to
      // set.
      if (f->text_flag && text != nullptr && f->from_text) {
        if (auto st = f->from_text(*text); !st) return st;
      } else if (auto st = f->set(value); !st) {
        return st;
      }
    } catch (const std::exception& e) {
      return Fail(std::string("cannot set ") + f->name + ": " + e.what());
    }
  }
  return kOk;
}

// Copies the visited names and values first and merges them afterwards. To let the command line
// override the settings file, call this after Decode, because the last write to the record stays.
Status MergeFlags(const flags::FlagSet& set, const Binding& binding) {
  std::vector<std::pair<std::string, flags::Value>> values;
  set.Visit([&](const flags::Flag& f) { values.emplace_back(f.name, f.value); });
  return MergeValues(values, binding);
}

}  // namespace zavo::settings
