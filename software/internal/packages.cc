/*
 * Turns a task into apt, dpkg, yum, dnf or rpm command lines, and their outcomes into a package
 * name or an error. Both installation entry points get a manager from GetPackageManager. One hands
 * it a name taken from the task; the other gathers the artifact entries into a module, has the
 * storage download it and installs the files in order. Commands pass through Run, which folds both
 * forms of a stop into kLeftRunning, and callers ask StopOf before Ok, so a stop is not handled as
 * a failed command. That error travels up unwrapped for IsStopped to recognise.
 */
#include "software/internal/packages.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/process/runner.h"

namespace zavo::software {

namespace {

using ddi::Execution;
using ddi::Finished;

// Runs a command the agent's stop lets go of. Its result is a failure with kLeftRunning when the stop
// came first.
Result<process::CommandOutput> Run(const System& s, std::vector<std::string> argv, log::Logger& logger) {
  process::Command c;
  // argv is moved from here on, so the message below reads c.argv.
  c.argv = std::move(argv);
  c.stop_waiting = s.stop;
  auto r = s.runner->Run(c);
  // A stop shows in two ways: here as a result flagged left_running, below as a kErrCanceled error
  // with no result at all. Both become kLeftRunning, so callers have one condition to test.
  if (r && r->left_running) {
    logger.Warnf("{} is still running and is left to finish on its own", fmt::join(c.argv, " "));
    return Fail(kLeftRunning);
  }
  if (!r && r.error().Is(kErrCanceled)) return Fail(kLeftRunning);
  return r;
}

// The failure of a run that the stop ended, as it is; nullopt for any other outcome.
std::optional<Error> StopOf(const Result<process::CommandOutput>& r) {
  // A stopped run is also not Ok, so this has to be asked first. Otherwise a stop during dpkg
  // would be taken for a dpkg failure and start the apt-get repair.
  if (!r && r.error().Is(kLeftRunning)) return r.error();
  return std::nullopt;
}

// False both when there is no result and when the program ran but its output does not count as ok;
// RunFailure tells the two apart in words.
bool Ok(const Result<process::CommandOutput>& r) { return r && r->ok(); }

// Standard output first, then standard error, not interleaved as on a terminal. Empty when the run
// gave no result, so it can be put into a message without a check.
std::string Combined(const Result<process::CommandOutput>& r) { return r ? r->out + r->err : ""; }

// Debian-style manager. Package names go to apt, local files to dpkg with apt-get as the repair
// step. Both members are fixed at construction, and each operation blocks until its commands end
// or the stop lets go of them.
class AptPackageManager final : public PackageManager {
 public:
  AptPackageManager(System s, std::shared_ptr<log::Logger> l) : s_(std::move(s)), log_(std::move(l)) {}
  // Takes up to three runs: dpkg, then on failure apt-get to pull in missing dependencies, then
  // dpkg again. The second dpkg run decides the result, because a successful repair alone does not
  // prove that this file was installed.
  Status InstallDebFile(const std::string& path) override {
    log_->Infof("Installing deb file using dpkg: {}", path);
    auto first = Run(s_, {"dpkg", "-i", path}, *log_);
    if (auto stop = StopOf(first)) return Fail(*stop);
    if (!Ok(first)) {
      log_->Warnf("dpkg install failed, trying apt-get fix: {}, output: {}", RunFailure(first),
                  Combined(first));
      // dpkg does not fetch dependencies; it leaves the package unpacked but unconfigured when
      // some are missing. "install -f" completes that state, and -y answers the prompt nobody is
      // there to answer. The step follows any dpkg failure, whatever its cause.
      auto fix = Run(s_, {"apt-get", "install", "-f", "-y"}, *log_);
      if (auto stop = StopOf(fix)) return Fail(*stop);
      // Both errors go into the message, since the repair error alone would hide why dpkg failed
      // in the first place.
      if (!Ok(fix))
        return Fail(
            fmt::format("failed to install {} and fix dependencies: dpkg error: {}, apt-get fix error: {}",
                        path, RunFailure(first), RunFailure(fix)));
      auto second = Run(s_, {"dpkg", "-i", path}, *log_);
      if (auto stop = StopOf(second)) return Fail(*stop);
      if (!Ok(second))
        return Fail(fmt::format("dpkg install failed after dependency fix: {}, output: {}",
                                RunFailure(second), Combined(second)));
    }
    log_->Infof("Successfully installed deb file {} via dpkg", path);
    return kOk;
  }
  Status InstallPackage(const std::string& name) override {
    log_->Infof("Installing package using apt: {}", name);
    auto u = Run(s_, {"apt", "update"}, *log_);
    if (auto stop = StopOf(u)) return Fail(*stop);
    // A failed list update is only logged: the lists already on the system may be enough to
    // install the package. A stop during the update still ends the operation above.
    if (!Ok(u)) log_->Warnf("Failed to update package list: {}", RunFailure(u));
    auto r = Run(s_, {"apt", "install", "-y", name}, *log_);
    if (auto stop = StopOf(r)) return Fail(*stop);
    if (!Ok(r)) return Fail(fmt::format("apt install failed: {}, output: {}", RunFailure(r), Combined(r)));
    log_->Infof("Successfully installed package {} via apt", name);
    return kOk;
  }
  bool IsAvailable() override { return s_.on_path("apt"); }
  Status RemovePackage(const std::string& name) override {
    log_->Infof("Removing package using apt: {}", name);
    auto r = Run(s_, {"apt", "remove", "-y", name}, *log_);
    if (auto stop = StopOf(r)) return Fail(*stop);
    if (!Ok(r)) return Fail(fmt::format("apt remove failed: {}, output: {}", RunFailure(r), Combined(r)));
    log_->Infof("Successfully removed package {} via apt", name);
    return kOk;
  }

