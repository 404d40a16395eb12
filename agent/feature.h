// Feature: the base of an agent's feature object (the EdgeConnector the agent runtime hands every new
// edge configuration, or the edge client of the edge link). It owns what every feature does the same
// way:
//
//   - the edge configuration in use, as an immutable snapshot (edge(): never null, empty before the
//     first Update);
//   - the Ditto client's life cycle on the runtime's connection: Update builds a client, registers
//     the feature's message handler and connects it; Close unsubscribes and disconnects it;
//   - a task group for the inbox messages: every message the Ditto client hands over runs on a task
//     of its own, and a gate stops new tasks once the feature shuts down. The messages waiting for a
//     task are bounded (TaskGroup::Bound), the feature's own (path under its feature's) apart from the
//     others, which it only ignores; past it a message is dropped, the first of a flood with a WARN
//     line naming it, the number of them once the queue takes a message again;
//   - sending through the Ditto client: Send and Reply, and the live outbox message of a subject.
//
// How a new agent's feature uses it:
//
//   class Zavo final : public agent::Feature {
//    public:
//     Zavo(std::shared_ptr<log::Logger> logger, ditto::ClientOptions ditto)
//         : Feature("config", "config", std::move(logger), std::move(ditto)) {}
//     ~Zavo() override { Shutdown(); }           // first thing: no task may run on a half-destroyed object
//    private:
//     void OnConnect(ditto::Client& client) override;          // the Ditto client's connect handler
//     void OnMessage(const ditto::Request& request) override;  // on a task of its own
//   };
//
// and in OnMessage or OnConnect: edge()->DeviceID, Send(OutboxMessage(thing, "subject", value)), ...
// OnUpdate, OnSubscribed and OnClose are optional hooks around the life cycle; OnIdle comes once the
// tasks have ended. A feature whose program hands it configurations through another interface (the edge
// link's EdgeClient) runs the same life cycle through StartClient and StopClient, which return the
// failures instead of logging them, and may run its own work on tasks().
//
// Threads: Update and Close (or StartClient and StopClient) come from the edge manager (or the edge
// link), one at a time. OnConnect runs on the Ditto
// client's connect thread; OnMessage on a task of the group. Neither holds a lock of the base while it
// runs; edge() and client() copy a pointer under a small lock and may be called from anywhere.
//
// Life time: the derived class's destructor must call Shutdown before its members go away; Shutdown
// ends the pauses of Pause early, closes the gate, removes the handlers, disconnects the client (which
// waits for a connect handler still running) and waits for every task. After it no hook runs again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/client/edge_manager.h"
#include "agent/tasks.h"
#include "platform/base/error.h"
#include "platform/ditto/client.h"
#include "platform/ditto/envelope.h"
#include "platform/ditto/namespaced_id.h"
#include "platform/edge/configuration.h"
#include "platform/log/logger.h"
#include "platform/mqtt/connection.h"

namespace zavo::agent {

// Send or Reply while the feature has no Ditto client (none built yet, or building it failed).
inline constexpr ErrorSentinel kErrNoClient{"no active client"};

class Feature : public EdgeConnector {
 public:
  // feature_id: the Ditto feature ("/features/<feature_id>"); handler_id: the name of the message
  // handler on the Ditto client. ditto: the client's time-outs and its own log (the feature's logger
  // when unset); the connect handler is set here, and so are, when unset, the messages the connect
  // handler's hold is for: those whose path is under the feature's. task_failure: the ERROR text of a
  // task whose exception escaped, before ": <what>".
  Feature(std::string feature_id, std::string handler_id, std::shared_ptr<log::Logger> logger,
          ditto::ClientOptions ditto, std::string_view task_failure = "message task failed");
  ~Feature() override;
  Feature(const Feature&) = delete;
  Feature& operator=(const Feature&) = delete;

  // Takes the configuration, calls OnUpdate, builds the Ditto client on the connection, registers the
  // message handler and connects the client. Failures are logged ("Couldn't create MQTT client: ...",
  // "Couldn't connect MQTT client: ..."); the feature then waits for the next configuration.
  void Update(std::shared_ptr<mqtt::Connection> connection,
              std::shared_ptr<const EdgeConfiguration> config) final;
  // Unsubscribes the message handlers, calls OnClose, disconnects the Ditto client. The connection
  // stays open (it belongs to the edge manager).
  void Close() final;
  // Whether the last Update built, subscribed and connected the Ditto client.
  [[nodiscard]] bool Started() const final;

  // The configuration in use (never null).
  [[nodiscard]] std::shared_ptr<const EdgeConfiguration> edge() const;

