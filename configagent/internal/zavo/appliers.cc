/*
 * Applies device configurations to the system and takes them back. configEffect checks a
 * configuration, saves the target's first state and passes it by type to a setter; configInvalid
 * passes it to the matching deleter, which restores that saved state or takes out just the
 * configuration's own part. File content goes through a download copy, which Fetch can bring in
 * ahead of the apply. Backups and copies lie below a configured root and are opened without
 * following links, while targets are ordinary system paths. Files get their new content by a
 * temporary file and a rename, so a reader meets the old or the new content, not a part of it.
 */
#include "configagent/internal/zavo/appliers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <openssl/evp.h>
#include <re2/re2.h>

#include "configagent/internal/zavo/ini.h"
#include "configagent/internal/zavo/structured.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/base/unique_fd.h"
#include "platform/process/runner.h"
#include "platform/tls/load.h"

// POSIX leaves this declaration to the program. The constructor reads it when the options bring no
// environment of their own.
extern char** environ;

namespace zavo::configagent {
namespace {

// The parent by text alone, without asking the file system: "/a/b" gives "/a", "/a" gives "/", and
// a bare "a" gives ".", so the result is never empty for these and can be opened as a directory.
std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// SHA-256 looked up once: EVP_sha256() alone makes every digest look the algorithm up again.
const EVP_MD* Sha256() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

// Two lowercase digits a byte, high half first: 0xa7 becomes "a7". A SHA-256 digest of 32 bytes
// thus gives 64 characters. Callers here run tls::LoadCrypto first.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, Sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Reads the whole file into memory before hashing. A missing file is an error, not an empty hash,
// and setFile counts on that to go on and install the file.
Result<std::string> FileHash(const std::string& path) {
  ZAVO_RETURN_IF_ERROR(tls::LoadCrypto());
  auto data = ReadFile(path);
  if (!data) return std::unexpected(data.error());
  return Sha256Hex(*data);
}

// Compares the path with its cleaned form instead of cleaning it silently: "/etc/../x" is refused,
// not turned into "/x". As backup and download paths are made by appending this path to a root, a
// ".." left in it could lead out of that root.
bool IsCleanAbsolute(const std::string& path) {
  return !path.empty() && path.front() == '/' && zavo::CleanPath(path) == path;
}

}  // namespace

bool HasControl(std::string_view s, bool allow_tab) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // The cast above matters: with a signed char, bytes from 0x80 up would be negative, count as
    // below 0x20 and make UTF-8 text look like control characters. 0x7f is DEL, the one ASCII
    // control character above the space.
    if ((c < 0x20 && !(allow_tab && c == '\t')) || c == 0x7f) return true;
  }
  return false;
}

// Writes data to a new file in dir and renames it over name. Until the rename the old file is
// untouched, and the failure paths remove the temporary file. The path argument serves the
// messages; the work goes through the dir descriptor, so a directory renamed meanwhile does not
// divert it. Without an owner given, the new file takes over that of the file it replaces.
Status ReplaceFileAt(int dir, const std::string& name, const std::string& path, std::string_view data,
                     unsigned mode, std::optional<FileOwner> owner) {
  struct stat old{};
  const bool had = fstatat(dir, name.c_str(), &old, 0) == 0;
  std::string temp;
  UniqueFd fd;
  for (int i = 0; i < 100 && !fd.valid(); ++i) {
    temp = fmt::format(".{}.{}-{}", name, getpid(), i);
    // O_EXCL makes the open fail on a name already there, link or file, so nothing existing is
    // written to; the loop then tries the next number, as in ".a.conf.812-0", then
    // ".a.conf.812-1". Mode 0600 keeps the content from other users until the final mode is set
    // below.
    fd.Reset(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid() && errno != EEXIST) return FailErrno(errno, "open", Dir(path) + "/" + temp);
  }
  if (!fd.valid()) return FailErrno(EEXIST, "open", Dir(path) + "/" + temp);
  // Callers pass errno as an argument, so it is saved before Reset and unlinkat can change it.
  auto fail = [&](int e, const char* op) {
    fd.Reset();
    unlinkat(dir, temp.c_str(), 0);
    return FailErrno(e, op, path);
  };
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // write may take fewer bytes than offered, hence the loop. A return of 0 sets no errno and
    // would repeat without progress, so it is reported as EIO.
    if (n <= 0) return fail(n < 0 ? errno : EIO, "write");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (fchmod(fd.get(), mode) != 0) return fail(errno, "chmod");
  if (!owner && had) owner = FileOwner{old.st_uid, old.st_gid};
  // Giving a file to another user takes root, so other users skip this and the file stays theirs.
  if (owner && geteuid() == 0) (void)fchown(fd.get(), owner->uid, owner->gid);
  // The data must be on disk before the rename: otherwise a power loss soon after it could leave
  // the new name with empty or partial content and the old file gone.
  if (fsync(fd.get()) != 0) return fail(errno, "fsync");
  if (!fd.Close()) {
    unlinkat(dir, temp.c_str(), 0);
    return FailErrno(errno, "close", path);
  }
  // Both names are in the same directory, hence on one file system, which rename needs in order to
  // replace the file in one step. A link at name is itself replaced; the file it points to keeps
  // its content.
  if (renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    const int e = errno;
    unlinkat(dir, temp.c_str(), 0);
    return FailErrno(e, "rename", path);
  }
  return kOk;
}

