/*
 * Turns the JSON text of server resources into records, and feedback records into JSON text. A
 * public reader decodes the text, puts a Reader over the top object and fills a local record
 * member by member; nested objects go through Sub and chunk lists through Chunks, which call the
 * matching record reader. The first error travels up unchanged and the partly filled local record
 * is dropped, so callers get a whole record or an error. Writing goes the other way: the ToMap
 * overloads nest into one object, which MarshalJSON encodes. Nothing is shared between calls.
 */
#include "connector/zavoHttpConnector/records.h"

#include <fmt/format.h>

#include <limits>

#include "platform/base/json_kind.h"
#include "platform/base/text.h"
#include "platform/ditto/json.h"

namespace zavo::ddi {
namespace {

// The member a key selects: the exact key first, else the first key equal without letter case.
const Json* Member(const Json& object, std::string_view key) {
  // The returned pointer refers into the object, so the decoded document must stay alive while it
  // is used. The exact match goes first so that {"NAME":1,"name":2} gives 2 for "name", although
  // "NAME" stands earlier.
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  // The ordered JSON type keeps members in insertion order, so of "NAME" and "Name" the one that
  // came first is taken.
  for (auto it = object.begin(); it != object.end(); ++it)
    if (EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

// Returns std::unexpected rather than a Status, so one call serves functions that return Status
// and those that return a Result of some record.
std::unexpected<Error> KindError(const Json& v, std::string_view where, std::string_view type) {
  // This word stays only for kinds that no branch below names, such as null. Numbers also carry
  // their text, so {"id":5} reports "number 5".
  std::string what(JsonKindName(v, JsonWords::kGo));
  if (v.is_number())
    what = "number " + v.dump();
  else if (v.is_string())
    what = "string";
  else if (v.is_boolean())
    what = "bool";
  else if (v.is_array())
    what = "array";
  else if (v.is_object())
    what = "object";
  return Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, where, type));
}

// Reading of one record: each member helper looks its key up, checks the kind and stores the value.
class Reader {
 public:
  // Both arguments are kept by reference or view, so the JSON object and the record name must
  // outlive the Reader. The callers pass string literals and objects inside a document they still
  // hold.
  Reader(const Json& object, std::string_view record) : object_(object), record_(record) {}

