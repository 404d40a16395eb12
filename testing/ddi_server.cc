/*
 * Plays the server side of a device-update conversation from state that a test sets up and later
 * inspects. The offering methods append to one action list; each request the fake passes on goes
 * through Handle, which picks the route and answers from that list, the component lists or the
 * stored artifacts. Closing feedback changes the actions and the component lists, so it decides
 * what later polls are told. The state is shared under one mutex, and the condition variable wakes
 * tests that wait for polls or feedback.
 */
#include "testing/ddi_server.h"

#include "platform/base/percent.h"
#include "platform/base/text.h"

namespace zavo::testing {
namespace {

using nlohmann::json;

ScriptedResponse JsonAnswer(int status, const json& body) {
  ScriptedResponse r = ScriptedResponse::Code(status, body.dump());
  r.content_type = "application/hal+json";
  return r;
}

json ChunkList(const std::vector<std::string>& chunks) {
  json list = json::array();
  for (const auto& c : chunks) list.push_back(json::parse(c, nullptr, false));
  return list;
}

}  // namespace

DdiServer::DdiServer() : DdiServer(HttpFake::Options{}) {}

DdiServer::DdiServer(HttpFake::Options options) : http_(options) {
  // The handler keeps a pointer to this object, which therefore has to stay at its address; the
  // mutex member already rules out copying and moving it.
  http_.SetHandler([this](const RecordedRequest& r) { return Handle(r); });
}

Status DdiServer::Start() { return http_.Start(); }

std::string DdiServer::Url() const { return http_.Url(""); }

void DdiServer::RequireToken(std::string header_value) {
  std::lock_guard lock(mu_);
  token_ = std::move(header_value);
}

void DdiServer::KeepOffering(bool keep) {
  std::lock_guard lock(mu_);
  keep_offering_ = keep;
}

void DdiServer::OfferDeployment(const std::string& module_type, int64_t action_id,
                                std::vector<std::string> chunks) {
  std::lock_guard lock(mu_);
  // The closing flags are open and offered: Base links to an action only while both are true.
  actions_.push_back(Action{module_type, "deploymentBase", action_id, 0, std::move(chunks), true, true});
}

void DdiServer::OfferConfirmation(const std::string& module_type, int64_t action_id,
                                  const std::string& chunk) {
  std::lock_guard lock(mu_);
  actions_.push_back(Action{module_type, "confirmationBase", action_id, 0, {chunk}, true, true});
}

void DdiServer::OfferCancel(const std::string& module_type, int64_t action_id, int64_t stop_id) {
  std::lock_guard lock(mu_);
  actions_.push_back(Action{module_type, "cancelAction", action_id, stop_id, {}, true, true});
}

void DdiServer::AddDeployment(int64_t action_id, std::vector<std::string> chunks) {
  std::lock_guard lock(mu_);
  // With offered false no poll links to this action, but Find still serves it by ID. Its empty
  // module also keeps closing feedback from touching a component list.
  actions_.push_back(Action{"", "deploymentBase", action_id, 0, std::move(chunks), true, false});
}

void DdiServer::SetComponents(const std::string& module_type, const std::string& json_array) {
  std::lock_guard lock(mu_);
  // Unlike the parsing of chunks and feedback, this one throws on malformed text.
  components_[module_type] = json::parse(json_array);
}

std::string DdiServer::Components(const std::string& module_type) const {
  std::lock_guard lock(mu_);
  auto it = components_.find(module_type);
  return it == components_.end() ? "[]" : it->second.dump();
}

void DdiServer::SetArtifact(int64_t module_id, const std::string& file_name, std::string content) {
  ScriptedResponse r = ScriptedResponse::Code(200, std::move(content));
  r.content_type = "application/octet-stream";
  // Called without holding mu_, because SetArtifactAnswer locks it and the mutex is not recursive.
  SetArtifactAnswer(module_id, file_name, std::move(r));
}

void DdiServer::SetArtifactAnswer(int64_t module_id, const std::string& file_name, ScriptedResponse answer) {
  std::lock_guard lock(mu_);
  artifacts_[std::to_string(module_id) + "/" + file_name] = std::move(answer);
}

std::vector<DdiServer::Feedback> DdiServer::Feedbacks() const {
  std::lock_guard lock(mu_);
  return feedbacks_;
}

bool DdiServer::WaitForFeedbacks(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The count runs from construction and includes feedback that came before the call, so a test
  // waiting for a second message passes 2, not 1.
  return cv_.wait_for(lock, timeout, [&] { return feedbacks_.size() >= n; });
}

size_t DdiServer::Polls(const std::string& module_type) const {
  std::lock_guard lock(mu_);
  auto it = polls_.find(module_type);
  return it == polls_.end() ? 0 : it->second;
}

bool DdiServer::WaitForPolls(const std::string& module_type, size_t n,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = polls_.find(module_type);
    return it != polls_.end() && it->second >= n;
  });
}