 private:
  const System s_;
  const std::shared_ptr<log::Logger> log_;
};

// Manager for yum and dnf systems. One class serves both because the install and remove arguments
// are the same; Program picks the executable for each operation.
class YumPackageManager final : public PackageManager {
 public:
  YumPackageManager(System s, std::shared_ptr<log::Logger> l) : s_(std::move(s)), log_(std::move(l)) {}
  // Fails without running anything, so a .deb artifact on such a system ends its task with this
  // message.
  Status InstallDebFile(const std::string&) override {
    return Fail("yum/dnf does not support .deb files, use .rpm files instead");
  }
  Status InstallPackage(const std::string& name) override {
    log_->Infof("Installing package using yum/dnf: {}", name);
    auto r = Run(s_, {Program(), "install", "-y", name}, *log_);
    if (auto stop = StopOf(r)) return Fail(*stop);
    if (!Ok(r))
      return Fail(fmt::format("yum/dnf install failed: {}, output: {}", RunFailure(r), Combined(r)));
    log_->Infof("Successfully installed package {} via yum/dnf", name);
    return kOk;
  }
  bool IsAvailable() override { return s_.on_path("yum") || s_.on_path("dnf"); }
  Status RemovePackage(const std::string& name) override {
    log_->Infof("Removing package using yum/dnf: {}", name);
    auto r = Run(s_, {Program(), "remove", "-y", name}, *log_);
    if (auto stop = StopOf(r)) return Fail(*stop);
    if (!Ok(r)) return Fail(fmt::format("yum/dnf remove failed: {}, output: {}", RunFailure(r), Combined(r)));
    log_->Infof("Successfully removed package {} via yum/dnf", name);
    return kOk;
  }

