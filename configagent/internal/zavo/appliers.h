// Appliers: apply (configEffect) and undo (configInvalid) one configuration on this system, by Type:
// environment variables with the special keys DEB_SOURCE, IMAGE_REGISTRY and SSH_ENABLE, files fetched
// from the device-integration server, INI keys and structured documents (json, yaml, xml).
//
// Failures are values: each operation returns the error its log line has always shown ("Options is nil",
// "create backup dir error: <cause>", ...), with the cause kept in the chain, and writes no line for it;
// the caller logs it once with LogFailure. What an operation only reports and goes on from (a failed
// apt-get update, a step of a compensation) and its progress lines it logs itself.
//
// Every path is placed below Paths::root. Target paths must be absolute; they are cleaned before
// backup and download paths are derived from them, so neither leaves its root. The agent's own files
// (backups and fetched copies) are reached from the root without following a link in any component:
// a link there, or in place of a directory above one, is refused (kErrLinkRefused), never followed. System
// files are replaced atomically (temporary file in the same directory, fsync, rename); a failed write leaves
// the old file. Backups keep the original's mode and owner. Files that hold registry credentials are 0600.
//
// Programs (apt-get, containerd, systemctl) run through the runner with the agent's environment as
// env configurations have changed it (so a proxy given to the agent or set by a task reaches apt-get),
// except that PATH is the fixed search path, where they are looked up, and loader variables (LD_*) are
// left out: a configured PATH or LD_* never changes what runs. Changes to the agent's own environment
// are serialised by one lock.
//
// Thread-safe as far as the Monitor needs: it calls one operation at a time per target.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "configagent/internal/zavo/configuration.h"
#include "configagent/internal/zavo/paths.h"
#include "platform/base/fs.h"
#include "platform/base/unique_fd.h"
#include "platform/log/logger.h"
#include "platform/process/command.h"

namespace zavo::configagent {

// The artifact of a file configuration fetched ahead of its apply, with no lock held while it transfers:
// either a complete file beside the fetched copy's path, which the apply moves into place, or the error
// the fetch ended with, which the apply reports as its own. A file never moved into place is removed
// when this object goes; one that a crash leaves behind has a name that start-up clears.
class FetchedArtifact {
 public:
  FetchedArtifact() = default;
  ~FetchedArtifact();
  FetchedArtifact(const FetchedArtifact&) = delete;
  FetchedArtifact& operator=(const FetchedArtifact&) = delete;

  // Moves the file to copy (the fetched copy's path, in the directory the file was fetched into), or
  // gives the fetch's error; once only.
  [[nodiscard]] Status MoveTo(const std::string& copy);

 private:
  friend class Appliers;
  UniqueFd dir_;      // the fetched copy's directory, opened without following a link
  std::string file_;  // the file's name in dir_; empty once moved, and when the fetch failed
  Status status_ = kOk;
};

struct FileOwner {
  uid_t uid;
  gid_t gid;
};

// One of the agent's own files, opened without following a link, with what fstat said of it.
struct OwnFile {
  std::string data;
  struct stat st;
};

inline constexpr char kSearchPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct ApplierOptions {
  Paths paths;
  std::shared_ptr<process::CommandRunner> runner;  // the real runner when unset
  std::string search_path = kSearchPath;           // where programs are looked up
  bool set_process_env = true;                     // also set variables in this process
  // The agent's environment ("NAME=value" entries) that programs start from; unset: this process's
  // environment when the appliers are made.
  std::optional<std::vector<std::string>> environment;
};

// A failure that was logged where it happened, at the level its line has (a failed write of the
// container runtime's settings, at DEBUG), or that has no line (a stored type the agent does not know):
// LogFailure writes nothing for it.
inline constexpr ErrorSentinel kErrLogged{"logged where it happened"};

// Logs the error of a failed operation at ERROR, once; nothing for kErrLogged.
void LogFailure(log::Logger& logger, const Error& error);

// The record as the Monitor keeps it once its apply succeeded: a file configuration that the validity
// check accepts gets the option url, a copy of its download reference (_links.download-http.href,
// whatever its kind).
[[nodiscard]] ZavoConfig AsApplied(const ZavoConfig& c);

class Appliers {
 public:
  Appliers(ApplierOptions options, std::shared_ptr<log::Logger> logger);

