/*
 * Turns tasks from the module servers into configuration changes. A connect or a matching message
 * leads to Query, which takes tasks one at a time and hands them to Process; that calls edit or
 * remove and reports the outcome to the server. Components reuses Process for entries that differ
 * from the server's list and calls remove directly for leftovers. edit, remove and monitor() lock
 * mutex_ themselves and it is not recursive, so none of them may be called with it held. Where
 * both are needed, mutex_ is taken before fields_mu_.
 */
#include "configagent/internal/zavo/zavo.h"

#include <fmt/format.h>

#include <set>

#include "configagent/internal/zavo/paths.h"
#include "platform/base/text.h"
#include "platform/ditto/json.h"

namespace zavo::configagent {
namespace {

// The first name is the module key, which Process copies into ZavoConfig::Type; the second goes to
// ddi::NewServer. They differ for files: a task polled from "configfile" gets the type "file".
constexpr std::pair<std::string_view, std::string_view> kModules[] = {
    {"env", "env"}, {"customenv", "customenv"}, {"file", "configfile"}};

// A task as log lines and feedback show it: passwords left out.
std::string TaskText(const ddi::TaskInfo& t) {
  // Parsing without exceptions gives a discarded value on bad text; contains() is then false and
  // the value step is skipped.
  Json chunk = Json::parse(ddi::ChunkToJson(t.Data).dump(), nullptr, false);
  if (chunk.contains("value") && chunk["value"].is_string()) {
    ZavoConfig c;
    c.Key = chunk.value("name", "");
    c.Value = chunk["value"].get<std::string>();
    chunk["value"] = RedactedValue(c);
  }
  RedactPasswords(chunk);
  return fmt::format("{{ActionId:{} Confirmation:{} Data:{}}}", t.ActionId, t.Confirmation,
                     ditto::EncodeJson(chunk).value_or(""));
}

}  // namespace

// Members are initialised in declaration order, so appliers_ and tasks_ can read logger_ and
// options_, whose parameters have been moved from by then.
Zavo::Zavo(std::shared_ptr<const agent::Config> config, std::shared_ptr<log::Logger> logger, ZavoOptions options)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      appliers_(std::make_shared<Appliers>(options_.appliers, logger_)),
      tasks_([l = logger_](const std::string& what) { l->Errorf("message task failed: {}", what); }) {}

Zavo::~Zavo() { Shutdown(); }

// The order matters: closing the gate first keeps new message tasks from starting, setting
// stopping_ then cuts short waits and polls, and only after that can JoinAll finish without a late
// task slipping in.
void Zavo::Shutdown() {
  {
    std::lock_guard lock(gate_->mu);
    gate_->closed = true;
  }
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  tasks_.JoinAll();
}

void Zavo::Wait(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mu_);
  // The predicate covers a stop set before the wait began, which returns at once, and spurious
  // wake-ups.
  stop_cv_.wait_for(lock, d, [&] { return stopping_; });
}

std::shared_ptr<Monitor> Zavo::monitor() const {
  std::lock_guard lock(mutex_);
  return monitor_;
}

// Returns a copy, so callers talk to the servers without holding fields_mu_, and Update can swap
// the map meanwhile.
ModuleServers Zavo::Servers() const {
  std::lock_guard lock(fields_mu_);
  return httpServer_;
}

void Zavo::Update(std::shared_ptr<mqtt::Connection> connection,
                  std::shared_ptr<const agent::EdgeConfiguration> snapshot) {
  const agent::EdgeConfiguration& config = *snapshot;
  std::shared_ptr<ditto::Client> client;
  {
    std::lock_guard lock(fields_mu_);
    deviceID_ = config.DeviceID;
    clientID_ = config.ClientId;
    tenantID_ = config.TenantID;
    Token_ = config.Token;
    ServerAddress_ = config.ServerAddress;
    Enterprise_ = config.Enterprise;
    ModuleServers servers;
    for (const auto& [key, type] : kModules) {
      servers[std::string(key)] = ddi::NewServer(ServerAddress_, Enterprise_, clientID_, std::string(type), Token_,
                                                 options_.servers);
    }
    httpServer_ = std::move(servers);

    ditto::ClientOptions o = options_.ditto;
    o.logger = logger_;
    o.connect_handler = [this](ditto::Client& c) { ConnectHandler(c); };
    auto made = ditto::Client::New(std::move(connection), std::move(o));
    if (!made) {
      // Close then finds no client to disconnect, while the edge values and servers set above stay
      // in force.
      client_.reset();
      logger_->Errorf("Couldn't create MQTT client: {}", made.error().message());
      return;
    }
    client_ = *made;
    client = client_;
  }
  // The callback owns a share of the gate, so it can lock it even after this object is gone, and
  // touches members only once it has seen the gate open. Start runs under the lock so that
  // Shutdown cannot begin joining halfway through it.
  client->Subscribe(std::string(kFeatureId), [this, gate = gate_](const ditto::Request& r) {
    std::lock_guard lock(gate->mu);
    if (gate->closed) return;
    tasks_.Start([this, r] { MessageHandler(r); });
  });
  // Called with fields_mu_ released, because ConnectHandler locks it and would deadlock if it ran
  // inside this call.
  if (auto s = client->Connect(); !s) {
    logger_->Errorf("Couldn't connect MQTT client: {}", s.error().message());
    return;
  }
  logger_->Tracef("Connect to device '{}'", config.DeviceID);
}