 private:
  // Prefers dnf when both are present. It falls back to "yum" without looking for it, so
  // IsAvailable must have held before; GetPackageManager checks that before handing the object
  // out.
  std::string Program() const { return s_.on_path("dnf") ? "dnf" : "yum"; }
  const System s_;
  const std::shared_ptr<log::Logger> log_;
};

// A task text that may serve as a package name.
bool Usable(const std::optional<std::string>& v) { return v && IsPackageSpec(*v); }

// A letter or digit, then only characters of the set.
bool IsWord(std::string_view s, std::string_view set) {
  // The first character is held to letters and digits whatever the set allows, so "-y" is refused
  // even where the set contains "-". The cast matters: isalnum is undefined for the negative
  // values a plain char can have.
  if (s.empty() || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
  for (char ch : s) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && set.find(ch) == std::string_view::npos) return false;
  }
  return true;
}

// The name is later joined to the download directory, so anything that could lead out of it is
// refused: "a.deb" passes, while "../a.deb", "/tmp/a.deb" and ".." do not.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The size test comes first because the subtraction would wrap around for a string shorter than
// the suffix. Letter case is ignored, so "TOOL.DEB" matches ".deb".
bool EndsWithFold(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFold(std::string_view(s).substr(s.size() - suffix.size()), suffix);
}

// The "size" of an artifact entry: a number of bytes from 0 to the largest int64, a fraction cut off
// (1234.9 is 1234). Anything else (a negative, 1e300) is a malformed answer; cast as it is it would be
// undefined, and on x86 INT64_MIN, which turns the size limit of the download off.
Result<int64_t> ArtifactSize(const ddi::Json& v) {
  // The caller has checked that v is a number; the last branch reads it as a double without a
  // further test.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (v.is_number_unsigned()) {
    // An unsigned value above the limit, such as 9223372036854775808, skips the other branches and
    // reaches the failure at the end, so it is never read as an int64.
    if (const auto u = v.get<uint64_t>(); u <= static_cast<uint64_t>(kMax)) return static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    // The bound is 2^63 itself, written exactly and excluded. The largest int64 has no exact
    // double and would round up to 2^63, so comparing against it with <= would let an
    // unrepresentable value into the cast.
    if (const auto i = v.get<int64_t>(); i >= 0) return i;
  } else if (const double d = v.get<double>(); std::isfinite(d) && d >= 0 && d < 0x1p63) {
    return static_cast<int64_t>(d);  // towards zero
  }
  return Fail(fmt::format("size {} is not a whole number of bytes from 0 to {}", v.dump(), kMax));
}

void Feedback(const InstallContext& c, const ddi::TaskInfo& task, std::string detail) {
  // Without a server the message is dropped and the work goes on. kProceeding with kNone reports
  // an intermediate step, not an outcome, so this is not the place to close a task.
  if (c.server)
    c.server->TaskFeedback(task.ActionId, Execution::kProceeding, Finished::kNone,
                           std::vector<std::string>{std::move(detail)});
}

}  // namespace

// Leaves stop null, so a caller that wants package commands released when the agent stops has to
// set it afterwards.
System System::Default() {
  System s;
  s.runner = process::DefaultRunner();
  s.on_path = [](const std::string& name) { return process::LookPath(name).has_value(); };
  return s;
}

bool IsPackageName(std::string_view name) { return name.size() <= 255 && IsWord(name, "+._~:-"); }

bool IsPackageSpec(std::string_view spec) {
  // Splits at the first "=" or "/". "nginx=1:2.0-1" gives the name "nginx" and the selector
  // "1:2.0-1". In "a=b/c" the selector is "b/c", which fails because "/" is in neither set. An
  // empty half, as in "nginx=" or "/etc", fails in IsWord.
  const size_t at = spec.find_first_of("=/");
  if (at == std::string_view::npos) return IsPackageName(spec);
  const std::string_view name = spec.substr(0, at), selector = spec.substr(at + 1);
  // No "." in a release: "name/file.deb" could be taken for a file.
  return IsPackageName(name) && selector.size() <= 255 && IsWord(selector, spec[at] == '=' ? "+.~:-" : "+_-");
}

bool IsStopped(const Error& error) { return error.Is(kLeftRunning); }

std::string RunFailure(const Result<process::CommandOutput>& r) {
  if (!r) return r.error().message();
  return process::ExitText(*r);
}

// apt wins when several managers are present. Null means none was found, and callers must test for
// it before use.
std::unique_ptr<PackageManager> GetPackageManager(const System& system, std::shared_ptr<log::Logger> logger) {
  if (system.on_path("apt")) return std::make_unique<AptPackageManager>(system, logger);
  auto yum = std::make_unique<YumPackageManager>(system, logger);
  if (yum->IsAvailable()) return yum;
  return nullptr;
}

