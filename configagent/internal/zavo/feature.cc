#include "configagent/internal/zavo/feature.h"

#include <fmt/format.h>

#include <set>

#include "configagent/internal/zavo/paths.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/ditto/json.h"

namespace zavo::configagent {
namespace {

constexpr std::pair<std::string_view, std::string_view> kModules[] = {
    {"env", "env"}, {"customenv", "customenv"}, {"file", "configfile"}};

// A task as log lines and feedback show it: passwords left out.
std::string TaskText(const ddi::TaskInfo& t) {
  Json chunk(ddi::ChunkToJson(t.Data));
  if (chunk.contains("value") && chunk["value"].is_string()) {
    ZavoConfig c;
    c.Key = chunk.value("name", "");
    c.Value = chunk["value"].get<std::string>();
    chunk["value"] = RedactedValue(c);
  }
  RedactSecrets(chunk);
  return fmt::format("{{ActionId:{} Confirmation:{} Data:{}}}", t.ActionId, t.Confirmation,
                     ditto::EncodeJson(chunk).value_or(""));
}

// The Ditto client's options with the bound of a message's values.
ditto::ClientOptions Bounded(ditto::ClientOptions o) {
  if (o.limits.max_values == 0) o.limits.max_values = kMaxMessageValues;
  return o;
}

}  // namespace

Zavo::Zavo(std::shared_ptr<log::Logger> logger, ZavoOptions options)
    : Feature(std::string(kFeatureId), std::string(kFeatureId), std::move(logger), Bounded(options.ditto)),
      options_(std::move(options)),
      appliers_(std::make_shared<Appliers>(options_.appliers, this->logger())) {
  for (const auto& [key, type] : kModules) (void)module_polls_[std::string(key)];
}

Zavo::~Zavo() { Shutdown(); }

std::shared_ptr<Monitor> Zavo::monitor() const {
  std::lock_guard lock(mutex_);
  return monitor_;
}

Zavo::Modules Zavo::Servers() const {
  std::lock_guard lock(servers_mu_);
  return httpServer_;
}

bool Zavo::Ended(const Modules& modules) const { return modules.closed->load() || stopping(); }

void Zavo::OnUpdate() {
  const auto config = edge();
  Modules modules;
  ddi::ServerOptions o = options_.servers;
  o.cancelled = [closed = modules.closed, also = options_.servers.cancelled] {
    return closed->load() || (also && also());
  };
  // A token that does not decrypt is sent as received, which a server may still accept; it also means
  // that the pass phrases differ or the answer did not come from the connector.
  if (auto clear = ddi::DecryptToken(config->Token, o.passphrase); !clear) {
    logger()->Warnf("The edge configuration's token does not decrypt, sending it as received: {}",
                    clear.error().message());
  }
  for (const auto& [key, type] : kModules) {
    modules.servers[std::string(key)] = ddi::NewServer(config->ServerAddress, config->Enterprise,
                                                       config->ClientId, std::string(type), config->Token, o);
  }
  std::lock_guard lock(servers_mu_);
  httpServer_ = std::move(modules);
}

void Zavo::OnClose() {
  std::lock_guard lock(servers_mu_);
  httpServer_.closed->store(true);
}

void Zavo::Shutdown() {
  OnClose();
  agent::Feature::Shutdown();
}

void Zavo::OnConnect(ditto::Client& client) {
  const std::string device = edge()->DeviceID;
  logger()->Infof("connectHandler devicdID:'{}',client: {}", device, client.String());
  if (device.empty()) {
    logger()->Errorf("deviceID is empty");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (monitor_ == nullptr) {
      logger()->Infof("monitor is nil, init it");
      auto monitor = std::make_shared<Monitor>(appliers_, logger());
      if (auto st = monitor->Init(Servers().servers); !st) {
        if (options_.fatal) options_.fatal(st.error());  // logs the error in the program's fatal form
        logger()->Errorf("{}", st.error().message());
        return;
      }
      monitor_ = std::move(monitor);
      logger()->Infof("monitor init successfully");
    }
  }
  Query();
  Components();
  logger()->Infof("'{}' feature connect successfully", kFeatureId);
  // The first poll ran here, on the connect thread, outside the message tasks.
  ddi::ReleaseBetweenPolls(options_.servers);
}

void Zavo::OnIdle() { ddi::ReleaseBetweenPolls(options_.servers); }

void Zavo::OnMessage(const ditto::Request& request) {
  const ditto::Envelope& env = request.envelope;
  if (logger()->Enabled(log::Level::kInfo)) {
    logger()->Infof("messageHandler: requestID:{}, msg:{}", Excerpt(request.request_id), env.Excerpt());
  }
  if (!env.path.starts_with(feature_path())) {
    logger()->Infof("messageHandler: ignoring message with path '{}', not for feature '{}'",
                    Excerpt(env.path), kFeatureId);
    return;
  }
  // Each module's poll on a task of its own; a trigger that comes while a module's poll goes on joins
  // the one waiting after it, if any, else waits itself.
  for (auto& [key, polls] : module_polls_) {
    (void)polls.Start([this, key = key] { PollModule(key); },
                      [this](std::function<void()> run) { tasks().Start(std::move(run)); });
  }
}

void Zavo::PollModule(const std::string& key) {
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      logger()->Infof("no task found, sleep 5 seconds and query again");
      Pause(options_.requery_wait);
      if (stopping()) return;
    }
    // The servers of the configuration in use when the round begins.
    const Modules modules = Servers();
    const auto it = modules.servers.find(key);
    if (it == modules.servers.end()) return;
    if (QueryModule(it->first, *it->second, modules) || Ended(modules)) return;
  }
}