// The caller holds mu_ and uses the pointer only under that lock, since adding an action can move
// the vector's elements. Closed actions are found too, so their resources stay readable after
// feedback.
DdiServer::Action* DdiServer::Find(const std::string& kind, int64_t id) {
  for (Action& a : actions_)
    if (a.kind == kind && a.id == id) return &a;
  return nullptr;
}

// Runs with mu_ held by Handle. The poll is counted even when nothing is on offer. With
// deployments 7 and 8 open for "env", polls link to deploymentBase/7 until it is closed, then to
// deploymentBase/8.
ScriptedResponse DdiServer::Base(const std::string& module) {
  ++polls_[module];
  cv_.notify_all();
  for (const Action& a : actions_) {
    if (a.module != module || !a.open || !a.offered) continue;
    const std::string href = Url() + "/t/controller/v1/c/" + a.kind + "/" + std::to_string(a.id) + "?c=-1";
    return JsonAnswer(200, json{{"_links", {{a.kind, {{"href", href}}}}}});
  }
  return JsonAnswer(200, json{{"_links", json::object()}});
}

ScriptedResponse DdiServer::PostFeedback(const std::string& kind, int64_t id,
                                         const RecordedRequest& request) {
  Feedback f;
  f.kind = kind;
  f.action_id = id;
  f.body = request.body;
  // Parsing without exceptions lets a malformed body through: it is recorded with empty fields,
  // closes nothing and still gets 200.
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_object() && body.contains("status") && body["status"].is_object()) {
    const json& st = body["status"];
    f.execution = st.value("execution", "");
    if (st.contains("result") && st["result"].is_object()) f.finished = st["result"].value("finished", "");
    if (st.contains("details") && st["details"].is_array())
      for (const auto& d : st["details"])
        if (d.is_string()) f.details.push_back(d.get<std::string>());
  }
  if (f.execution == "closed" && !keep_offering_) {
    for (Action& a : actions_) {
      // A cancel can be closed by its own ID or by its stop ID. For a cancel 9 that stops 7,
      // cancelAction feedback on 7 closes both the cancel and deployment 7, while feedback on 9
      // leaves 7 open. Deployment feedback never closes a cancel.
      const bool target = kind == "cancelAction"
                              ? (a.id == id || (a.kind == "cancelAction" && a.stop_id == id))
                              : (a.id == id && a.kind != "cancelAction");
      // Skipping closed actions means that repeated feedback does not apply the chunk a second
      // time.
      if (!target || !a.open) continue;
      a.open = false;
      // Only a successful deployment that belongs to a module changes its components, and only its
      // first chunk counts.
      if (kind != "deploymentBase" || f.finished != "success" || a.chunks.empty() || a.module.empty())
        continue;
      const json chunk = json::parse(a.chunks.front(), nullptr, false);
      if (!chunk.is_object()) continue;
      json& list = components_[a.module];
      if (!list.is_array()) list = json::array();
      const std::string name = chunk.value("name", "");
      // The list is rebuilt without the chunk's name, so an update replaces the old entry and
      // moves to the end, and a removal just leaves it out.
      json kept = json::array();
      for (const auto& c : list)
        if (!c.is_object() || c.value("name", "") != name) kept.push_back(c);
      if (!chunk.value("removed", false)) {
        kept.push_back(json{{"tenant", "t"},
                            {"controllerId", "c"},
                            {"dsType", a.module},
                            {"version", ""},
                            {"actionId", a.id},
                            {"name", name},
                            {"value", chunk.value("value", "")}});
      }
      list = std::move(kept);
    }
  }
  // Recorded after the changes above and under the same lock, so a test woken by WaitForFeedbacks
  // already sees the new component list.
  feedbacks_.push_back(std::move(f));
  cv_.notify_all();
  return ScriptedResponse::Code(200);
}

