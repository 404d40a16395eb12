// The software work of a task: picking the system's package manager, installing a package by name or
// from the task's downloaded artifacts, removing a package, and finding the name and version a task
// names.
//
// Every program runs through the CommandRunner with an argument list (no shell), waited for without a
// time-out. Names that reach a package manager, dpkg or rpm are checked against the package-name
// syntax first, so a value of a task can never become an option, a path or a URL.
//
// Thread-safe: no state beyond what is fixed at construction; two package commands may run at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "connector/zavoHttpConnector/records.h"
#include "connector/zavoHttpConnector/server.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"
#include "platform/process/command.h"
#include "software/internal/storage/storage.h"

namespace zavo::software {

// The system the package work runs on: how programs run and whether a program is on the search path.
struct System {
  std::shared_ptr<process::CommandRunner> runner;
  std::function<bool(const std::string& name)> on_path;  // an executable of that name in PATH
  // Raised when the agent stops: a package command then running is left to finish on its own (never
  // killed in the middle of a transaction), and no further one starts. May be null.
  std::shared_ptr<const process::StopWaiting> stop;
  // The defaults: the real runner and PATH of this process.
  [[nodiscard]] static System Default();
};

// The package-name syntax: a letter or digit, then letters, digits and "+._~:-", at most 255
// characters.
[[nodiscard]] bool IsPackageName(std::string_view name);
// What a task may name for a package manager: a package name alone, or with apt's version
// ("name=1:2.0-1") or release ("name/bookworm") selector. The version is a letter or digit, then letters,
// digits and "+.~:-"; the release a letter or digit, then letters, digits and "+_-". Always one
// argument; never an option nor a path.
[[nodiscard]] bool IsPackageSpec(std::string_view spec);

// The error of a package operation the agent's stop ended: its command was left running, or did not
// start. Its task is neither carried on nor closed.
inline constexpr ErrorSentinel kLeftRunning{"left running on its own after the stop", ErrorKind::kCanceled};
[[nodiscard]] bool IsStopped(const Error& error);

// "exit status 2", or the reason the program did not start.
[[nodiscard]] std::string RunFailure(const Result<process::CommandOutput>& r);

class PackageManager {
 public:
  virtual ~PackageManager() = default;
  [[nodiscard]] virtual Status InstallDebFile(const std::string& path) = 0;
  [[nodiscard]] virtual Status InstallPackage(const std::string& name) = 0;
  [[nodiscard]] virtual bool IsAvailable() = 0;
  [[nodiscard]] virtual Status RemovePackage(const std::string& name) = 0;
};

// apt when found on the search path, else yum or dnf, else none.
[[nodiscard]] std::unique_ptr<PackageManager> GetPackageManager(const System& system,
                                                                std::shared_ptr<log::Logger> logger);

[[nodiscard]] std::string ExtractPackageName(const ddi::TaskInfo& task, log::Logger& logger);
[[nodiscard]] std::string ExtractPackageVersion(const ddi::TaskInfo& task, log::Logger& logger);

// What the installation needs of the agent.
struct InstallContext {
  System system;
  std::shared_ptr<storage::Storage> store;
  std::shared_ptr<ddi::HttpServer> server;  // feedback
  std::string server_cert;
  std::string token;         // decrypted
  std::string token_origin;  // the device-integration server's address
  int64_t retry_count = 0;
  std::chrono::nanoseconds retry_interval{std::chrono::seconds(5)};
  std::shared_ptr<log::Logger> logger;
};

// The two installation kinds; each returns the package name (empty when none is known) or the error.
[[nodiscard]] Result<std::string> InstallPackageByName(const InstallContext& c, const ddi::TaskInfo& task);
[[nodiscard]] Result<std::string> DownloadAndInstallArtifacts(const InstallContext& c,
                                                              const ddi::TaskInfo& task);

[[nodiscard]] Result<std::string> ExtractPackageNameFromDeb(const System& system, const std::string& path,
                                                            log::Logger& logger);
[[nodiscard]] Result<std::string> ExtractPackageNameFromRpm(const System& system, const std::string& path,
                                                            log::Logger& logger);
[[nodiscard]] Status InstallRpmFile(const System& system, const std::string& path, log::Logger& logger);

}  // namespace zavo::software
