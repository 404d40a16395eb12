/*
 * Works out how the applications on the device differ from the components the server reports, and
 * asks the task handler to settle each difference. SyncApplications fetches both lists first, lets
 * CompareApplications turn them into an install list and a removal list, and only then starts
 * work. The local list joins the installed-dependency descriptions with those operation records
 * that a further look at the device confirms. Applications are matched by name throughout; the
 * version only decides whether a known name is installed again. Nothing is remembered between
 * runs, so a difference that could not be settled shows up again in the next comparison.
 */
#include "software/internal/appsync.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/base/fs.h"
#include "platform/base/json_text.h"
#include "platform/base/text.h"

namespace zavo::software {

namespace {

// A path without a slash is returned whole, and one that ends in a slash gives an empty name.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<LocalApp> ParseInstalledDepFile(const std::string& path) {
  auto text = storage::ReadRegularFile(path);
  if (!text) return Fail(fmt::format("failed to read file: {}", text.error().message()));
  LocalApp app;
  // Lines are trimmed before the prefix is tested, so indented entries and CRLF line ends are
  // accepted. When a key occurs more than once, its last line wins.
  for (auto raw : Split(*text, '\n')) {
    const std::string_view line = TrimSpace(raw);
    if (line.starts_with("name="))
      app.Name = line.substr(5);
    else if (line.starts_with("version="))
      app.Version = line.substr(8);
  }
  // The file name is consulted only when the text gave no name, and a version found there then
  // replaces one read from the text. For "tool-2.3.prs" the suffix is cut to leave "tool-2.3",
  // which splits into "tool" and "2.3"; "tool.prs" gives a name and leaves the version as it was.
  if (app.Name.empty()) {
    std::string base = BaseName(path);
    if (base.ends_with(".prs")) base.resize(base.size() - 4);
    const auto pieces = Split(base, '-');
    app.Name = pieces.empty() ? "" : std::string(pieces[0]);
    if (pieces.size() > 1) app.Version = pieces[1];
  }
  // Callers match applications by name, so a result without one is refused here and never reaches
  // a list.
  if (app.Name.empty()) return Fail(fmt::format("could not extract app name from file {}", path));
  return app;
}

// The handler is held weakly, so this service does not keep it alive; it has to be locked anew for
// each task.
AppSyncService::AppSyncService(std::shared_ptr<storage::Storage> store,
                               std::shared_ptr<ddi::HttpServer> server, std::weak_ptr<TaskHandler> handler,
                               System system, std::shared_ptr<log::Logger> logger)
    : store_(std::move(store)),
      server_(std::move(server)),
      handler_(std::move(handler)),
      system_(std::move(system)),
      logger_(std::move(logger)) {}

// Both lists must be complete before anything starts: if either fetch fails, the run ends with no
// task begun. Once past that point the result is kOk, because InstallApplication and
// UninstallApplication return nothing and report their own failures only in the log.
Status AppSyncService::SyncApplications() {
  log::Logger& l = *logger_;
  l.Infof("Starting application synchronization");
  auto components = server_->GetComponents();
  if (!components)
    return Fail(fmt::format("failed to get server components: {}", components.error().message()));
  l.Infof("Retrieved {} components from server", components->size());
  for (const auto& c : *components)
    l.Infof("Server component: {} (version: {}, ActionId: {})", c.name, c.version, c.actionId);
  auto local = GetLocalApplications();
  if (!local) return Fail(fmt::format("failed to get local applications: {}", local.error().message()));
  l.Infof("Found {} local applications", local->size());
  for (const auto& a : *local) l.Infof("Local application: {} (version: {})", a.Name, a.Version);
  auto [install, remove] = CompareApplications(*local, *components);
  l.Infof("Comparison results: toInstall={}, toUninstall={}", install.size(), remove.size());
  for (const auto& c : install) {
    l.Infof("Application needs installation: {} (ActionId: {}, Version: {})", c.name, c.actionId, c.version);
    InstallApplication(c);
    l.Infof("Installation initiated for {} (ActionId: {})", c.name, c.actionId);
  }
  for (const auto& a : remove) {
    l.Infof("Application needs uninstallation: {} (Version: {})", a.Name, a.Version);
    UninstallApplication(a);
    l.Infof("Uninstallation initiated for {}", a.Name);
  }
  l.Infof("Application synchronization completed");
  return kOk;
}

Result<std::vector<LocalApp>> AppSyncService::GetLocalApplications() {
  std::vector<LocalApp> apps;
  // A std::function is used because the lambda has to call itself by name, which a plain auto
  // lambda cannot do.
  std::function<Status(const std::string&)> walk = [&](const std::string& dir) -> Status {
    auto entries = storage::ListDir(dir);
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      if (e.dir) {
        // An unreadable subdirectory fails the whole scan instead of being skipped. With a partial
        // list, applications that are present would look missing to CompareApplications and be
        // installed again.
        if (auto s = walk(e.path); !s) return s;
        continue;
      }
      if (!e.name.ends_with(".prs")) continue;
      auto app = ParseInstalledDepFile(e.path);
      if (!app) {
        // A single description that cannot be parsed costs only its own entry, unlike a directory
        // that cannot be listed.
        logger_->Warnf("Failed to parse installed dependency file {}: {}", e.path, app.error().message());
        continue;
      }
      apps.push_back(std::move(*app));
    }
    return kOk;
  };
  if (auto s = walk(store_->InstalledDepsPath()); !s)
    return Fail(fmt::format("failed to scan installed dependencies: {}", s.error().message()));
  // The records only supplement the descriptions, so failing to read them leaves a usable list and
  // is no error.
  if (auto records = GetAppsFromOperationRecords(); !records) {
    logger_->Warnf("Failed to get apps from operation records: {}", records.error().message());
  } else {
    for (auto& a : *records) {
      logger_->Debugf("Validating operation app: {} (version: {})", a.Name, a.Version);
      // A record alone proves only that an operation was noted, so it counts only if the
      // application can be found on the device as well.
      if (IsAppActuallyInstalled(a)) {
        logger_->Debugf("App {} confirmed as actually installed", a.Name);
        apps.push_back(std::move(a));
      } else {
        logger_->Infof("App {} found in operation records but not actually installed - excluding", a.Name);
      }
    }
  }
  // One entry per name, at the place of its first occurrence; a later version fills an empty one.
  std::vector<LocalApp> folded;
  // Descriptions were appended before records, so a description's version takes precedence. With
  // "tool" at "1.0" from a description and "2.3" from a record, "1.0" stays; if the description
  // had no version, "2.3" is taken. CompareApplications relies on names being unique here, as it
  // looks at the first match only.
  for (auto& a : apps) {
    auto it = std::find_if(folded.begin(), folded.end(), [&](const LocalApp& f) { return f.Name == a.Name; });
    if (it == folded.end())
      folded.push_back(std::move(a));
    else if (it->Version.empty() && !a.Version.empty())
      *it = std::move(a);
  }
  return folded;
}