// Returns the first field that passes IsPackageSpec, or an empty string when none does. A present
// but malformed field is passed over like a missing one. The result may carry a selector, as in
// "nginx=1.2", and it is returned whole.
std::string ExtractPackageName(const ddi::TaskInfo& task, log::Logger& logger) {
  const ddi::Chunk& d = task.Data;
  // pkgName is consulted for removals alone; an absent removed flag counts as false. If pkgName is
  // unusable, the removal falls through to the same fields an installation uses.
  if (d.removed.value_or(false)) {
    if (Usable(d.pkgName)) {
      logger.Debugf("Found real package name in Data.PkgName for removal: {}", *d.pkgName);
      return *d.pkgName;
    }
    logger.Warnf("Removal task but PkgName is empty, falling back to other fields");
  }
  if (Usable(d.name)) {
    logger.Debugf("Found package name in Data.Name: {}", *d.name);
    return *d.name;
  }
  if (Usable(d.part)) {
    logger.Debugf("Found package name in Data.Part: {}", *d.part);
    return *d.part;
  }
  if (Usable(d.value)) {
    logger.Debugf("Found package name in Data.Value: {}", *d.value);
    return *d.value;
  }
  logger.Warnf("Unable to extract package name from task data for ActionId={}", task.ActionId);
  return "";
}

// The version ends up in the operation record or the module description, not on a package command
// line. A particular version reaches apt only as part of the name, in the "name=version" form.
std::string ExtractPackageVersion(const ddi::TaskInfo& task, log::Logger& logger) {
  if (task.Data.version && !task.Data.version->empty()) {
    logger.Debugf("Found package version in Data.Version: {}", *task.Data.version);
    return *task.Data.version;
  }
  return "1.0.0";
}

Result<std::string> InstallPackageByName(const InstallContext& c, const ddi::TaskInfo& task) {
  log::Logger& logger = *c.logger;
  logger.Infof("Installing package using system package manager with storage management");
  auto pm = GetPackageManager(c.system, c.logger);
  if (!pm) return Fail("no suitable package manager found on this system");
  std::string name = ExtractPackageName(task, logger);
  if (name.empty()) return Fail("unable to determine package name from task");
  Feedback(c, task, fmt::format("Installing package: {}", name));
  // The error is passed on as it is, so a stop can still be told from a failed installation.
  if (auto s = pm->InstallPackage(name); !s) return Fail(s.error());
  // The operation record tells application synchronisation what this agent installed.
  const std::string version = ExtractPackageVersion(task, logger);
  // The record goes to <download path>/<ActionId>/updatable.json. It is written after the
  // installation succeeded, so a failed one leaves no record here.
  const std::string dir = JoinPath(c.store->DownloadPath(), std::to_string(task.ActionId));
  Status saved = kOk;
  if (auto m = MakeDirs(dir, 0755); !m) {
    saved = Fail(fmt::format("failed to create operation directory {}: {}", dir, m.error().message()));
  } else {
    storage::SoftwareModuleAction action;
    action.SoftwareModule = {name, version, ""};
    auto r = c.store->SaveSoftwareUpdatable("install", std::to_string(task.ActionId),
                                            JoinPath(dir, "updatable.json"), {action});
    if (!r)
      saved = Fail(fmt::format("failed to save operation record: {}", r.error().message()));
    else
      logger.Infof("Saved operation record for {} action {}", "install", task.ActionId);
  }
  // The package is already on the system at this point, so a failed record is logged and the call
  // still reports success.
  if (!saved) logger.Warnf("Failed to save operation record: {}", saved.error().message());
  logger.Infof("Successfully installed package {} using package manager", name);
  return name;
}