void Zavo::Close() {
  std::shared_ptr<ditto::Client> client;
  {
    std::lock_guard lock(fields_mu_);
    logger_->Tracef("Disconnect to device '{}'", deviceID_);
    client = client_;
  }
  if (client == nullptr) return;
  client->UnsubscribeAll();
  if (auto s = client->Disconnect(); !s) logger_->Debugf("Ditto client disconnect: {}", s.error().message());
}

void Zavo::ConnectHandler(ditto::Client& client) {
  std::string device;
  {
    std::lock_guard lock(fields_mu_);
    device = deviceID_;
  }
  logger_->Infof("connectHandler devicdID:'{}',client: {}", device, client.String());
  if (device.empty()) {
    logger_->Errorf("deviceID is empty");
    return;
  }
  {
    // Held during the whole initialisation so that two connects cannot both create a Monitor. The
    // block ends before Query, whose edits need the same mutex.
    std::lock_guard lock(mutex_);
    if (monitor_ == nullptr) {
      logger_->Infof("monitor is nil, init it");
      auto monitor = std::make_shared<Monitor>(appliers_, logger_);
      // monitor_ is assigned only after Init succeeds; after a failure it stays null and the next
      // connect tries again.
      if (auto st = monitor->Init(Servers()); !st) {
        logger_->Errorf("{}", st.error().message());
        if (options_.fatal) options_.fatal(st.error());
        return;
      }
      monitor_ = std::move(monitor);
      logger_->Infof("monitor init successfully");
    }
  }
  // Pending tasks are applied first, so Components compares the server's list with a store that
  // already includes them.
  Query();
  Components();
  logger_->Infof("'{}' feature connect successfully", kFeatureId);
}

void Zavo::MessageHandler(const ditto::Request& request) {
  const ditto::Envelope& env = request.envelope;
  if (logger_->Enabled(log::Level::kInfo)) {
    logger_->Infof("messageHandler: requestID:{}, msg:{}", request.request_id, Excerpt(env.String()));
  }
  if (!env.path.starts_with("/features/" + std::string(kFeatureId))) {
    logger_->Infof("messageHandler: ignoring message with path '{}', not for feature '{}'", env.path, kFeatureId);
    return;
  }
  // True means no module delivered a task, which includes failed queries. One more poll follows
  // after requery_wait, unless a shutdown ended the wait.
  if (Query()) {
    logger_->Infof("no task found, sleep 5 seconds and query again");
    Wait(options_.requery_wait);
    {
      std::lock_guard lock(stop_mu_);
      if (stopping_) return;
    }
    Query();
  }
}

bool Zavo::Query() {
  const ModuleServers servers = Servers();
  bool found = false;
  for (const auto& [key, server] : servers) {
    // Reset for each module, so equal action ids from two modules are not taken for a repeat.
    std::optional<int64_t> last;
    for (int n = 0; n < options_.max_tasks_per_module; ++n) {
      {
        std::lock_guard lock(stop_mu_);
        if (stopping_) return !found;
      }
      auto task = server->Query();
      if (!task) {
        logger_->Errorf("Query error: {}", task.error().message());
        break;
      }
      if (!task->has_value()) {
        logger_->Debugf("Query no task found for key '{}', query for next task", key);
        break;
      }
      found = true;
      const int64_t id = (*task)->ActionId;
      // Only an immediate repeat counts: offers 7, 8, 8 process 7 and 8 and stop at the third,
      // while 7, 8, 7 would go on until max_tasks_per_module.
      if (last && *last == id) {
        // Offered again right after its feedback: the server did not take it; try at the next poll.
        logger_->Errorf("Query error: action {} of module '{}' is offered again after its feedback", id, key);
        break;
      }
      last = id;
      Process(**task, key, servers);
    }
  }
  return !found;
}

