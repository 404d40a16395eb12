// The AutoUploadable feature of the device's twin: how zavo-upload presents itself, receives the
// operations of its inbox ("start", "cancel", "trigger", "activate", "deactivate") and reports uploads.
//
// One feature per process, reused across edge configurations: Connect makes a new Ditto client on the
// agent's broker connection (the feature base's life cycle), Disconnect ends it; state, ID counter,
// registry, executor and queued statuses stay.
//
// Threads: each incoming request runs on a message task of the base; transfers and cancellations on
// tasks of the feature's own; the status queue on its consumer; the periodic runs on the executor's
// thread. No lock is held while another part is waited for: the feature lock guards only the state and
// the executor reference, an executor is stopped after it left the reference, and the ID counter is
// atomic, so a periodic run never waits for the thread that stops it. The destructor disconnects and
// joins every task.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/feature.h"
#include "agent/tasks.h"
#include "platform/ditto/client.h"
#include "platform/edge/configuration.h"
#include "platform/env/env.h"
#include "platform/log/logger.h"
#include "platform/mqtt/connection.h"
#include "upload/client/periodic_executor.h"
#include "upload/client/status_events.h"
#include "upload/client/uploads.h"
#include "upload/flagparse/config.h"

namespace zavo::upload {

inline constexpr const char* kParameterInvalid = "messages:parameter.invalid";
inline constexpr const char* kExecutionFailed = "messages:execution.failed";

// The answer of a failed operation.
struct ErrorResponse {
  int status = 0;
  std::string error;  // kParameterInvalid or kExecutionFailed
  std::string message;
  [[nodiscard]] std::string String() const;
  [[nodiscard]] nlohmann::ordered_json ToJson() const;
};
// An operation's outcome: nothing on success, else the answer to send.
using OpResult = std::expected<void, ErrorResponse>;

// What the agent's FileUpload does for the feature.
class UploadCustomizer {
 public:
  virtual ~UploadCustomizer() = default;
  [[nodiscard]] virtual Status DoTrigger(const std::string& correlation_id, const Options& options) = 0;
  [[nodiscard]] virtual OpResult HandleOperation(const std::string& operation,
                                                 const std::string& payload) = 0;
  virtual void OnTick() = 0;
  [[nodiscard]] virtual std::string GetUploadUrl() const = 0;
  // Whether a path named to "start", or a file that a link inside a named directory leads to, may be
  // sent under the access mode; the refusal says why.
  [[nodiscard]] virtual Status CheckPathPermitted(const std::string& path) const = 0;
};

struct AutoUploadableState {
  bool active = false;
  std::optional<TimePoint> start_time;
  std::optional<TimePoint> end_time;
  [[nodiscard]] nlohmann::ordered_json ToJson() const;
};

struct FeatureOptions {
  ditto::ClientOptions ditto;  // time-outs of the Ditto client; the handlers are the feature's
  // The temporary directory of the archives; empty: TMPDIR when set and not empty, else /tmp.
  std::string temp_dir;
  // The upload endpoint when neither the settings nor the edge configuration name one.
  std::string default_upload_url = "https://logs.zavo.example:30443/terminalapi/v1/api/terminal/logs/upload";
  // The files of a start (never null).
  std::shared_ptr<Env> env = DefaultEnv();
};

class AutoUploadable final : public agent::Feature, public UploadStatusListener {
 public:
  AutoUploadable(UploadableConfig cfg, UploadCustomizer& customizer, std::shared_ptr<log::Logger> log,
                 FeatureOptions options = {});
  ~AutoUploadable() override;

  // A new edge configuration: its device ID names the thing.
  void Connect(std::shared_ptr<mqtt::Connection> connection, edge::Snapshot config);
  // Stops the status queue, ends the Ditto client, stops the executor and waits up to stopTimeout for
  // running uploads. Once per Connect; later calls do nothing.
  void Disconnect();

  void uploadStatusUpdated(const UploadStatus& status) override;
  // "upload-id-<n>", n counting up from the start-up time in Unix seconds.
  [[nodiscard]] std::string nextUID();
  // Publishes one property of the feature to the twin.
  void UpdateProperty(const std::string& name, const nlohmann::ordered_json& value);

  [[nodiscard]] Uploads& uploads() { return uploads_; }
  [[nodiscard]] StatusEventsConsumer& statusEvents() { return status_events_; }
  [[nodiscard]] log::Logger& log() const { return *log_; }
  [[nodiscard]] const UploadableConfig& config() const { return cfg_; }

  // An operation's parameters (the request's value, and its text on demand).
  class Payload;

 private:
  void OnUpdate() override;
  void OnSubscribed() override;
  void OnConnect(ditto::Client& client) override;  // connectHandler
  // messageHandler: a copy of the request, taken (not called while DecodesOnTasks holds).
  void OnMessage(const ditto::Request& request) override;
  // The requests are decoded on their tasks, and an operation may take the texts of its value over.
  [[nodiscard]] bool DecodesOnTasks() const override { return true; }
  void OnMessageTaken(ditto::Request&& request) override;
  // The work of OnMessageTaken; returns the bytes of the request's payload (0 when it was not for the
  // feature). The operations may take the texts of the request's value.
  size_t Handle(ditto::Request& request);
  void OnClose() override;

  OpResult Run(const std::string& operation, const Payload& payload);
  OpResult start(const Payload& payload);
  OpResult cancel(const Payload& payload);
  OpResult trigger(const Payload& payload);
  OpResult activate(const Payload& payload);
  OpResult deactivate();
  // The file a start sends: the named file itself, or an archive of the agent's own that goes however
  // the upload ends.
  struct UploadSource {
    std::string path;
    bool temporary = false;
  };
  // The steps of a start, in order; each failure is the start's answer.
  OpResult CheckStartPaths(const std::string& req_id, std::span<const std::string_view> paths);
  std::expected<UploadSource, ErrorResponse> PackArchive(const std::string& req_id,
                                                         std::span<const std::string_view> paths);
  std::expected<UploadSource, ErrorResponse> CheckSingleFile(const std::string& req_id,
                                                             const std::string& file);
  OpResult BeginUpload(const std::string& req_id, const UploadSource& source);
  // A start that fails before its transfer: a FAILED status for the twin and the answer.
  ErrorResponse StartFailed(const std::string& req_id, const std::string& code, int status,
                            const std::string& message);
  void startExecutor();
  void stopExecutor();
  [[nodiscard]] std::string TempDir() const;
  // A twin command "modify" of the thing for a path of the feature; nullopt while the device ID is not
  // a namespaced ID.
  [[nodiscard]] std::optional<ditto::Envelope> Modify(const std::string& path,
                                                      const nlohmann::ordered_json& value) const;

  const UploadableConfig cfg_;
  UploadCustomizer& customizer_;
  const std::shared_ptr<log::Logger> log_;
  const FeatureOptions options_;
  std::atomic<int64_t> uid_counter_;

  agent::TaskGroup tasks_;  // transfers; started only from message tasks
  // Cancellations, a lane of their own: a cancel never waits for a worker of the transfers it ends.
  agent::TaskGroup cancels_;
  StatusEventsConsumer status_events_;
  Uploads uploads_;

  mutable std::mutex mu_;                       // the feature lock
  bool connected_ = false;                      // guarded by mu_: Connect came, its Disconnect not yet
  std::optional<ditto::NamespacedId> thing_;    // guarded by mu_; unset when the device ID is not namespaced
  AutoUploadableState state_;                   // guarded by mu_
  std::shared_ptr<PeriodicExecutor> executor_;  // guarded by mu_
};

}  // namespace zavo::upload