 protected:
  // Called by Update before the Ditto client is built, with the new configuration already in edge().
  virtual void OnUpdate() {}
  // Called by Update once the message handler is registered, before the client connects.
  virtual void OnSubscribed() {}
  // The Ditto client's connect handler.
  virtual void OnConnect(ditto::Client& client) = 0;
  // One inbox message, on a task of its own.
  virtual void OnMessage(const ditto::Request& request) = 0;
  // Whether the inbox messages are decoded on their tasks instead of on the connection's thread: each
  // message's payload then moves to its task, which decodes it and hands it to OnMessageTaken. For a
  // feature whose requests can be large. Asked once per Update; false by default.
  [[nodiscard]] virtual bool DecodesOnTasks() const { return false; }
  // One inbox message decoded on its task (DecodesOnTasks), which the handler may take apart; by
  // default OnMessage. A message that is no envelope is logged as the Ditto client logs it.
  virtual void OnMessageTaken(ditto::Request&& request) { OnMessage(request); }
  // Called by Close between removing the handlers and disconnecting the client.
  virtual void OnClose() {}
  // Called on a task's thread once the last task of the group has ended and nothing else waits in it
  // (the group's on_idle): the feature's work has ended for now. After a burst of messages (1 MiB of
  // payloads) the base then gives the freed heap back to the system.
  virtual void OnIdle() {}

  // The texts that StartClient wraps the failure of a step in; an empty text leaves the error as it is.
  struct StartTexts {
    std::string_view create;   // building the Ditto client
    std::string_view connect;  // connecting it
  };
  // Update's steps with each failure returned instead of logged and no TRACE line: takes the
  // configuration, calls OnUpdate, builds the Ditto client on the connection, registers the message
  // handler, calls OnSubscribed, then prepare (when set; its failure is returned as it is and the
  // client is not connected) and connects the client.
  [[nodiscard]] Status StartClient(std::shared_ptr<mqtt::Connection> connection,
                                   std::shared_ptr<const EdgeConfiguration> config, const StartTexts& texts,
                                   const std::function<Status()>& prepare = {});
  // Close's steps without its log lines: removes the message handlers, calls OnClose and disconnects the
  // client (when there is one); returns the outcome of the disconnection.
  [[nodiscard]] Status StopClient();

  // The group of the message tasks, which Shutdown joins: a feature's own work that must not outlive
  // it may run there too.
  [[nodiscard]] TaskGroup& tasks() { return tasks_; }
  [[nodiscard]] const TaskGroup& tasks() const { return tasks_; }

  // Ends every Pause, closes the task gate, removes the handlers, disconnects the client and waits for
  // every task. Idempotent. Not to be called from a task or the connect handler.
  void Shutdown();

  // Waits for d, or less once Shutdown has begun (a task's pause before it asks again or acts).
  void Pause(std::chrono::milliseconds d);
  // True once Shutdown has begun: a task stops at its next step.
  [[nodiscard]] bool stopping() const;

  // The Ditto client of the configuration in use, or null.
  [[nodiscard]] std::shared_ptr<ditto::Client> client() const;
  // Sends an envelope on "e" / replies to a request; fails with kErrNoClient without a client.
  [[nodiscard]] Status Send(const ditto::Envelope& envelope) const;
  [[nodiscard]] Status Reply(const std::string& request_id, const ditto::Envelope& envelope) const;

  // The live message of the feature's outbox to the thing: topic "<ns>/<name>/things/live/messages/
  // <subject>", path "/features/<feature>/outbox/messages/<subject>", no response required, JSON
  // content, the value.
  [[nodiscard]] ditto::Envelope OutboxMessage(const ditto::NamespacedId& thing, std::string_view subject,
                                              const ditto::Json& value) const;
  // "/features/<feature>" and "/features/<feature>/inbox/messages/".
  [[nodiscard]] const std::string& feature_path() const { return feature_path_; }
  [[nodiscard]] const std::string& inbox_prefix() const { return inbox_prefix_; }

  [[nodiscard]] const std::string& feature_id() const { return feature_id_; }
  [[nodiscard]] const std::shared_ptr<log::Logger>& logger() const { return logger_; }

 private:
  const std::string feature_id_;
  const std::string handler_id_;
  const std::string feature_path_;
  const std::string inbox_prefix_;
  const std::shared_ptr<log::Logger> logger_;
  const ditto::ClientOptions ditto_options_;

  mutable std::mutex state_mu_;                    // held only to copy or replace the two pointers
  std::shared_ptr<ditto::Client> client_;          // guarded by state_mu_
  std::shared_ptr<const EdgeConfiguration> edge_;  // guarded by state_mu_
  bool started_ = false;                           // guarded by state_mu_: the last Update's outcome

  // Closed by Shutdown: from then on a message still being handed over by the Ditto client (on the
  // connection's thread) starts no task. Shared with that handler, so it outlives this object.
  struct TaskGate {
    std::mutex mu;
    bool closed = false;       // guarded by mu
    size_t dropped = 0;        // guarded by mu; messages refused by the full task queue since the last taken
    size_t dropped_bytes = 0;  // guarded by mu
  };
  const std::shared_ptr<TaskGate> gate_ = std::make_shared<TaskGate>();

  // Starts a message's task unless the gate is closed or the queue of requests of its kind (the
  // feature's own, or another feature's) is full (then logged).
  void Admit(TaskGate& gate, size_t bytes, bool own, std::string_view request_id, std::string_view topic,
             std::function<void()> task);

  // The tasks' on_idle: OnIdle, then the heap back to the system after a burst of messages.
  void Idle();
  static constexpr size_t kTrimAfterMessageBytes = size_t{1} << 20;
  std::atomic<size_t> handled_since_trim_{0};  // payload bytes of the messages since the heap went back

  mutable std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_

  TaskGroup tasks_;  // last: joined first on destruction
};

}  // namespace zavo::agent