bool Zavo::Query() {
  const Modules modules = Servers();
  bool found = false;
  for (const auto& [key, server] : modules.servers) {
    if (Ended(modules)) break;
    found = QueryModule(key, *server, modules) || found;
  }
  return !found;
}

bool Zavo::QueryModule(const std::string& key, const ddi::HttpServer& server, const Modules& modules) {
  std::set<int64_t> answered;
  bool found = false;
  for (;;) {
    if (Ended(modules)) return found;
    auto task = server.Query();
    if (!task) {
      logger()->Errorf("Query error: {}", task.error().message());
      return found;
    }
    if (!task->has_value()) {
      logger()->Debugf("Query no task found for key '{}', query for next task", key);
      return found;
    }
    found = true;
    const int64_t id = (*task)->ActionId;
    if (!answered.insert(id).second) {
      // Offered again after its feedback: the server did not take it; try at the next poll.
      logger()->Errorf("Query error: action {} of module '{}' is offered again after its feedback", id, key);
      return found;
    }
    Process(**task, key, modules.servers);
  }
}

void Zavo::Process(const ddi::TaskInfo& task, const std::string& module, const ModuleServers& servers) {
  // The task's text only where a line or an answer shows it.
  std::string text;
  auto task_text = [&]() -> const std::string& {
    if (text.empty()) text = TaskText(task);
    return text;
  };
  if (logger()->Enabled(log::Level::kDebug)) logger()->Debugf("Process {} task: {}", module, task_text());
  auto server = servers.count(module) ? servers.at(module) : nullptr;
  auto answer = [&](ddi::Finished f, std::string detail) {
    if (server)
      server->TaskFeedback(task.ActionId, ddi::Execution::kClosed, f,
                           std::vector<std::string>{std::move(detail)});
  };
  const ddi::Chunk& d = task.Data;
  std::string problem;
  if (!d.removed)
    problem = "Process: task.Data.Removed is nil, cannot process task: " + task_text();
  else if (!d.name)
    problem = "Process: task.Data.Name is nil, cannot process task: " + task_text();
  else if (!*d.removed && !d.value)
    problem = "Process: task.Data.Value is nil, cannot process task: " + task_text();
  if (!problem.empty()) {
    logger()->Errorf("{}", problem);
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
    c.Path = zavo::CleanPath(c.Value + "/" + c.Key);
  }
  if (d.artifacts && !d.artifacts->empty() && d.artifacts->front().is_object()) {
    c.Options = Json(d.artifacts->front());
  }
  c.httpServer = server;
  if (logger()->Enabled(log::Level::kDebug))
    logger()->Debugf("Process {} {} task params: {}", module, op, ToLogJson(c));
  const Status st = del ? remove(c) : edit(c);
  if (!st) {
    const std::string detail = fmt::format("could not process {} operation: {}", op, st.error().message());
    logger()->Errorf("{}", detail);
    answer(ddi::Finished::kFailure, detail);
    return;
  }
  logger()->Infof("successfully processed {} operation: {}", op, c.Key);
  answer(ddi::Finished::kSuccess, "successfully");
}

Status Zavo::edit(const ZavoConfig& c) {
  // A file's artifact is fetched before the locks are taken, so that the other modules' tasks go on
  // while it transfers.
  std::unique_ptr<FetchedArtifact> fetched;
  if (const auto monitor = this->monitor()) fetched = monitor->Fetch(c);
  std::lock_guard lock(mutex_);
  if (monitor_ == nullptr) return Fail("monitor is nil, cannot edit config");
  if (auto st = monitor_->Set(c, std::move(fetched)); !st) {
    return Fail(fmt::format("error updating config: {}", st.error().message()));
  }
  return kOk;
}

Status Zavo::remove(const ZavoConfig& c) {
  std::lock_guard lock(mutex_);
  if (monitor_ == nullptr) return Fail("monitor is nil, cannot delete config");
  if (auto st = monitor_->Delete(c); !st)
    return Fail(fmt::format("error delete config: {}", st.error().message()));
  if (logger()->Enabled(log::Level::kInfo)) logger()->Infof("config delete successfully: {}", ToLogJson(c));
  return kOk;
}

void Zavo::Components() {
  const auto monitor = this->monitor();
  if (monitor == nullptr) return;
  std::map<std::string, std::map<std::string, ZavoConfig>> stored;
  for (auto& c : monitor->Configs()) stored[c.Type][c.Key] = c;
  const Modules modules = Servers();
  const ModuleServers& servers = modules.servers;
  for (const auto& [key, server] : servers) {
    if (Ended(modules)) return;
    auto list = server->GetComponents();
    if (!list) {
      logger()->Errorf("could not get components: {}", list.error().message());
      continue;
    }
    auto& group = stored[key];
    for (const ddi::ComponentInfo& comp : *list) {
      bool in_step = false;
      if (auto it = group.find(comp.name); it != group.end()) {
        in_step = it->second.Value == comp.value;
        group.erase(it);
      }
      if (in_step) continue;
      if (Ended(modules)) return;
      logger()->Infof("component '{}' not found in db, create it", comp.name);
      auto task = server->GetTaskInfo(comp.actionId);
      if (!task) {
        logger()->Errorf("could not GetTaskInfo: {}", task.error().message());
        continue;
      }
      Process(*task, key, servers);
    }
    for (const auto& [k, c] : group) {
      logger()->Infof("config '{}' not found in components, delete it", k);
      if (auto st = remove(c); !st) logger()->Errorf("could not delete config: {}", st.error().message());
    }
  }
}

}  // namespace zavo::configagent