Result<std::string> DownloadAndInstallArtifacts(const InstallContext& c, const ddi::TaskInfo& task) {
  log::Logger& logger = *c.logger;
  // The two branches differ in value category, so the conditional yields a temporary: a copy of
  // the list, or an empty one. Binding it to a const reference keeps it alive to the end of the
  // function.
  const auto& entries = task.Data.artifacts ? *task.Data.artifacts : std::vector<ddi::Json>{};
  logger.Infof("Downloading and installing {} artifacts using storage system", entries.size());
  auto pm = GetPackageManager(c.system, c.logger);
  if (!pm) return Fail("no suitable package manager found on this system");
  storage::Module module;
  // May stay empty: artifacts can be installed without a name in the task, and the returned name
  // is read from the files instead.
  module.Name = ExtractPackageName(task, logger);
  module.Version = ExtractPackageVersion(task, logger);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (!e.is_object()) {
      logger.Warnf("Skipping artifact {}: unable to parse artifact data", i + 1);
      continue;
    }
    const auto fn = e.find("filename");
    if (fn == e.end() || !fn->is_string() || !IsPlainFileName(fn->get<std::string>())) {
      logger.Warnf("Skipping artifact {}: filename not found", i + 1);
      continue;
    }
    storage::Artifact a;
    a.FileName = fn->get<std::string>();
    // Reads _links.<kind>.href and gives an empty string when a level is missing or has the wrong
    // type, so the caller has one case to test.
    auto href = [&](const char* kind) -> std::string {
      const auto links = e.find("_links");
      if (links == e.end() || !links->is_object()) return "";
      const auto k = links->find(kind);
      if (k == links->end() || !k->is_object()) return "";
      const auto h = k->find("href");
      return h != k->end() && h->is_string() ? h->get<std::string>() : "";
    };
    // download-http is preferred; the plain download link is used when the first is absent or
    // empty.
    a.Link = href("download-http");
    if (a.Link.empty()) a.Link = href("download");
    if (a.Link.empty()) {
      logger.Warnf("Skipping artifact {}: download URL not found", a.FileName);
      continue;
    }
    if (const auto sz = e.find("size"); sz != e.end() && sz->is_number()) {
      auto size = ArtifactSize(*sz);
      // Unlike a bad file name or a missing link, which skip one entry, a malformed size fails the
      // whole task before anything is downloaded. An absent or non-numeric size leaves Size at its
      // default.
      if (!size) return Fail(fmt::format("malformed artifact {}: {}", a.FileName, size.error().message()));
      a.Size = *size;
    }
    if (const auto hashes = e.find("hashes"); hashes != e.end() && hashes->is_object()) {
      // The order is the preference, strongest first, and the break keeps a single hash. With both
      // sha256 and md5 given, sha256 is used; with none of the three, the hash fields keep their
      // defaults.
      for (auto [key, type] :
           {std::pair{"sha256", "SHA256"}, std::pair{"sha1", "SHA1"}, std::pair{"md5", "MD5"}}) {
        const auto h = hashes->find(key);
        if (h != hashes->end() && h->is_string()) {
          a.HashType = type;
          a.HashValue = h->get<std::string>();
          break;
        }
      }
    }
    logger.Infof("Added artifact to module: {} (size: {}, hash: {})", a.FileName, a.Size, a.HashValue);
    module.Artifacts.push_back(std::move(a));
  }
  if (module.Artifacts.empty()) return Fail("no valid artifacts found for download");
  // The artifacts get subdirectory "0" below the action's own directory, so downloads of different
  // actions do not mix.
  const std::string dir = JoinPath(JoinPath(c.store->DownloadPath(), std::to_string(task.ActionId)), "0");
  logger.Infof("Using storage download directory: {}", dir);
  Feedback(c, task, "Downloading artifacts using storage system");
  storage::ModuleDownload d;
  // Thins out the feedback: 20, 40, 60 and 80 are sent, 41 is not, and from 95 on each call is.
  // The lambda holds c and task by reference, which is sound while d lives no longer than this
  // call.
  d.progress = [&c, &task](int percent) {
    if (percent % 20 == 0 || percent >= 95) Feedback(c, task, fmt::format("Download progress: {}%", percent));
  };
  d.server_cert = c.server_cert;
  d.token = c.token;
  d.token_origin = c.token_origin;
  d.retry_count = c.retry_count;
  d.retry_interval = c.retry_interval;
  if (auto s = c.store->DownloadModule(dir, module, d); !s)
    return Fail(fmt::format("failed to download module using storage system: {}", s.error().message()));
  logger.Infof("Successfully downloaded all artifacts using storage system");
  std::string package;
  // Installs in list order and ends at the first failed installation. Files installed before that
  // stay installed; nothing is rolled back.
  for (const auto& a : module.Artifacts) {
    const std::string path = JoinPath(dir, a.FileName);
    Feedback(c, task, fmt::format("Installing artifact: {}", a.FileName));
    if (EndsWithFold(a.FileName, ".deb")) {
      auto n = ExtractPackageNameFromDeb(c.system, path, logger);
      // Not learning the name does not prevent the installation, so that is only logged. A stop
      // must return here, before InstallDebFile would start another command.
      if (!n && IsStopped(n.error())) return Fail(n.error());
      if (!n)
        logger.Warnf("Failed to extract package name from {}: {}", a.FileName, n.error().message());
      else if (package.empty())
        package = *n;
      if (auto s = pm->InstallDebFile(path); !s) {
        // A stop is returned before the message is wrapped, because the new error is built from
        // text and would no longer be recognised by IsStopped.
        if (IsStopped(s.error())) return Fail(s.error());
        return Fail(fmt::format("failed to install deb file {}: {}", a.FileName, s.error().message()));
      }
    } else if (EndsWithFold(a.FileName, ".rpm")) {
      auto n = ExtractPackageNameFromRpm(c.system, path, logger);
      if (!n && IsStopped(n.error())) return Fail(n.error());
      if (!n)
        logger.Warnf("Failed to extract package name from {}: {}", a.FileName, n.error().message());
      else if (package.empty())
        package = *n;
      // rpm files go to rpm directly rather than through pm, so this branch is the same whichever
      // manager was found.
      if (auto s = InstallRpmFile(c.system, path, logger); !s) {
        if (IsStopped(s.error())) return Fail(s.error());
        return Fail(fmt::format("failed to install rpm file {}: {}", a.FileName, s.error().message()));
      }
    } else {
      logger.Warnf("Unsupported file type for {}, skipping installation", a.FileName);
    }
    logger.Infof("Successfully installed artifact: {}", a.FileName);
  }
  logger.Infof("Installation completed, download files retained in: {}", dir);
  return package;
}