// Looks for one updatable.json directly inside each subdirectory of the download directory. Only
// failing to list that directory is an error; a subdirectory whose file is absent, unreadable or
// malformed is passed over.
Result<std::vector<LocalApp>> AppSyncService::GetAppsFromOperationRecords() {
  auto entries = storage::ListDir(store_->DownloadPath());
  if (!entries) return Fail(fmt::format("failed to read download directory: {}", entries.error().message()));
  std::vector<LocalApp> out;
  for (const auto& e : *entries) {
    if (!e.dir) continue;
    const std::string file = JoinPath(e.path, "updatable.json");
    struct stat st{};
    // Having no record is an ordinary case, so it is skipped without a log line before the read
    // can fail with a warning.
    if (::stat(file.c_str(), &st) != 0) continue;
    auto text = storage::ReadRegularFile(file);
    if (!text) {
      logger_->Warnf("Failed to parse updatable file {}: {}", file,
                     fmt::format("failed to read updatable file: {}", text.error().message()));
      continue;
    }
    const auto j = ParseJsonTextOrDiscarded(*text);
    if (j.is_discarded() || !j.is_object()) {
      logger_->Debugf("Failed to parse updatable file {} as JSON: {}", file, "invalid JSON");
      continue;
    }
    const auto mods = j.find("softwareModules");
    std::optional<LocalApp> app;
    // Only the first module of the list is considered. The emptiness and type checks have to come
    // before the lookups, since indexing an empty constant array is undefined and find needs an
    // object to search.
    if (mods != j.end() && mods->is_array() && !mods->empty() && (*mods)[0].is_object()) {
      const auto& m = (*mods)[0];
      const auto n = m.find("name"), v = m.find("version");
      // The type is tested before get, which would throw on a number or null. A name that is not
      // text thus counts as missing.
      const std::string name = n != m.end() && n->is_string() ? n->get<std::string>() : "";
      // These two words are not accepted as application names, so such a record yields nothing. A
      // missing version does not disqualify a record; it is kept as empty text.
      if (!name.empty() && name != "install" && name != "download")
        app = LocalApp{name, v != m.end() && v->is_string() ? v->get<std::string>() : ""};
    }
    if (app) {
      logger_->Debugf("Found app in updatable file: {} (version: {})", app->Name, app->Version);
      out.push_back(std::move(*app));
    } else {
      logger_->Debugf("No valid app info found in updatable file: {}", file);
    }
  }
  return out;
}