ScriptedResponse DdiServer::Handle(const RecordedRequest& request) {
  // Held for the whole request; Find, Base and PostFeedback rely on it and take no lock
  // themselves.
  std::lock_guard lock(mu_);
  if (token_ && request.Header("Token") != *token_) return ScriptedResponse::Code(401);
  auto segments = Split(request.path, '/');
  // "", tenant, "controller", "v1", controller, rest...
  if (segments.size() < 6 || segments[2] != "controller" || segments[3] != "v1")
    return ScriptedResponse::Code(404);
  std::vector<std::string> rest;
  // Decoding follows the split, so an encoded slash stays inside its segment: "a%2Fb" becomes the
  // one name "a/b".
  for (size_t i = 5; i < segments.size(); ++i) rest.push_back(PercentDecode(segments[i]));
  const bool get = request.method == "GET";
  // An ID that is not a number becomes -1, which normally matches no action and so ends in 404.
  auto id_at = [&](size_t i) { return ParseInt(rest[i]).value_or(-1); };

  if (rest.size() == 1 && get) return Base(rest[0]);
  if (rest.size() == 2 && get && (rest[0] == "deploymentBase" || rest[0] == "confirmationBase")) {
    const Action* a = Find(rest[0], id_at(1));
    if (a == nullptr && rest[0] == "deploymentBase") a = Find("deploymentBase", id_at(1));
    if (a == nullptr) return ScriptedResponse::Code(404);
    json body{{"id", std::to_string(a->id)}};
    if (rest[0] == "deploymentBase") {
      body["deployment"] =
          json{{"download", "forced"}, {"update", "forced"}, {"chunks", ChunkList(a->chunks)}};
    } else {
      body["confirmation"] = json{{"chunks", ChunkList(a->chunks)}};
    }
    return JsonAnswer(200, body);
  }
  if (rest.size() == 2 && get && rest[0] == "cancelAction") {
    const Action* a = Find("cancelAction", id_at(1));
    if (a == nullptr) return ScriptedResponse::Code(404);
    return JsonAnswer(
        200, json{{"id", std::to_string(a->id)}, {"cancelAction", {{"stopId", std::to_string(a->stop_id)}}}});
  }
  if (rest.size() == 3 && request.method == "POST" && rest[2] == "feedback" &&
      (rest[0] == "deploymentBase" || rest[0] == "cancelAction")) {
    return PostFeedback(rest[0], id_at(1), request);
  }
  if (rest.size() == 2 && get && rest[0] == "components") {
    auto it = components_.find(rest[1]);
    return JsonAnswer(200, it == components_.end() ? json::array() : it->second);
  }
  if (rest.size() == 4 && get && rest[0] == "softwaremodules" && rest[2] == "artifacts") {
    // The key has the form SetArtifactAnswer stores, such as "12/a.deb". The answer is copied out,
    // so it can be served again.
    auto it = artifacts_.find(rest[1] + "/" + rest[3]);
    if (it == artifacts_.end()) return ScriptedResponse::Code(404);
    return it->second;
  }
  return ScriptedResponse::Code(404);
}

}  // namespace zavo::testing