Result<std::string> ExtractPackageNameFromDeb(const System& system, const std::string& path,
                                              log::Logger& logger) {
  // Asks for the single control field Package, so the output is just the name and a line end,
  // which the trim removes.
  auto r = Run(system, {"dpkg-deb", "-f", path, "Package"}, logger);
  if (auto stop = StopOf(r)) return Fail(*stop);
  if (!Ok(r)) return Fail(fmt::format("failed to extract package name from deb: {}", RunFailure(r)));
  std::string name(TrimSpace(r->out));
  if (name.empty()) return Fail("package name is empty in deb file");
  logger.Infof("Extracted package name from deb: {}", name);
  return name;
}

Result<std::string> ExtractPackageNameFromRpm(const System& system, const std::string& path,
                                              log::Logger& logger) {
  // -p queries the file itself rather than the database of installed packages, and the format
  // limits the output to the name, without version or architecture.
  auto r = Run(system, {"rpm", "-qp", "--queryformat", "%{NAME}", path}, logger);
  if (auto stop = StopOf(r)) return Fail(*stop);
  if (!Ok(r)) return Fail(fmt::format("failed to extract package name from rpm: {}", RunFailure(r)));
  std::string name(TrimSpace(r->out));
  if (name.empty()) return Fail("package name is empty in rpm file");
  logger.Infof("Extracted package name from rpm: {}", name);
  return name;
}

// One run with no dependency repair, unlike the deb path: a failure of rpm is final and is
// returned with its output.
Status InstallRpmFile(const System& system, const std::string& path, log::Logger& logger) {
  logger.Infof("Installing RPM file: {}", path);
  auto r = Run(system, {"rpm", "-i", path}, logger);
  if (auto stop = StopOf(r)) return Fail(*stop);
  if (!Ok(r)) return Fail(fmt::format("rpm install failed: {}, output: {}", RunFailure(r), Combined(r)));
  logger.Infof("Successfully installed RPM file: {}", path);
  return kOk;
}

}  // namespace zavo::software