  // Absent and null both come back as nullptr, which is how the member helpers treat them alike
  // and leave *out as it was.
  const Json* Get(std::string_view key) const {
    // A top-level null reaches this point, since Top lets it pass. Every lookup then finds nothing
    // and the record keeps its defaults.
    if (!object_.is_object()) return nullptr;
    const Json* v = Member(object_, key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  std::string Where(std::string_view key) const { return fmt::format("{}.{}", record_, key); }

  Status Text(std::string_view key, std::optional<std::string>* out) const {
    const Json* v = Get(key);
    if (v == nullptr) return kOk;
    if (!v->is_string()) return KindError(*v, Where(key), "string");
    *out = v->get<std::string>();
    return kOk;
  }
  // Overload for plain members, chosen by the type of out. It reads through the optional form, so
  // an absent or null member leaves the default in place.
  Status Text(std::string_view key, std::string* out) const {
    std::optional<std::string> o;
    if (auto st = Text(key, &o); !st) return st;
    if (o) *out = std::move(*o);
    return kOk;
  }
  Status Bool(std::string_view key, std::optional<bool>* out) const {
    const Json* v = Get(key);
    if (v == nullptr) return kOk;
    if (!v->is_boolean()) return KindError(*v, Where(key), "bool");
    *out = v->get<bool>();
    return kOk;
  }
  Status Int64(std::string_view key, int64_t* out) const {
    const Json* v = Get(key);
    if (v == nullptr) return kOk;
    // A number held as floating point is refused even when its value is whole, so 1e3 fails just
    // as 1.5 does.
    if (!v->is_number() || v->is_number_float()) return KindError(*v, Where(key), "int64");
    // Unsigned values need their own test, because 9223372036854775808 is one above the int64
    // maximum and would otherwise be converted to a negative number.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return KindError(*v, Where(key), "int64");
    *out = v->get<int64_t>();
    return kOk;
  }

 private:
  const Json& object_;
  std::string_view record_;
};

// A record member must be an object (or absent/null).
Status ObjectKind(const Json& v, std::string_view where, std::string_view type) {
  // Null is an error here. Callers sort it out beforehand, either through Get or with their own
  // is_null test.
  if (!v.is_object()) return KindError(v, where, type);
  return kOk;
}

// Errors name the innermost record, for example "Chunk.removed", and not the whole path from the
// top of the document.
Result<Chunk> ReadChunk(const Json& v) {
  if (auto st = ObjectKind(v, "Chunk", "Chunk"); !st) return std::unexpected(st.error());
  Chunk c;
  const Reader r(v, "Chunk");
  // The braced list is evaluated in full, left to right, before the loop starts. All members are
  // therefore read even after a failure, and the error returned is the first in this order.
  for (auto st : {r.Text("part", &c.part), r.Text("version", &c.version), r.Text("name", &c.name),
                  r.Text("value", &c.value), r.Bool("removed", &c.removed), r.Text("pkgName", &c.pkgName)}) {
    if (!st) return std::unexpected(st.error());
  }
  if (const Json* a = r.Get("artifacts")) {
    if (!a->is_array()) return KindError(*a, r.Where("artifacts"), "[]interface {}");
    // An empty array still sets the optional, so "artifacts":[] stays distinct from a missing
    // member.
    c.artifacts.emplace(a->begin(), a->end());
  }
  // Any JSON kind is accepted for metadata, and it is copied because the decoded document does not
  // outlive the read.
  if (const Json* m = r.Get("metadata")) c.metadata = *m;
  return c;
}

// The chunks are gathered in a local list and moved to *out at the end, so a bad entry leaves *out
// untouched. An empty array yields a set but empty list.
Status Chunks(const Reader& r, std::optional<std::vector<Chunk>>* out) {
  const Json* a = r.Get("chunks");
  if (a == nullptr) return kOk;
  if (!a->is_array()) return KindError(*a, r.Where("chunks"), "[]Chunk");
  std::vector<Chunk> list;
  for (const Json& e : *a) {
    // A null entry becomes a chunk with no members set instead of being skipped, so later chunks
    // keep their positions.
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    auto c = ReadChunk(e);
    if (!c) return std::unexpected(c.error());
    list.push_back(std::move(*c));
  }
  *out = std::move(list);
  return kOk;
}

// Reads the member key of r as a record of type T with read, when present.
template <class T, class F>
Status Sub(const Reader& r, std::string_view key, std::string_view type, std::optional<T>* out, F read) {
  // The kind is checked before read runs, because the record's Reader would treat a non-object as
  // having no members and hide the error.
  const Json* v = r.Get(key);
  if (v == nullptr) return kOk;
  if (auto st = ObjectKind(*v, r.Where(key), type); !st) return st;
  auto rec = read(*v);
  if (!rec) return std::unexpected(rec.error());
  *out = std::move(*rec);
  return kOk;
}

Result<Deployment> ReadDeployment(const Json& v) {
  Deployment d;
  const Reader r(v, "Deployment");
  for (auto st : {r.Text("download", &d.download), r.Text("update", &d.update), Chunks(r, &d.chunks),
                  r.Text("href", &d.href)}) {
    if (!st) return std::unexpected(st.error());
  }
  return d;
}

Result<Config> ReadConfig(const Json& v) {
  Config c;
  const Reader r(v, "Config");
  for (auto st : {r.Text("download", &c.download), r.Text("update", &c.update), Chunks(r, &c.chunks)}) {
    if (!st) return std::unexpected(st.error());
  }
  return c;
}

Result<CancelAction> ReadCancelAction(const Json& v) {
  CancelAction c;
  const Reader r(v, "CancelAction");
  if (auto st = r.Text("stopId", &c.stopId); !st) return std::unexpected(st.error());
  return c;
}

Result<Cancel> ReadCancelRecord(const Json& v) {
  Cancel c;
  const Reader r(v, "Cancel");
  for (auto st :
       {r.Text("id", &c.id), Sub(r, "cancelAction", "CancelAction", &c.cancelAction, ReadCancelAction),
        r.Text("href", &c.href)}) {
    if (!st) return std::unexpected(st.error());
  }
  return c;
}

Result<Confirmation> ReadConfirmation(const Json& v) {
  Confirmation c;
  const Reader r(v, "Confirmation");
  for (auto st : {Chunks(r, &c.chunks), r.Text("href", &c.href)}) {
    if (!st) return std::unexpected(st.error());
  }
  return c;
}

Result<Links> ReadLinks(const Json& v) {
  Links l;
  const Reader r(v, "Links");
  for (auto st : {Sub(r, "configData", "Config", &l.configData, ReadConfig),
                  Sub(r, "deploymentBase", "Deployment", &l.deploymentBase, ReadDeployment),
                  Sub(r, "cancelAction", "Cancel", &l.cancelAction, ReadCancelRecord),
                  Sub(r, "confirmationBase", "Confirmation", &l.confirmationBase, ReadConfirmation)}) {
    if (!st) return std::unexpected(st.error());
  }
  return l;
}

// The top level of a resource must be an object (null reads as an empty record).
Result<Json> Top(std::string_view text, std::string_view type) {
  // The document is handed back by value because the caller's Reader points into it and needs it
  // for the whole read.
  auto doc = ditto::DecodeJson(text);
  if (!doc) return doc;
  // There is no enclosing field at the top, so the type name fills both places: [1] read as a
  // Response gives "array into field Response of type Response".
  if (!doc->is_null() && !doc->is_object()) return KindError(*doc, type, type);
  return doc;
}

}  // namespace

std::optional<std::string_view> String(Execution e) {
  // The words are indexed by the enumerator's value, so their order must follow the enumeration:
  // kCanceled is 2 and picks "canceled". A new enumerator needs a word here and a higher bound
  // below.
  static constexpr std::string_view kWords[] = {"closed",    "proceeding", "canceled",
                                                "scheduled", "rejected",   "resumed"};
  const int i = static_cast<int>(e);
  if (i < 0 || i >= 6) return std::nullopt;
  return kWords[i];
}

std::optional<std::string_view> String(Finished f) {
  static constexpr std::string_view kWords[] = {"success", "failure", "none"};
  const int i = static_cast<int>(f);
  if (i < 0 || i >= 3) return std::nullopt;
  return kWords[i];
}

// The plain nlohmann::json type keeps object keys sorted, so the order of assignment here does not
// affect the output. cnt is written even when it is 0.
nlohmann::json ToMap(const DdiProgress& p) {
  nlohmann::json m = nlohmann::json::object();
  m["cnt"] = p.cnt;
  if (p.of) m["of"] = *p.of;
  return m;
}

nlohmann::json ToMap(const DdiResult& r) {
  nlohmann::json m = nlohmann::json::object();
  m["finished"] = r.finished;
  if (r.progress) m["progress"] = ToMap(*r.progress);
  return m;
}

nlohmann::json ToMap(const DdiStatus& s) {
  nlohmann::json m = nlohmann::json::object();
  m["execution"] = s.execution;
  m["result"] = ToMap(s.result);
  if (s.code) m["code"] = *s.code;
  // Tests whether the list is set, not whether it has entries, so an empty list is written as [].
  if (s.details) m["details"] = *s.details;
  return m;
}

nlohmann::json ToMap(const DdiActionFeedback& f) {
  nlohmann::json m = nlohmann::json::object();
  m["status"] = ToMap(f.status);
  if (f.timestamp) m["timestamp"] = *f.timestamp;
  return m;
}

std::string MarshalJSON(const DdiActionFeedback& f) {
  // Only texts and integers: encoding cannot fail.
  return ditto::EncodeJson(ToMap(f)).value_or("{}");
}

Result<BaseResource> ReadBaseResource(std::string_view text) {
  auto doc = Top(text, "BaseResource");
  if (!doc) return std::unexpected(doc.error());
  BaseResource b;
  const Reader r(*doc, "BaseResource");
  // Without "_links" the read still succeeds and every link stays unset.
  if (const Json* l = r.Get("_links")) {
    if (auto st = ObjectKind(*l, "BaseResource._links", "Links"); !st) return std::unexpected(st.error());
    auto links = ReadLinks(*l);
    if (!links) return std::unexpected(links.error());
    b.links = std::move(*links);
  }
  return b;
}

Result<ActionResponse> ReadActionResponse(std::string_view text) {
  auto doc = Top(text, "Response");
  if (!doc) return std::unexpected(doc.error());
  ActionResponse a;
  const Reader r(*doc, "Response");
  for (auto st : {r.Text("id", &a.id), Sub(r, "deployment", "Deployment", &a.deployment, ReadDeployment),
                  Sub(r, "cancelAction", "Cancel", &a.cancelAction, ReadCancelRecord),
                  Sub(r, "confirmation", "Confirmation", &a.confirmation, ReadConfirmation)}) {
    if (!st) return std::unexpected(st.error());
  }
  return a;
}

Result<Cancel> ReadCancel(std::string_view text) {
  auto doc = Top(text, "Cancel");
  if (!doc) return std::unexpected(doc.error());
  return ReadCancelRecord(*doc);
}

// Does not use Top, because this resource is an array at its top level and Top would refuse it.
Result<std::vector<ComponentInfo>> ReadComponents(std::string_view text) {
  auto doc = ditto::DecodeJson(text);
  if (!doc) return std::unexpected(doc.error());
  std::vector<ComponentInfo> list;
  if (doc->is_null()) return list;
  if (!doc->is_array()) return KindError(*doc, "[]ComponentInfo", "[]ComponentInfo");
  for (const Json& e : *doc) {
    ComponentInfo c;
    // A null entry is kept as a component with default values, so the list has as many entries as
    // the array.
    if (!e.is_null()) {
      if (auto st = ObjectKind(e, "ComponentInfo", "ComponentInfo"); !st) return std::unexpected(st.error());
      const Reader r(e, "ComponentInfo");
      for (auto st : {r.Text("tenant", &c.tenant), r.Text("controllerId", &c.controllerId),
                      r.Text("dsType", &c.dsType), r.Text("version", &c.version),
                      r.Int64("actionId", &c.actionId), r.Text("name", &c.name), r.Text("value", &c.value)}) {
        if (!st) return std::unexpected(st.error());
      }
    }
    list.push_back(std::move(c));
  }
  return list;
}

// Uses the ordered JSON type, so members appear in the order assigned here, unlike the sorted
// feedback body.
Json ChunkToJson(const Chunk& c) {
  Json j = Json::object();
  if (c.part) j["part"] = *c.part;
  if (c.version) j["version"] = *c.version;
  if (c.name) j["name"] = *c.name;
  if (c.value) j["value"] = *c.value;
  if (c.removed) j["removed"] = *c.removed;
  if (c.pkgName) j["pkgName"] = *c.pkgName;
  if (c.artifacts) j["artifacts"] = *c.artifacts;
  if (c.metadata) j["metadata"] = *c.metadata;
  return j;
}

}  // namespace zavo::ddi