// Compares names only, so a record may be confirmed by a description with another version. If the
// directory cannot be listed the answer is false at once, without asking the package databases.
bool AppSyncService::IsAppActuallyInstalled(const LocalApp& app) {
  auto entries = storage::ListDir(store_->InstalledDepsPath());
  if (!entries) {
    logger_->Debugf("Failed to read installed-deps directory: {}", entries.error().message());
    return false;
  }
  for (const auto& e : *entries) {
    if (e.dir || !e.name.ends_with(".prs")) continue;
    auto dep = ParseInstalledDepFile(e.path);
    if (!dep) {
      logger_->Debugf("Failed to parse {}: {}", e.path, dep.error().message());
      continue;
    }
    if (dep->Name == app.Name) {
      logger_->Debugf("Found matching .prs file for {}", app.Name);
      return true;
    }
  }
  return IsPackageInstalled(app.Name);
}

// Asks dpkg, then rpm, then the search path, using only the tools that are present. The first
// positive answer ends the search, and so does dpkg's report of a removed package.
bool AppSyncService::IsPackageInstalled(const std::string& name) {
  log::Logger& l = *logger_;
  // A name outside the package-name syntax is never handed to dpkg or rpm, nor looked up as a program.
  if (!IsPackageName(name)) {
    l.Debugf("Package {} not found via any method", name);
    return false;
  }
  if (system_.on_path("dpkg")) {
    process::Command c;
    c.argv = {"dpkg", "-l", name};
    auto r = system_.runner->Run(c);
    if (!r || !r->ok()) l.Debugf("dpkg check for {}: {}", name, RunFailure(r));
    // The output is examined even when dpkg reports failure; only a command that gave no result at
    // all is treated as empty output.
    const std::string out = r ? r->out + r->err : "";
    const auto lines = Split(out, '\n');
    // "ii" marks a package that is wanted and installed. All lines are searched for it before any
    // "rc" line is considered, so the order of dpkg's lines does not affect the answer.
    for (auto line : lines) {
      if (line.starts_with("ii ") && line.find(name) != std::string_view::npos) {
        l.Debugf("Found {} installed via dpkg", name);
        return true;
      }
    }
    for (auto line : lines) {
      // "rc" means that the package was removed and its configuration files stayed behind. This
      // settles the question as no, so a leftover program of that name on the search path is not
      // counted.
      if (line.starts_with("rc ") && line.find(name) != std::string_view::npos) {
        l.Debugf("Found {} in removed config state via dpkg", name);
        return false;
      }
    }
    l.Debugf("Package {} not found via dpkg", name);
  }
  if (system_.on_path("rpm")) {
    process::Command c;
    c.argv = {"rpm", "-q", name};
    auto r = system_.runner->Run(c);
    // rpm -q exits with zero only if the package is installed, so the status is enough and the
    // output need not be read.
    if (r && r->ok()) {
      l.Debugf("Found {} installed via rpm", name);
      return true;
    }
    l.Debugf("Package {} not found via rpm: {}", name, RunFailure(r));
  }
  if (system_.on_path(name)) {
    l.Debugf("Found binary {} in PATH", name);
    return true;
  }
  l.Debugf("Package {} not found via any method", name);
  return false;
}