  // Apply: the validity check, the backup when asked, then the applier of c's type; an unknown type
  // fails (kErrLogged, no line). fetched: c's artifact fetched ahead (Fetch); without it a file
  // configuration fetches what it lacks.
  [[nodiscard]] Status configEffect(const ZavoConfig& c, bool backup, FetchedArtifact* fetched = nullptr);
  // Undo: the validity check, then the undo of c's type; an unknown type succeeds doing nothing.
  [[nodiscard]] Status configInvalid(const ZavoConfig& c, bool single);
  // Checks c and changes nothing; its progress lines at DEBUG.
  [[nodiscard]] Status checkValid(const ZavoConfig& c, bool apply) const;

  // Takes what an undo of c needs to give back the system as it was, before anything is changed and
  // once per target (a backup that exists stays): the target file of a file, ini or document
  // configuration, the sources list of DEB_SOURCE, the container runtime's settings of IMAGE_REGISTRY,
  // the variable's entry in the environment file (or its absence) for other env keys. The Monitor
  // takes it before it records a configuration, so a crash at any later point leaves it in place.
  [[nodiscard]] Status takeBackup(const ZavoConfig& c);
  // A link at the backup path is refused (kErrLinkRefused).
  [[nodiscard]] Status backupFile(const ZavoConfig& c);
  // Removes what fetches killed half-way left under the download root (their "<name>.part-<pid>-<n>"
  // files); called at start, when no fetch runs.
  void removeUnfinishedDownloads();
  [[nodiscard]] Status restoreFile(const ZavoConfig& c);
  // True when the apply of c fetches its artifact: a file configuration that passes the validity check;
  // has_copy tells whether its fetched copy is there (one that exists is never fetched again).
  [[nodiscard]] bool Fetches(const ZavoConfig& c, bool* has_copy) const;
  // Fetches the artifact of c (a configuration Fetches accepts, else null) for configEffect, beside
  // the fetched copy, and changes nothing else; logs nothing. Safe to call from any thread, also while
  // an operation on c's target runs.
  [[nodiscard]] std::unique_ptr<FetchedArtifact> Fetch(const ZavoConfig& c);
  [[nodiscard]] std::string BackupPath(const ZavoConfig& c) const;
  [[nodiscard]] std::string DownloadPath(const ZavoConfig& c) const;
  [[nodiscard]] const Paths& paths() const { return options_.paths; }

  // Environment file as read (name -> value) and written.
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> readEnvironment();

