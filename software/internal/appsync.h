// Application synchronisation: brings the applications on the device in line with the
// device-integration server's component list. Local applications come from the installed-dependency
// descriptions and from the agent's own operation records (each confirmed against the package
// databases); a component that is missing or has another version gets an installation task, a local
// application the server no longer lists a removal task. The tasks run on the handler's own tasks;
// SyncApplications does not wait for them.
//
// Thread-safe: it reads the storage's paths and asks the server; it keeps no state of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connector/zavoHttpConnector/records.h"
#include "connector/zavoHttpConnector/server.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"
#include "software/internal/packages.h"
#include "software/internal/storage/storage.h"

namespace zavo::software {

struct LocalApp {
  std::string Name;
  std::string Version;
  friend bool operator==(const LocalApp&, const LocalApp&) = default;
};

// What synchronisation starts its work on. Each call runs the task on a task of the handler's own and
// returns at once.
class TaskHandler {
 public:
  virtual ~TaskHandler() = default;
  virtual void StartInstallationTask(ddi::TaskInfo task, std::string app) = 0;
  virtual void StartRemovalTask(ddi::TaskInfo task, std::string app) = 0;
};

class AppSyncService {
 public:
  AppSyncService(std::shared_ptr<storage::Storage> store, std::shared_ptr<ddi::HttpServer> server,
                 std::weak_ptr<TaskHandler> handler, System system, std::shared_ptr<log::Logger> logger);

  [[nodiscard]] Status SyncApplications();

  [[nodiscard]] Result<std::vector<LocalApp>> GetLocalApplications();
  // To install (in the server's order) and to remove (in local order).
  [[nodiscard]] std::pair<std::vector<ddi::ComponentInfo>, std::vector<LocalApp>> CompareApplications(
      const std::vector<LocalApp>& local, const std::vector<ddi::ComponentInfo>& server);
  [[nodiscard]] bool IsPackageInstalled(const std::string& name);

 private:
  [[nodiscard]] Result<std::vector<LocalApp>> GetAppsFromOperationRecords();
  [[nodiscard]] bool IsAppActuallyInstalled(const LocalApp& app);
  void InstallApplication(const ddi::ComponentInfo& component);
  void UninstallApplication(const LocalApp& app);

  const std::shared_ptr<storage::Storage> store_;
  const std::shared_ptr<ddi::HttpServer> server_;
  const std::weak_ptr<TaskHandler> handler_;
  const System system_;
  const std::shared_ptr<log::Logger> logger_;
};

// parseInstalledDepFile: name and version from "name=" and "version=" lines, else from the file name
// ("tool-2.3.prs").
[[nodiscard]] Result<LocalApp> ParseInstalledDepFile(const std::string& path);

}  // namespace zavo::software