void Zavo::Process(const ddi::TaskInfo& task, const std::string& module, const ModuleServers& servers) {
  const std::string text = TaskText(task);
  logger_->Debugf("Process {} task: {}", module, text);
  auto server = servers.count(module) ? servers.at(module) : nullptr;
  // With no server for the module the task is still carried out, but no feedback is sent.
  auto answer = [&](ddi::Finished f, std::string detail) {
    if (server) server->TaskFeedback(task.ActionId, ddi::Execution::kClosed, f, std::vector<std::string>{std::move(detail)});
  };
  const ddi::Chunk& d = task.Data;
  std::string problem;
  // Checked in this order because the value is required only for an edit; a delete needs just the
  // flag and the name.
  if (!d.removed) problem = "Process: task.Data.Removed is nil, cannot process task: " + text;
  else if (!d.name) problem = "Process: task.Data.Name is nil, cannot process task: " + text;
  else if (!*d.removed && !d.value) problem = "Process: task.Data.Value is nil, cannot process task: " + text;
  if (!problem.empty()) {
    logger_->Errorf("{}", problem);
    answer(ddi::Finished::kFailure, problem);
    return;
  }
  const bool del = *d.removed;
  const std::string op = del ? "delete" : "edit";
  ZavoConfig c;
  c.Key = *d.name;
  c.Type = module;
  if (!del) {
    c.Value = *d.value;
    // The value serves as the directory and the key as the file name: "/etc/app" and "a.conf" give
    // "/etc/app/a.conf" as input to CleanRelative. A delete leaves Value and Path empty.
    c.Path = CleanRelative(c.Value + "/" + c.Key);
  }
  // Only the first artifact is used, and only if it is an object, which keeps the rule that
  // Options is an object when set.
  if (d.artifacts && !d.artifacts->empty() && d.artifacts->front().is_object()) {
    c.Options = Json::parse(d.artifacts->front().dump(), nullptr, false);
  }
  c.httpServer = server;
  logger_->Debugf("Process {} {} task params: {}", module, op, ToLogJson(c));
  const Status st = del ? remove(c) : edit(c);
  if (!st) {
    const std::string detail = fmt::format("could not process {} operation: {}", op, st.error().message());
    logger_->Errorf("{}", detail);
    answer(ddi::Finished::kFailure, detail);
    return;
  }
  logger_->Infof("successfully processed {} operation: {}", op, c.Key);
  answer(ddi::Finished::kSuccess, "successfully");
}

Status Zavo::edit(const ZavoConfig& c) {
  std::lock_guard lock(mutex_);
  // Null until a connect has initialised the Monitor; Process reports the task as failed then.
  if (monitor_ == nullptr) return Fail("monitor is nil, cannot edit config");
  if (auto st = monitor_->Set(c); !st) return Fail(fmt::format("error updating config: {}", st.error().message()));
  return kOk;
}

Status Zavo::remove(const ZavoConfig& c) {
  std::lock_guard lock(mutex_);
  if (monitor_ == nullptr) return Fail("monitor is nil, cannot delete config");
  if (auto st = monitor_->Delete(c); !st) return Fail(fmt::format("error delete config: {}", st.error().message()));
  logger_->Infof("config delete successfully: {}", ToLogJson(c));
  return kOk;
}

void Zavo::Components() {
  const auto monitor = this->monitor();
  if (monitor == nullptr) return;
  std::map<std::string, std::map<std::string, ZavoConfig>> stored;
  // Grouped by type, then key. Types that match no module key are never visited below, so their
  // entries are left alone.
  for (auto& c : monitor->Configs()) stored[c.Type][c.Key] = c;
  const ModuleServers servers = Servers();
  for (const auto& [key, server] : servers) {
    auto list = server->GetComponents();
    // Skipping the module on failure is essential: treating the error as an empty list would
    // delete its whole stored group.
    if (!list) {
      logger_->Errorf("could not get components: {}", list.error().message());
      continue;
    }
    auto& group = stored[key];
    for (const ddi::ComponentInfo& comp : *list) {
      bool in_step = false;
      if (auto it = group.find(comp.name); it != group.end()) {
        in_step = it->second.Value == comp.value;
        // Erased even when the values differ, so what remains is unknown to the server. With A=1,
        // B=2, C=3 stored and A=1, B=5 listed, A is skipped, B is processed again and C is
        // removed.
        group.erase(it);
      }
      if (in_step) continue;
      logger_->Infof("component '{}' not found in db, create it", comp.name);
      auto task = server->GetTaskInfo(comp.actionId);
      if (!task) {
        logger_->Errorf("could not GetTaskInfo: {}", task.error().message());
        // A stored entry with an older value survives this, as it has already left the group.
        continue;
      }
      Process(*task, key, servers);
    }
    for (const auto& [k, c] : group) {
      logger_->Infof("config '{}' not found in components, delete it", k);
      if (auto st = remove(c); !st) logger_->Errorf("could not delete config: {}", st.error().message());
    }
  }
}

}  // namespace zavo::configagent