 private:
  [[nodiscard]] Status Check(const ZavoConfig& c, std::optional<ConfigType> type, bool apply) const;
  [[nodiscard]] Status TakeBackup(const ZavoConfig& c, ConfigType type);
  [[nodiscard]] Status setFile(const ZavoConfig& c, FetchedArtifact* fetched);
  [[nodiscard]] Status deleteFile(const ZavoConfig& c);
  // Fetches c's artifact (its download reference) into the fetched copy, or into a file of its own
  // beside it.
  [[nodiscard]] Status GetFile(const ZavoConfig& c, FetchedArtifact* into = nullptr);
  [[nodiscard]] Status setIni(const ZavoConfig& c);
  [[nodiscard]] Status deleteIni(const ZavoConfig& c, bool single);
  // The key's value in file (the backup, one of the agent's own; the target when empty); "" when it
  // cannot be read, logged at ERROR.
  std::string getIni(const ZavoConfig& c, const std::string& file);
  [[nodiscard]] Status setStructured(const ZavoConfig& c, ConfigType type);
  [[nodiscard]] Status deleteStructured(const ZavoConfig& c, ConfigType type, bool single);
  // Encoded and replaced keeping the mode.
  [[nodiscard]] Status WriteDocument(const ZavoConfig& c, ConfigType type, const Json& doc);
  [[nodiscard]] Status setEnv(const ZavoConfig& c);
  [[nodiscard]] Status deleteEnv(const ZavoConfig& c);
  [[nodiscard]] Status SetDebSource(const ZavoConfig& c);
  [[nodiscard]] Status DeleteDebSource(const ZavoConfig& c);
  [[nodiscard]] Status SetImageRegistry(const ZavoConfig& c);
  [[nodiscard]] Status DeleteImageRegistry(const ZavoConfig& c);
  [[nodiscard]] Status SetSSH(const ZavoConfig& c);
  [[nodiscard]] Status DeleteSSH();
  [[nodiscard]] Status controlSSH(const std::string& action);
  // What the environment file held for a variable before the agent first set it, as its backup
  // records it; nothing is recorded for configurations applied by earlier versions.
  struct FormerEntry {
    bool recorded = false;
    std::optional<std::string> value;  // nullopt: the variable was not there
  };
  [[nodiscard]] Status backupVariable(const ZavoConfig& c);
  [[nodiscard]] std::string VariableBackupPath(const ZavoConfig& c) const;
  [[nodiscard]] Result<FormerEntry> readVariableBackup(const ZavoConfig& c);
  // The record with the fixed file of DEB_SOURCE or IMAGE_REGISTRY as its path.
  [[nodiscard]] ZavoConfig SystemFile(const ZavoConfig& c) const;
  Status setEnvironmentVar(const std::string& name, const std::string& value);
  // Takes back the agent's change: the former value comes back, a variable or PATH component the
  // agent added goes; without a record of the former entry the variable (or the PATH component) goes.
  Status removeEnvironmentVar(const std::string& name, const std::string& value, const FormerEntry& former);
  Status writeEnvironment(const std::vector<std::pair<std::string, std::string>>& vars);
  Status RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr);
  void clearDir(const std::string& dir);
  // Keeps the environment programs get in step with the agent's: value nullopt removes the name.
  void SetProgramEnv(const std::string& name, std::optional<std::string> value);
  // The file a configuration writes: its path with links followed, so a link stays a link.
  [[nodiscard]] std::string Target(const ZavoConfig& c) const { return options_.paths.Resolved(c.Path); }

  // The agent's own files below the root (path is the whole path, the root in front), reached without
  // following a link in any component (OpenBeneath).
  // Opens path with open's flags; with make_dirs, missing directories on the way are made (0755).
  [[nodiscard]] Result<UniqueFd> OpenOwn(const std::string& path, int flags, bool make_dirs) const;
  // The directory of path; with make, missing directories are made (0755).
  [[nodiscard]] Result<UniqueFd> OwnDir(const std::string& path, bool make) const;
  // What lstat says of path; nullopt when it or a directory above it is missing.
  [[nodiscard]] Result<std::optional<struct stat>> OwnStat(const std::string& path) const;
  // Reads it whole; a link is kErrLinkRefused, anything but a regular file an error. make_private takes
  // the bits of group and others away on the open descriptor (a copy an earlier version left more open).
  [[nodiscard]] Result<OwnFile> ReadOwn(const std::string& path, bool make_private = false) const;
  // Removes it (a link there: the link itself); a missing file is ENOENT.
  [[nodiscard]] Status RemoveOwn(const std::string& path) const;

  const ApplierOptions options_;
  const std::shared_ptr<log::Logger> logger_;
  const std::shared_ptr<process::CommandRunner> runner_;
  std::mutex env_mu_;  // the process environment and the environment file
  std::mutex program_env_mu_;
  std::map<std::string, std::string> program_env_;  // guarded by program_env_mu_
};

// Writes data to path through a temporary file in the same directory (made 0600, given the mode only
// once written; fsync, rename). The file gets owner when given, else an existing file keeps its owner
// (both only when the agent runs as root).
[[nodiscard]] Status ReplaceFile(const std::string& path, std::string_view data, unsigned mode,
                                 std::optional<FileOwner> owner = std::nullopt);

// ReplaceFile with the file's directory open already: name is the file's name in dir, path the file
// as errors show it.
[[nodiscard]] Status ReplaceFileAt(int dir, const std::string& name, const std::string& path,
                                   std::string_view data, unsigned mode,
                                   std::optional<FileOwner> owner = std::nullopt);

// True when s holds a control character (a tab allowed when asked).
[[nodiscard]] bool HasControl(std::string_view s, bool allow_tab);

// A variable name and value that can stand in /etc/environment: a name of letters, digits and "_" not
// starting with a digit; a value without line breaks, quotes or other control characters.
[[nodiscard]] Status CheckEnvironmentEntry(std::string_view name, std::string_view value);

}  // namespace zavo::configagent