// For targets, which are not the agent's own files: the directory is opened in the ordinary way,
// so links on the way to it are followed, unlike in OwnDir. The directory must exist already.
Status ReplaceFile(const std::string& path, std::string_view data, unsigned mode,
                   std::optional<FileOwner> owner) {
  const std::string name = path.substr(path.rfind('/') + 1);
  const UniqueFd dir(open(Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // As the temporary file's open would have failed.
  if (!dir.valid()) return FailErrno(errno, "open", fmt::format("{}/.{}.{}-0", Dir(path), name, getpid()));
  return ReplaceFileAt(dir.get(), name, path, data, mode, owner);
}

// Accepts names of letters, digits and underscores that do not begin with a digit: ND_2 passes,
// 2ND does not. Values may hold spaces or be empty, but a tab is refused like a line break. Quotes
// and backslashes are refused too, so a value can be written between quotes without escaping. The
// error names the variable but does not repeat its value.
Status CheckEnvironmentEntry(std::string_view name, std::string_view value) {
  bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (const char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!ok) return Fail(fmt::format("invalid variable name {}", Quote(name)));
  if (HasControl(value, false) || value.find_first_of("\"'\\") != std::string_view::npos) {
    return Fail(
        fmt::format("the value of {} holds a line break, a quote or another control character", name));
  }
  return kOk;
}

// Takes a snapshot of the environment that later programs are started with; changes made to
// environ afterwards do not show in it.
Appliers::Appliers(ApplierOptions options, std::shared_ptr<log::Logger> logger)
    : options_(std::move(options)),
      logger_(std::move(logger)),
      runner_(options_.runner ? options_.runner : process::DefaultRunner()) {
  std::vector<std::string> entries;
  if (options_.environment) {
    entries = *options_.environment;
  } else {
    for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  }
  for (const std::string& e : entries) {
    const size_t eq = e.find('=');
    // Splits at the first "=", so "A=b=c" gives A the value "b=c". Entries without a name are
    // dropped, and of two entries with the same name the first one stays, as emplace does not
    // overwrite.
    if (eq != std::string::npos && eq > 0) program_env_.emplace(e.substr(0, eq), e.substr(eq + 1));
  }
}

// Changes what RunProgram passes to the programs it starts from now on; the process's own
// environment is not touched. No value removes the variable, which is different from setting it to
// an empty text.
void Appliers::SetProgramEnv(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(program_env_mu_);
  if (value) {
    program_env_[name] = std::move(*value);
  } else {
    program_env_.erase(name);
  }
}

// The type is part of the path, so configurations of different types for one target keep separate
// backups. Path begins with a slash itself: type T and /etc/a.conf end in "T//etc/a.conf", where
// the doubled slash counts as one. Undo finds the backup by the same Type and Path, so both must
// be the same as at the apply.
std::string Appliers::BackupPath(const ZavoConfig& c) const {
  return options_.paths.On(options_.paths.backup_root) + c.Type + "/" + c.Path;
}

// Has no type in it, unlike BackupPath. Two configurations with the same Path share one copy.
std::string Appliers::DownloadPath(const ZavoConfig& c) const {
  return options_.paths.On(options_.paths.download_root) + c.Path;
}

namespace {
// The name of path's last element.
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
}  // namespace

// The one way to the agent's own files: the part of path after the root is handed to OpenBeneath,
// so the root itself may be reached through links while the rest is held to the rules for own
// files. With make_dirs, missing directories are made with mode 0755.
Result<UniqueFd> Appliers::OpenOwn(const std::string& path, int flags, bool make_dirs) const {
  const std::string& root = options_.paths.root;
  if (!path.starts_with(root)) return Fail(fmt::format("open {}: not below the root {}", path, root));
  return OpenBeneath(root, std::string_view(path).substr(root.size()), flags, 0,
                     make_dirs ? std::optional<unsigned>(0755) : std::nullopt);
}

// Opens the directory that holds path, not path itself. Callers then work on the last name
// relative to the descriptor, so a directory swapped for a link after this check cannot lead them
// elsewhere.
Result<UniqueFd> Appliers::OwnDir(const std::string& path, bool make) const {
  auto fd = OpenOwn(Dir(path), O_RDONLY | O_DIRECTORY, make);
  // A link on the way is refused for the file it would have led to.
  if (!fd && fd.error().Is(kErrLinkRefused)) return Fail(Error(kErrLinkRefused).Wrap("open " + path));
  return fd;
}

// Three outcomes to keep apart: an error when the place cannot be looked at, an empty optional
// when nothing is there (a missing directory included), and otherwise the entry's state. A link is
// reported as the link itself, so callers can see and refuse it.
Result<std::optional<struct stat>> Appliers::OwnStat(const std::string& path) const {
  auto dir = OwnDir(path, false);
  if (!dir) {
    if (dir.error().kind() == ErrorKind::kNotExist) return std::optional<struct stat>();
    return std::unexpected(dir.error());
  }
  struct stat st{};
  if (fstatat(dir->get(), NameOf(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::optional<struct stat>();
  return FailErrno(errno, "lstat", path);
}

// Checks, mode change and reading all use one descriptor, so they concern the same file even if
// the name is given to another meanwhile. With make_private, the permissions of group and others
// are taken away before reading: 0644 becomes 0600. The state returned is from before that change.
Result<OwnFile> Appliers::ReadOwn(const std::string& path, bool make_private) const {
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO lies there; the check for a
  // regular file then refuses it.
  auto fd = OpenOwn(path, O_RDONLY | O_NONBLOCK, false);
  if (!fd) return std::unexpected(fd.error());
  OwnFile file{};
  Status s = kOk;
  if (fstat(fd->get(), &file.st) != 0) {
    s = FailErrno(errno, "stat", path);
  } else if (!S_ISREG(file.st.st_mode)) {
    s = Fail(fmt::format("open {}: not a regular file", path));
  } else if (make_private && (file.st.st_mode & 077) != 0 &&
             fchmod(fd->get(), file.st.st_mode & 07700) != 0) {
    s = FailErrno(errno, "chmod", path);
  } else {
    s = ReadAppend(fd->get(), std::numeric_limits<size_t>::max(), path, file.data);
  }
  fd->Reset();
  if (!s) return std::unexpected(s.error());
  return file;
}

Status Appliers::RemoveOwn(const std::string& path) const {
  auto dir = OwnDir(path, false);
  if (!dir) return std::unexpected(dir.error());
  if (unlinkat(dir->get(), NameOf(path).c_str(), 0) != 0) return FailErrno(errno, "remove", path);
  return kOk;
}

// An error marked kErrLogged is passed over, as configEffect marks the one for an unknown type.
// The mark has to survive wrapping for this to work.
void LogFailure(log::Logger& logger, const Error& error) {
  if (!error.Is(kErrLogged)) logger.Errorf("{}", error.message());
}

namespace {
// The download reference of a file configuration that passes the validity check for an apply (the
// value its url option gets), found without logging; null otherwise.
const Json* DownloadReference(const ZavoConfig& c) {
  // Mirrors the conditions of Check for a file apply, but stays silent, so it can be asked about
  // configurations that are never applied. The pointer returned leads into c's own options and
  // holds only while these live unchanged. The href may be any JSON value here; GetFile refuses
  // one that is not text.
  if (ParseConfigType(c.Type) != ConfigType::kFile || c.Key.empty() || !IsCleanAbsolute(c.Path) ||
      !c.Options || !c.Options->is_object()) {
    return nullptr;
  }
  const auto links = c.Options->find("_links");
  if (links == c.Options->end() || !links->is_object()) return nullptr;
  const auto http = links->find("download-http");
  if (http == links->end() || !http->is_object()) return nullptr;
  const auto href = http->find("href");
  return href == http->end() ? nullptr : &*href;
}
}  // namespace

// Works on a copy of the configuration. One without a usable download reference comes back as it
// was.
ZavoConfig AsApplied(const ZavoConfig& c) {
  ZavoConfig applied = c;
  if (const Json* reference = DownloadReference(c)) (*applied.Options)["url"] = *reference;
  return applied;
}

Status Appliers::checkValid(const ZavoConfig& c, bool apply) const {
  return Check(c, ParseConfigType(c.Type), apply);
}

// The type is passed in already parsed, and an unknown one is no error here: configEffect refuses
// it later while configInvalid ignores it. The apply flag adds the checks of the download link,
// which an undo does not need, since it works from the backup.
Status Appliers::Check(const ZavoConfig& c, std::optional<ConfigType> type, bool apply) const {
  // The level is asked first so that the JSON text is not built when it would not be logged.
  if (logger_->Enabled(log::Level::kDebug)) logger_->Debugf("checking config: {}", ToLogJson(c));
  if (c.Type.empty()) return Fail("Type is empty");
  if (c.Key.empty()) return Fail("Key is empty");
  if (type && IsEnvType(*type)) {
    logger_->Debugf("checking env config");
    if (c.Value.empty()) return Fail("Value is empty");
  } else if (type == ConfigType::kIni) {
    logger_->Debugf("checking ini config");
    if (c.Path.empty()) return Fail("Path is empty");
    if (c.Value.empty()) return Fail("Value is empty");
  } else if (type == ConfigType::kFile) {
    logger_->Debugf("checking file config");
    if (c.Path.empty()) return Fail("Path is empty");
    if (apply) {
      if (!c.Options) return Fail("Options is nil");
      if (!c.Options->contains("_links")) return Fail("Missing _links option");
      const Json& links = (*c.Options)["_links"];
      if (!links.is_object()) return Fail("invalid _links type");
      if (!links.contains("download-http")) return Fail("Missing download-http option");
      const Json& http = links["download-http"];
      if (!http.is_object()) return Fail("invalid download-http type");
      if (!http.contains("href")) return Fail("Missing href option");
    }
  }
  if (type && ChangesPathFile(*type) && !c.Path.empty() && !IsCleanAbsolute(c.Path)) {
    // Backup and download paths are derived from the target: it must be absolute and clean.
    return Fail(fmt::format("Path {} is not an absolute clean path", Quote(c.Path)));
  }
  logger_->Debugf("All config are valid");
  return kOk;
}

// The order is fixed: check, backup, change. A refused configuration leaves no backup behind, and
// a failed backup stops the apply before the target changes. The artifact may be null; setFile
// then downloads by itself.
Status Appliers::configEffect(const ZavoConfig& c, bool backup, FetchedArtifact* fetched) {
  const auto type = ParseConfigType(c.Type);
  ZAVO_RETURN_IF_ERROR(Check(c, type, true));
  logger_->Debugf("backup: {}", backup);
  if (!type) return Fail(Error(kErrLogged).Wrap(fmt::format("unknown type {}", Quote(c.Type))));
  // The backup comes before anything else: a target that already holds the content is still the
  // device's own file, and its undo must give it back rather than remove it.
  if (backup) ZAVO_RETURN_IF_ERROR(TakeBackup(c, *type));
  switch (*type) {
    case ConfigType::kEnv:
    case ConfigType::kCustomEnv:
      return setEnv(c);
    case ConfigType::kFile:
      return setFile(c, fetched);
    case ConfigType::kIni:
      return setIni(c);
    case ConfigType::kJson:
    case ConfigType::kYaml:
    case ConfigType::kXml:
      return setStructured(c, *type);
  }
  return kOk;
}

Status Appliers::takeBackup(const ZavoConfig& c) {
  const auto type = ParseConfigType(c.Type);
  return type ? TakeBackup(c, *type) : kOk;
}

// Chooses what has to be saved by what the setter will change: two keys rewrite a system file,
// which is saved whole, SSH_ENABLE saves nothing, and other keys save the variable.
Status Appliers::TakeBackup(const ZavoConfig& c, ConfigType type) {
  if (IsEnvType(type)) {
    if (c.Key == "DEB_SOURCE" || c.Key == "IMAGE_REGISTRY") return backupFile(SystemFile(c));
    if (c.Key == "SSH_ENABLE") return kOk;
    return backupVariable(c);
  }
  // A path the validity check refuses gets no backup: nothing is applied to it.
  if (!IsCleanAbsolute(c.Path)) return kOk;
  return backupFile(c);
}

// Any key but DEB_SOURCE yields the containerd file, so the key must be known to be one of the two
// before the call. The changed Path also decides where the backup lies, so an undo has to go
// through the same mapping.
ZavoConfig Appliers::SystemFile(const ZavoConfig& c) const {
  ZavoConfig target = c;
  target.Path = c.Key == "DEB_SOURCE" ? options_.paths.sources : options_.paths.containerd_config;
  return target;
}

// The counterpart of configEffect. With single set, the file types with shared content get the
// whole backup back; without it, just this configuration's part is undone, as a full restore would
// also drop what others wrote since the backup. An unknown type succeeds: it was never applied.
Status Appliers::configInvalid(const ZavoConfig& c, bool single) {
  const auto type = ParseConfigType(c.Type);
  ZAVO_RETURN_IF_ERROR(Check(c, type, false));
  logger_->Debugf("single: {}", single);
  if (!type) return kOk;
  switch (*type) {
    case ConfigType::kEnv:
    case ConfigType::kCustomEnv:
      return deleteEnv(c);
    case ConfigType::kFile:
      return deleteFile(c);
    case ConfigType::kIni:
      return deleteIni(c, single);
    case ConfigType::kJson:
    case ConfigType::kYaml:
    case ConfigType::kXml:
      return deleteStructured(c, *type, single);
  }
  return kOk;
}

// Keeps the first backup. If one exists already, a second apply must not replace it, because the
// target by then holds the agent's content: original A, then applies of B and C, must come back as
// A. A missing target gets no backup, and restoreFile takes that absence as the sign to remove the
// file.
Status Appliers::backupFile(const ZavoConfig& c) {
  const std::string backup = BackupPath(c);
  // A link there, or in place of a directory above it, is no backup of the agent's: what it names
  // would come back over the target.
  if (auto own = OwnStat(backup); !own || *own) {
    if (!own && own.error().Is(kErrLinkRefused)) return WrapErr(own, "backup file error");
    if (own && S_ISLNK((*own)->st_mode))
      return Fail(Error(kErrLinkRefused).Wrap("open " + backup).Wrap("backup file error"));
    return kOk;
  }
  struct stat st{};
  const std::string target_file = Target(c);
  if (stat(target_file.c_str(), &st) != 0) {
    logger_->Infof("no need backup file: {}", c.Path);
    return kOk;
  }
  // The backup directories are made here and not earlier, so that a target with nothing to save
  // leaves no empty ones.
  auto dir = OwnDir(backup, true);
  if (!dir) return WrapErr(dir, "create backup dir error");
  logger_->Infof("backup file: {} to {}", c.Path, backup);
  auto data = ReadFile(target_file);
  if (!data) return WrapErr(data, "backup file error");
  ZAVO_RETURN_IF_ERROR(ReplaceFileAt(dir->get(), NameOf(backup), backup, *data, st.st_mode & 07777,
                                     FileOwner{st.st_uid, st.st_gid}),
                       "backup file error");
  return kOk;
}

// Puts back the target's saved state: with a backup its content, without one its absence. An error
// other than a missing backup changes nothing, since taking it for "no backup" would delete a file
// that belongs to the device.
Status Appliers::restoreFile(const ZavoConfig& c) {
  const std::string backup = BackupPath(c);
  // Mode, owner and content all come from the one file opened, never through a link.
  auto own = ReadOwn(backup);
  if (own) {
    logger_->Infof("backup file exists: {}, restore it to: {} and delete it", backup, c.Path);
    const struct stat& st = own->st;
    ZAVO_RETURN_IF_ERROR(
        ReplaceFile(Target(c), own->data, st.st_mode & 07777, FileOwner{st.st_uid, st.st_gid}),
        "restore file error");
    // Comes after the target is written. If the restore fails or stops before this, the backup is
    // still there and the undo can be repeated; the other way round, the original could be lost.
    ZAVO_RETURN_IF_ERROR(RemoveOwn(backup), "delete backup file error");
  } else if (own.error().kind() == ErrorKind::kNotExist) {
    logger_->Infof("backup file not exists: {}, remove config file: {}", backup, c.Path);
    if (unlink(Target(c).c_str()) != 0)
      return Fail(Error::FromErrno(errno, "remove", c.Path).Wrap("delete file error"));
  } else {
    return WrapErr(own, "restore file error");
  }
  clearDir(options_.paths.On(options_.paths.backup_root));
  return kOk;
}

// Goes depth first, so a directory holding nothing but empty ones is empty itself when its turn
// comes: with /b/x/y empty, y goes, then x, then /b. The directory passed in goes too, which is
// why later writers make the path again. A link to a directory is not entered, as what it names
// lies elsewhere.
void Appliers::clearDir(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_directory(ec) && !e.is_symlink(ec)) clearDir(e.path().string());
  }
  if (std::filesystem::is_empty(dir, ec) && !ec) {
    logger_->Debugf("clear empty dir: {}", dir);
    std::filesystem::remove(dir, ec);
  }
}

// Matches by name alone, whatever process number it holds, so it must not run while a fetch is
// under way: that fetch's file would be deleted too.
void Appliers::removeUnfinishedDownloads() {
  static const RE2 kPart(R"(.+\.part-[0-9]+-[0-9]+)");
  std::error_code ec;
  // Paths are collected first and removed afterwards, so the walk does not go through a directory
  // while its entries change.
  std::vector<std::filesystem::path> parts;
  for (auto it =
           std::filesystem::recursive_directory_iterator(options_.paths.On(options_.paths.download_root), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec) &&
        RE2::FullMatch(it->path().filename().string(), kPart)) {
      parts.push_back(it->path());
    }
  }
  for (const auto& part : parts) {
    logger_->Infof("remove unfinished download: {}", part.string());
    std::filesystem::remove(part, ec);
  }
}

// An artifact that was not moved into place is dropped with its object. An empty file_ means there
// is nothing to remove, either after a failed fetch or after MoveTo.
FetchedArtifact::~FetchedArtifact() {
  if (!file_.empty()) unlinkat(dir_.get(), file_.c_str(), 0);
}

// Works once, and only within the directory the file was fetched into: of copy, just the last name
// is used. A failed fetch is reported here, when the apply asks for the file. If the rename fails,
// file_ stays set and the destructor still removes the file.
Status FetchedArtifact::MoveTo(const std::string& copy) {
  if (!status_) return status_;
  if (file_.empty()) return Fail("the fetched artifact was moved already");
  if (renameat(dir_.get(), file_.c_str(), dir_.get(), NameOf(copy).c_str()) != 0) {
    return FailErrno(errno, "rename", copy);
  }
  file_.clear();
  return kOk;
}

// Sets has_copy only when it returns true; otherwise the caller's value is left as it was.
bool Appliers::Fetches(const ZavoConfig& c, bool* has_copy) const {
  if (DownloadReference(c) == nullptr) return false;
  // A copy that cannot be looked at is not fetched ahead: the apply reports why.
  const auto own = OwnStat(DownloadPath(c));
  *has_copy = !own || own->has_value();
  return true;
}

// Null means the configuration has no download reference. A failed download still gives an object,
// with the failure in status_ for MoveTo to return.
std::unique_ptr<FetchedArtifact> Appliers::Fetch(const ZavoConfig& c) {
  if (DownloadReference(c) == nullptr) return nullptr;
  auto fetched = std::make_unique<FetchedArtifact>();
  fetched->status_ = GetFile(c, fetched.get());
  // A failed fetch leaves no file, so the undo that follows the failure finds the directories it empties.
  return fetched;
}

// With into null, the download goes straight to the copy's place. Otherwise it goes to a separate
// name that into then owns, and the copy appears when MoveTo renames it.
Status Appliers::GetFile(const ZavoConfig& c, FetchedArtifact* into) {
  const Json* reference = DownloadReference(c);
  if (reference == nullptr || !reference->is_string()) return Fail("options url is empty");
  const std::string copy = DownloadPath(c);
  auto dir = OwnDir(copy, true);
  if (!dir) return WrapErr(dir, "create dir error");
  if (!c.httpServer) return Fail("no device-integration server for this configuration");
  if (into == nullptr) return c.httpServer->Download(reference->get<std::string>(), copy, dir->get());
  // A name of its own beside the copy, of the form start-up clears, which the download makes whole or not
  // at all. An undo may empty and remove the directory until the download's file is in it: the download
  // then fails for want of it and is tried again once the directory is made again.
  static std::atomic<uint64_t> next{0};
  // The process number and the shared counter keep simultaneous fetches of one copy apart: for a
  // copy ending in "a" and process 7, the first is "a.fetch.part-7-0", which the pattern in
  // removeUnfinishedDownloads matches.
  const std::string destination = fmt::format("{}.fetch.part-{}-{}", copy, getpid(), next++);
  for (int attempt = 0;; ++attempt) {
    Status st = c.httpServer->Download(reference->get<std::string>(), destination, dir->get());
    if (st) {
      into->dir_ = std::move(*dir);
      into->file_ = NameOf(destination);
      return st;
    }
    struct stat held{};
    // A link count of 0 on the open descriptor shows that the directory was removed. Just this
    // case is tried again, three attempts in all; any other failure is returned at once.
    const bool removed = fstat(dir->get(), &held) == 0 && held.st_nlink == 0;
    if (attempt == 2 || !removed) return st;
    dir = OwnDir(copy, true);
    if (!dir) return WrapErr(dir, "create dir error");
  }
}

// Gets the copy, then installs it. An existing copy is used without a download, even if the
// reference has changed, so new content under the same Path needs deleteFile to have removed the
// old copy first.
Status Appliers::setFile(const ZavoConfig& c, FetchedArtifact* fetched) {
  logger_->Debugf("set file config");
  const std::string copy = DownloadPath(c);
  const auto own = OwnStat(copy);
  if (!own) return WrapErr(own, fmt::format("file {} stat error", copy));
  if (!*own) {
    ZAVO_RETURN_IF_ERROR(fetched != nullptr ? fetched->MoveTo(copy) : GetFile(c), "download file error");
  }
  // The copy is the agent's own, kept 0600 whatever the target's mode, and read without following a
  // link: what a link names is neither changed nor installed.
  auto fetched_copy = ReadOwn(copy, true);
  if (!fetched_copy) return WrapErr(fetched_copy, "get file error");
  struct stat target{};
  const std::string target_file = Target(c);
  // An existing target keeps its permissions; a new one gets 0644.
  const unsigned mode = stat(target_file.c_str(), &target) == 0 ? (target.st_mode & 07777) : 0644;
  ZAVO_RETURN_IF_ERROR(tls::LoadCrypto());
  const std::string want = Sha256Hex(fetched_copy->data);
  // An equal target is not rewritten, so its inode and times stay. A target that cannot be hashed,
  // a missing one included, counts as different.
  if (auto have = FileHash(target_file); have && *have == want) {
    logger_->Infof("file hash is same, no need to change file");
    return kOk;
  }
  ZAVO_RETURN_IF_ERROR(MakeDirs(Dir(target_file), 0777), "create dir error");
  ZAVO_RETURN_IF_ERROR(ReplaceFile(target_file, fetched_copy->data, mode), "copy file error");
  return kOk;
}

// The target is restored before the copy is removed, so a failed restore leaves both in place. A
// copy that is already gone is no error.
Status Appliers::deleteFile(const ZavoConfig& c) {
  ZAVO_RETURN_IF_ERROR(restoreFile(c));
  if (auto removed = RemoveOwn(DownloadPath(c)); !removed && removed.error().kind() != ErrorKind::kNotExist) {
    return WrapErr(removed, "delete file error");
  }
  clearDir(options_.paths.On(options_.paths.download_root));
  return kOk;
}

namespace {
// The section option ("" for the default section); an error when it is not text.
Result<std::string> Section(const ZavoConfig& c, log::Logger& logger) {
  if (!c.Options || !c.Options->contains("section")) {
    if (logger.Enabled(log::Level::kDebug)) {
      logger.Debugf("ini config {}={} no section specified, will set to default section", c.Key,
                    RedactedValue(c));
    }
    return std::string();
  }
  const Json& s = (*c.Options)["section"];
  if (!s.is_string()) return Fail("section is not a string");
  return s.get<std::string>();
}
}  // namespace

// An empty value means deletion. Check refuses one on an apply, so here it comes from deleteIni. A
// missing file or section is created for a value, but makes a deletion end at once with success. A
// file that exists but cannot be read stops the change, since going on would replace it with just
// this key.
Status Appliers::setIni(const ZavoConfig& c) {
  auto section = Section(c, *logger_);
  if (!section) return std::unexpected(section.error());
  const std::string target_file = Target(c);
  auto text = ReadFile(target_file);
  IniFile ini;
  if (!text) {
    if (text.error().kind() != ErrorKind::kNotExist) return WrapErr(text, "Failed to read file");
    if (c.Value.empty()) {
      logger_->Infof("Delete ini Key '{}' in section '{}' file is empty, ignore it", c.Key,
                     section->empty() ? "default" : *section);
      return kOk;
    }
    logger_->Warnf("File does not exist: {}, init a empty", c.Path);
  } else {
    ini = IniFile::Parse(*text);
  }
  if (!ini.HasSection(*section)) {
    if (c.Value.empty()) {
      logger_->Infof("Delete Key '{}' in section '{}' find section failed, ignore it", c.Key, *section);
      return kOk;
    }
    ini.AddSection(*section);
  }
  const auto current = ini.Get(*section, c.Key);
  if (!current) {
    if (!c.Value.empty()) ini.Set(*section, c.Key, c.Value);
  } else if (!c.Value.empty()) {
    if (*current == c.Value) {
      logger_->Infof("Config {}={} already exists, no need to update", c.Key, RedactedValue(c));
      return kOk;
    }
    ini.Set(*section, c.Key, c.Value);
  } else {
    ini.Delete(*section, c.Key);
  }
  struct stat st{};
  const unsigned mode = stat(target_file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  ZAVO_RETURN_IF_ERROR(ReplaceFile(target_file, ini.Text(), mode), "Failed to save config file");
  return kOk;
}

// An empty file name reads the target; any other is read as an own file, without following links.
// Each failure is logged and gives "", which the caller cannot tell from an empty value.
std::string Appliers::getIni(const ZavoConfig& c, const std::string& file) {
  const auto section = Section(c, *logger_);
  Result<std::string> text = file.empty() ? ReadFile(Target(c)) : Result<std::string>("");
  if (!file.empty()) {
    auto own = ReadOwn(file);
    text = own ? Result<std::string>(std::move(own->data)) : std::unexpected(own.error());
  }
  if (!text) {
    logger_->Errorf("Failed to read file: {}", text.error().message());
    return "";
  }
  const IniFile ini = IniFile::Parse(*text);
  if (!section || !ini.HasSection(*section)) {
    logger_->Errorf("Failed to find section: {}", section.value_or(""));
    return "";
  }
  auto v = ini.Get(*section, c.Key);
  if (!v) {
    logger_->Errorf("Failed to find key: {}", c.Key);
    return "";
  }
  return *v;
}

// Writes this key's old value into the current file and leaves other keys alone. If the backup has
// port=80 and the file port=90, setIni gets "80" and puts it back; if the backup has no such key,
// or there is no backup, it gets "" and deletes the key.
Status Appliers::deleteIni(const ZavoConfig& c, bool single) {
  if (single) return restoreFile(c);
  ZavoConfig back = c;
  const auto own = OwnStat(BackupPath(c));
  back.Value = !own || *own ? getIni(c, BackupPath(c)) : "";
  return setIni(back);
}

// Merges the value into the target's document. A target that is missing or cannot be parsed does
// not stop it, and the merge then begins without the old content. A value that cannot be parsed
// does stop it, before anything is written.
Status Appliers::setStructured(const ZavoConfig& c, ConfigType type) {
  std::string content;
  if (auto text = ReadFile(Target(c)); text) {
    content = std::move(*text);
  } else if (text.error().kind() == ErrorKind::kNotExist) {
    logger_->Warnf("File does not exist: {}, init a empty", c.Path);
  } else {
    return WrapErr(text, "Failed to read file");
  }
  Json doc;
  if (auto d = Unmarshal(type, content); d) {
    doc = std::move(*d);
  } else {
    logger_->Warnf("Failed to parse data from file {}: {}", c.Path, d.error().message());
    logger_->Infof("Will write empty value to file");
  }
  auto value = Unmarshal(type, c.Value);
  if (!value) return WrapErr(value, "Failed to parse new str");
  if (!replaceData(*value, doc, *logger_)) {
    return Fail(fmt::format("replaceData failed, value: {}, path: {}", RedactedValue(c), c.Path));
  }
  return WriteDocument(c, type, doc);
}

// Without single, the value names what is taken out of the current document. A missing or
// unreadable-as-document target holds nothing to take out and counts as success, unlike a failure
// to read the file.
Status Appliers::deleteStructured(const ZavoConfig& c, ConfigType type, bool single) {
  if (single) return restoreFile(c);
  auto text = ReadFile(Target(c));
  if (!text) {
    if (text.error().kind() == ErrorKind::kNotExist) {
      logger_->Warnf("File does not exist: {}, ignore it", c.Path);
      return kOk;
    }
    return WrapErr(text, "Failed to read file");
  }
  auto doc = Unmarshal(type, *text);
  if (!doc) {
    logger_->Warnf("Failed to parse data from file {}: {}, ignore it", c.Path, doc.error().message());
    return kOk;
  }
  auto value = Unmarshal(type, c.Value);
  if (!value) return WrapErr(value, "Failed to parse delete str");
  if (!removeData(*value, *doc, *logger_)) {
    return Fail(fmt::format("removeData failed, value: {}, path: {}", RedactedValue(c), c.Path));
  }
  return WriteDocument(c, type, *doc);
}

// The text is made in full before the file is touched, so a document that cannot be written in
// this format leaves the target as it was.
Status Appliers::WriteDocument(const ZavoConfig& c, ConfigType type, const Json& doc) {
  auto bytes = Marshal(type, doc);
  if (!bytes) return WrapErr(bytes, "Failed to marshal data");
  struct stat st{};
  const std::string target_file = Target(c);
  const unsigned mode = stat(target_file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  ZAVO_RETURN_IF_ERROR(ReplaceFile(target_file, *bytes, mode), "write to file failed");
  return kOk;
}

// argv must not be empty. The first executable match in the search path is taken; without one, the
// bare name goes to the runner. When the program ran, out receives its output followed by its
// error text, even if it ended with a failure; when it could not be run, out is left alone.
Status Appliers::RunProgram(const std::vector<std::string>& argv, std::string* out) {
  process::Command cmd;
  cmd.argv = argv;
  // Looked up in the fixed search path, run with the agent's environment on that path.
  for (const auto dir : Split(options_.search_path, ':')) {
    const std::string candidate = std::string(dir) + "/" + argv[0];
    if (access(candidate.c_str(), X_OK) == 0) {
      cmd.argv[0] = candidate;
      break;
    }
  }
  cmd.env = std::vector<std::string>{"PATH=" + options_.search_path};
  {
    // Held just while the variables are copied, not during the run, so SetProgramEnv does not have
    // to wait for a program that may take minutes.
    std::lock_guard lock(program_env_mu_);
    for (const auto& [name, value] : program_env_) {
      // PATH is left out as it was set above from the fixed search path. Names with LD_ steer the
      // dynamic loader, LD_PRELOAD for one, and would change what code the program loads.
      if (name != "PATH" && !name.starts_with("LD_")) cmd.env->push_back(name + "=" + value);
    }
  }
  cmd.timeout = std::chrono::minutes(10);
  auto res = runner_->Run(cmd);
  if (!res) return std::unexpected(res.error());
  if (out != nullptr) *out = res->out + res->err;
  if (!res->ok()) {
    return Fail(process::ExitText(*res));
  }
  return kOk;
}

}  // namespace zavo::configagent
