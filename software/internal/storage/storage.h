// The software agent's file store under its storage location L:
//   L/download/<action ID>/           operation records (updatable.json) and, in "0/", downloaded artifacts
//   L/installed-deps/                 descriptions (*.prs) that installers outside the agent leave there
//   L/modules/                        archived module directories (each with an "internal-status" file)
//
// Paths never change after NewStorage and may be read from any thread. Close raises the cancellation
// signal that every download of this storage watches. Callers must not download into one target
// directory from two threads at once. Only regular files are read from installed-deps and modules, so
// a pipe or device there cannot stall the agent.
//
// Secrets: the AES key and IV of a module's metadata are never logged.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/log/logger.h"
#include "software/internal/storage/download.h"
#include "software/internal/swupdatable/dependency.h"

namespace zavo::software::storage {

struct Module {
  std::string Name;
  std::string Version;
  std::string Path;
  std::vector<Artifact> Artifacts;
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> Commands;
};

// The twin's description of a module to install, as SaveSoftwareUpdatable receives it.
struct SoftwareModuleID {
  std::string Name;
  std::string Version;
  std::string Path;
};
struct Links {
  std::string URL;
  std::string MD5URL;
};
struct SoftwareArtifactAction {
  std::string Filename;
  std::map<std::string, Links> Download;         // by protocol word: "HTTPS", "HTTP", "FILE"
  std::map<std::string, std::string> Checksums;  // by hash word: "SHA256", "SHA1", "MD5"
  int64_t Size = 0;
};
struct SoftwareModuleAction {
  SoftwareModuleID SoftwareModule;
  std::vector<SoftwareArtifactAction> Artifacts;
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> Commands;
};

// An operation record.
struct Updatable {
  std::string Operation;
  std::string CorrelationID;
  std::vector<Module> Modules;
};
// The record as "updatable.json" holds it: compact JSON, keys in record order, empty optional keys
// left out.
[[nodiscard]] std::string EncodeUpdatable(const Updatable& u);

// Whole percentages of a module's download, as DownloadModule reports them.
using ProgressCallback = std::function<void(int percent)>;

struct ModuleDownload {
  ProgressCallback progress;  // may be empty
  std::string server_cert;
  std::string token;
  std::string token_origin;
  int64_t retry_count = 0;
  std::chrono::nanoseconds retry_interval{std::chrono::seconds(5)};
};

class Storage {
 public:
  // NewStorage: creates download, installed-deps and modules (mode 0755, with parents).
  [[nodiscard]] static Result<std::shared_ptr<Storage>> New(const std::string& location,
                                                            std::shared_ptr<log::Logger> logger);

  // Raises the cancellation signal: copies in progress stop before their next read, later downloads
  // fail with "cancel operation".
  void Close();

  // The *.prs descriptions directly in installed-deps or one directory below it, in walk order
  // (names in byte order). The first bad file ends the walk: the list so far and its error.
  [[nodiscard]] std::pair<std::vector<DependencyDescription>, Status> LoadInstalledDeps() const;

  [[nodiscard]] Status DownloadModule(const std::string& target_dir, const Module& module,
                                      const ModuleDownload& options) const;

  [[nodiscard]] Result<Updatable> SaveSoftwareUpdatable(
      const std::string& operation, const std::string& correlation_id, const std::string& path,
      const std::vector<SoftwareModuleAction>& actions) const;

  [[nodiscard]] const std::string& DownloadPath() const { return download_; }
  [[nodiscard]] const std::string& InstalledDepsPath() const { return installed_deps_; }
  [[nodiscard]] const std::string& ModulesPath() const { return modules_; }
  [[nodiscard]] std::shared_ptr<const CancelSignal> done() const { return done_; }

 private:
  Storage(std::string location, std::shared_ptr<log::Logger> logger);
  void SearchAndMove(const std::string& target_dir, const Module& module) const;

  const std::string download_;
  const std::string installed_deps_;
  const std::string modules_;
  const std::shared_ptr<log::Logger> logger_;
  const std::shared_ptr<CancelSignal> done_;
};

// One entry of a directory, as ListDir sees it without following links.
struct DirEntry {
  std::string name;
  std::string path;
  bool dir = false;
  bool regular = false;
};
// The entries of a directory in byte order of their names.
[[nodiscard]] Result<std::vector<DirEntry>> ListDir(const std::string& dir);

// ReadLn: the first line of a regular file (at most 4096 bytes), white space trimmed; an empty file fails.
[[nodiscard]] Result<std::string> ReadLn(const std::string& path, log::Logger& logger);
// Reads a file only when it is a regular file (never blocking on a pipe), at most max bytes (the
// machine's Env).
[[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path, size_t max = 16 << 20);
// toModule.
[[nodiscard]] Result<Module> ToModule(const SoftwareModuleAction& action, log::Logger& logger);
// SplitArtifacts: the names of "copy-artifacts", split at "," and ":", empty pieces dropped.
[[nodiscard]] std::vector<std::string> SplitArtifacts(const std::string& value);
// decodeString: hexadecimal for the format "hex" (letter case ignored), else base64 with padding and,
// failing that, without.
[[nodiscard]] Result<std::string> DecodeString(const std::string& format, const std::string& text);
// The decryption of a finished artifact in place (AES-CBC with the metadata's key and IV, the padding kept).
[[nodiscard]] Status DecryptArtifact(const std::string& path,
                                     const std::map<std::string, std::string>& metadata);

}  // namespace zavo::software::storage
