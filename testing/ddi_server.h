// A played device-integration server for tests, on the loopback HTTP(S) fake.
//
//   zavo::testing::DdiServer ddi;                     // or DdiServer(HttpFake::Tls())
//   ASSERT_THAT(ddi.Start(), IsOk());
//   ddi.OfferDeployment("env", 7, R"({"name":"FOO","value":"bar","removed":false})");
//   ... agent polls ddi.Url() ...
//   ASSERT_TRUE(ddi.WaitForFeedbacks(1, 10s));
//   EXPECT_EQ(ddi.Feedbacks()[0].finished, "success");
//
// It serves every route of the controller API for any tenant and controller: the base resource of a
// module type links to the oldest action still open for it (deployment, confirmation or cancel); an
// action is closed by feedback whose execution is "closed" (a cancel closes by feedback on its stopId).
// A deployment closed with success adds its chunk to the module's component list (name, value, action
// ID), a removal closed with success takes the name out; SetComponents replaces the list. Artifacts are
// served by module ID and file name. With a required token, a request without that Token header gets
// 401. Answers queued on http() go out first, so a test can interpose any answer. Thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/http_fake.h"

namespace zavo::testing {

class DdiServer {
 public:
  struct Feedback {
    std::string kind;  // "deploymentBase" or "cancelAction"
    int64_t action_id = 0;
    std::string execution;
    std::string finished;
    std::vector<std::string> details;
    std::string body;  // as received
  };

  DdiServer();
  explicit DdiServer(HttpFake::Options options);

  [[nodiscard]] Status Start();
  void Stop() { http_.Stop(); }
  // The server address the agents are given ("http://127.0.0.1:PORT").
  [[nodiscard]] std::string Url() const;
  [[nodiscard]] HttpFake& http() { return http_; }

  // Requests need the header Token with exactly this value (e.g. "TargetToken abc").
  void RequireToken(std::string header_value);
  // Closing feedback is recorded but closes nothing: every action stays offered, as by a server that
  // does not take the feedback in.
  void KeepOffering(bool keep);

  // Actions offered on the module type's base resource, oldest first; chunks are JSON objects (texts).
  void OfferDeployment(const std::string& module_type, int64_t action_id, std::vector<std::string> chunks);
  void OfferDeployment(const std::string& module_type, int64_t action_id, const std::string& chunk) {
    OfferDeployment(module_type, action_id, std::vector<std::string>{chunk});
  }
  void OfferConfirmation(const std::string& module_type, int64_t action_id, const std::string& chunk);
  void OfferCancel(const std::string& module_type, int64_t action_id, int64_t stop_id);
  // Serves a deployment resource without offering it on the base resource (for component resyncs).
  void AddDeployment(int64_t action_id, std::vector<std::string> chunks);

  void SetComponents(const std::string& module_type, const std::string& json_array);
  [[nodiscard]] std::string Components(const std::string& module_type) const;
  void SetArtifact(int64_t module_id, const std::string& file_name, std::string content);
  // The artifact is served with this answer instead (a stalled or cut transfer, an error status).
  void SetArtifactAnswer(int64_t module_id, const std::string& file_name, ScriptedResponse answer);

  [[nodiscard]] std::vector<Feedback> Feedbacks() const;
  [[nodiscard]] bool WaitForFeedbacks(size_t n, std::chrono::milliseconds timeout) const;
  // Base-resource requests per module type.
  [[nodiscard]] size_t Polls(const std::string& module_type) const;
  [[nodiscard]] bool WaitForPolls(const std::string& module_type, size_t n,
                                  std::chrono::milliseconds timeout) const;

 private:
  struct Action {
    std::string module;
    std::string kind;  // "deploymentBase", "confirmationBase", "cancelAction"
    int64_t id = 0;
    int64_t stop_id = 0;
    std::vector<std::string> chunks;
    bool open = true;
    bool offered = true;
  };
  ScriptedResponse Handle(const RecordedRequest& request);
  ScriptedResponse Base(const std::string& module);
  ScriptedResponse PostFeedback(const std::string& kind, int64_t id, const RecordedRequest& request);
  Action* Find(const std::string& kind, int64_t id);

  HttpFake http_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<std::string> token_;                   // guarded by mu_
  bool keep_offering_ = false;                         // guarded by mu_
  std::vector<Action> actions_;                        // guarded by mu_
  std::map<std::string, nlohmann::json> components_;   // guarded by mu_
  std::map<std::string, ScriptedResponse> artifacts_;  // "<module>/<file>"; guarded by mu_
  std::vector<Feedback> feedbacks_;                    // guarded by mu_
  std::map<std::string, size_t> polls_;                // guarded by mu_
};

}  // namespace zavo::testing