// Pure comparison: it starts nothing and changes neither list. A component with a differing
// version appears only in the install list, because removal looks at names alone.
std::pair<std::vector<ddi::ComponentInfo>, std::vector<LocalApp>> AppSyncService::CompareApplications(
    const std::vector<LocalApp>& local, const std::vector<ddi::ComponentInfo>& server) {
  log::Logger& l = *logger_;
  std::vector<ddi::ComponentInfo> install;
  for (const auto& c : server) {
    l.Infof("Checking server component: {} (version: {})", c.name, c.version);
    auto it = std::find_if(local.begin(), local.end(), [&](const LocalApp& a) { return a.Name == c.name; });
    if (it == local.end()) {
      l.Infof("Found app to install: {} (not found locally)", c.name);
      install.push_back(c);
      continue;
    }
    l.Infof("App {} exists locally with version: {}", c.name, it->Version);
    // Versions are compared as text for equality, not for order: local "1.3" against server "1.2"
    // also leads to an installation, and "1.0" differs from "1.0.0". If either side is empty there
    // is nothing to compare, and the application is left alone.
    if (!it->Version.empty() && !c.version.empty() && it->Version != c.version) {
      l.Infof("Version mismatch for {}: local={}, server={} - will reinstall", c.name, it->Version,
              c.version);
      install.push_back(c);
    } else {
      l.Infof("App {} version matches, no action needed", c.name);
    }
  }
  std::vector<LocalApp> remove;
  for (const auto& a : local) {
    // none_of is true for an empty range, so an empty server list puts every local application
    // into the removal list.
    if (std::none_of(server.begin(), server.end(),
                     [&](const ddi::ComponentInfo& c) { return c.name == a.Name; }))
      remove.push_back(a);
  }
  return {install, remove};
}

// The component carries only an action id, so the full task is fetched from the server first.
// Failing to get the task or the handler ends the attempt with a warning, and the caller goes on
// with the next component.
void AppSyncService::InstallApplication(const ddi::ComponentInfo& c) {
  log::Logger& l = *logger_;
  l.Infof("Preparing application {} for installation via task system (ActionId: {}, Version: {})", c.name,
          c.actionId, c.version);
  auto task = server_->GetTaskInfo(c.actionId);
  if (!task) {
    l.Warnf("Failed to get task info for ActionId {}: {}", c.actionId, task.error().message());
    return;
  }
  l.Infof("Task {} is available for {} - processing immediately via app sync", task->ActionId, c.name);
  // Locked before any feedback is sent, so the server is not told that work is proceeding when
  // nobody is there to do it. The shared pointer also keeps the handler alive until the call below
  // returns.
  auto handler = handler_.lock();
  if (!handler) {
    l.Warnf("No task handler available in app sync - cannot process task immediately");
    return;
  }
  // Sent before the hand-over because the task is moved away there, and its action id must not be
  // read afterwards.
  server_->TaskFeedback(
      task->ActionId, ddi::Execution::kProceeding, ddi::Finished::kNone,
      std::vector<std::string>{fmt::format("Starting installation of application {} (app sync)", c.name)});
  handler->StartInstallationTask(std::move(*task), c.name);
}

void AppSyncService::UninstallApplication(const LocalApp& app) {
  logger_->Infof("Application {} will be uninstalled through task system (Version: {})", app.Name,
                 app.Version);
  auto handler = handler_.lock();
  if (!handler) {
    logger_->Warnf("No task handler available in app sync - cannot process uninstall");
    return;
  }
  ddi::TaskInfo task;
  // This task is built here and not fetched from the server, so it has no server action to refer
  // to and carries zero. Accordingly no feedback is sent from here, unlike for an installation.
  task.ActionId = 0;
  task.Data.name = app.Name;
  task.Data.version = app.Version;
  task.Data.removed = true;
  handler->StartRemovalTask(std::move(task), app.Name);
}

}  // namespace zavo::software
