// gather-bench: how much CPU one gather of the node collector costs on this machine, against the floor of
// just reading the files that a gather reads, where the CPU beyond the collectors' own work goes, and what
// each collector costs alone against its own floor.
//
//   gather-bench [SETTINGS] [--interfaces N] [--rounds N]
//                      N rounds (default 15) of 20 gathers, 20 floor passes and 20 passes of each step of
//                      the split; prints the median CPU and wall time per gather, the floor, their ratio,
//                      the wall time against the slowest collector (as the gather itself timed it, and
//                      alone), the split of a gather's CPU, the
//                      registry's cost per sample, then each collector's CPU per Update against its floor
//                      (warm: each collector many times in a row), with a subtotal per area (system,
//                      storage, network, hardware)
//   gather-bench [SETTINGS] --print
//                      one gather in the text exposition format on standard output (the third, the two
//                      before given back, as zavo-metrics gathers)
//   gather-bench [SETTINGS] --gathers N | --floors N
//                      N gathers, or N passes of the floor, and nothing else: for a profiler
//
// SETTINGS are collector settings of the collectors' settings table, so any collector can be measured
// with the settings that select it: --collector.ntp (a boolean set to true), --no-collector.cpu (false),
// --collector.textfile.directory=DIR (any kind, parsed as its default is).
//
//   gather-bench [SETTINGS] --mounts N [--rounds N]
//                      the filesystem collector alone, per mount: N tmpfs mounts made in a private mount
//                      namespace (as process 1 of a process namespace of its own, so that its mount table
//                      is the one the collector reads); each round measures its Update and its floor with
//                      the mounts and without them, and per mount is the difference over N; also with a
//                      table that changes before every Update (one mount more or fewer), as on a host
//                      where mounts come and go
//   gather-bench [SETTINGS] --mounts N --print | --updates U
//                      one gather with the N mounts in the text exposition format, or U Updates of the
//                      filesystem collector with them and nothing else: for a profiler
//
// --interfaces N adds the samples of a host with N network interfaces (36 counters each, as netdev sends
// them) through a text file in a temporary directory that the textfile collector reads, for the registry's
// cost at many samples (500 interfaces: 18,000 samples).
//
// A floor is what a gather cannot do without: the same files read (once each, through the same
// directories held open), the same directories listed and paths examined, the same file-system
// statistics and netlink dumps made, with nothing parsed. Where the gather spreads its quick collectors
// over more threads than one (more than two usable processors), the same floor is also made on as many
// threads of a pool like the gather's, split by the collector that made each operation: the part of the
// gather's CPU beyond the one-thread floor that reading on several threads at once costs by itself.
//
// The split, each step measured on its own in every round (medians, ms per gather):
//   collectors in turn   every collector's Update once, in turn on this thread, samples thrown away
//   + node and registry  the node collector gathered by a registry on this thread alone
//   + pool               the real gather, the quick collectors spread over the gather pool
//   pool                 the same collectors timed on the pool and on this thread alone: what the pool adds
//                        inside their Updates (each Update's CPU on the thread that ran it) and outside them
//                        (handing the work over, waking the workers and waiting for them)
//   encoding             the gathered families written as text
//
// It also counts the operator new calls of a gather (all threads, 20 gathers after the rounds). Each
// gather's result goes back to its registry once read (Registry::GiveBack), as zavo-metrics' pushes do.
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <libmnl/libmnl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/fs.h"
#include "metrics/internal/collector/framework/gather_files.h"
#include "metrics/internal/collector/framework/registry.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/collector/storage/statfs.h"
#include "metrics/internal/netlink/conn.h"
#include "metrics/internal/netlink/genl.h"
#include "platform/base/unique_fd.h"
#include "platform/exec/executor.h"
#include "platform/prom/registry.h"
#include "platform/prom/text.h"

// Counts operator new calls while counting is on; the timed gathers pay one relaxed load each.
namespace {
std::atomic<bool> counting_allocations{false};
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(size_t n) {
  if (counting_allocations.load(std::memory_order_relaxed))
    allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

namespace {

using zavo::Result;

// One operation on the system that a collector asked of its Env.
struct Op {
  enum Kind {
    kRead,
    kReadRegular,
    kReadIfExists,
    kReadDir,
    kStat,
    kStatIfExists,
    kLstat,
    kReadLink,
    kStatFs,
    kOpenDir,
    kDirRead  // a read of `name` in the directory at `path`, held open
  } kind;
  std::string path;
  size_t max_bytes = 0;
  std::string name = {};
  auto operator<=>(const Op&) const = default;
};

// The directories one pass of replayed operations holds open, as a gather holds them.
using OpenDirs = std::map<std::string, std::unique_ptr<zavo::Dir>>;

// Makes the operation on the real system, keeping nothing of its result but its size.
size_t Replay(zavo::Env& env, const Op& op, OpenDirs& dirs) {
  switch (op.kind) {
    case Op::kOpenDir:
      if (auto d = env.OpenDir(op.path)) {
        dirs[op.path] = std::move(*d);
        return 1;
      }
      return 0;
    case Op::kDirRead: {
      auto it = dirs.find(op.path);
      if (it == dirs.end()) return 0;
      if (auto d = it->second->ReadFile(op.name, op.max_bytes)) return d->size();
      return 0;
    }
    case Op::kRead:
      if (auto d = env.ReadFile(op.path, op.max_bytes)) return d->size();
      return 0;
    case Op::kReadRegular:
      if (auto d = env.ReadRegularFile(op.path, op.max_bytes)) return d->size();
      return 0;
    case Op::kReadIfExists:
      if (auto d = env.ReadFileIfExists(op.path, op.max_bytes); d && d->has_value()) return (*d)->size();
      return 0;
    case Op::kStatIfExists:
      return env.StatIfExists(op.path).has_value() ? 1 : 0;
    case Op::kReadDir:
      return env.ReadDir(op.path).has_value() ? 1 : 0;
    case Op::kStat:
      return env.Stat(op.path).has_value() ? 1 : 0;
    case Op::kLstat:
      return env.Lstat(op.path).has_value() ? 1 : 0;
    case Op::kReadLink:
      return env.ReadLink(op.path).has_value() ? 1 : 0;
    case Op::kStatFs:
      return env.StatFs(op.path).has_value() ? 1 : 0;
  }
  return 0;
}

// Forwards to the real system and remembers every operation: those of the first gather (from any thread)
// for the gather's floor, and those of the calling thread while it has a collector's record set, for that
// collector's floor.
class RecordingEnv final : public zavo::EnvWrapper {
 public:
  explicit RecordingEnv(std::shared_ptr<zavo::Env> base) : EnvWrapper(std::move(base)) {}

  Result<std::string> ReadFile(const std::string& path, size_t max_bytes) override {
    if (Noting()) Note({Op::kRead, path, max_bytes});
    return EnvWrapper::ReadFile(path, max_bytes);
  }
  Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) override {
    if (Noting()) Note({Op::kReadRegular, path, max_bytes});
    return EnvWrapper::ReadRegularFile(path, max_bytes);
  }
  Result<std::optional<std::string>> ReadFileIfExists(const std::string& path, size_t max_bytes) override {
    if (Noting()) Note({Op::kReadIfExists, path, max_bytes});
    return base().ReadFileIfExists(path, max_bytes);
  }
  Result<std::optional<zavo::FileInfo>> StatIfExists(const std::string& path) override {
    if (Noting()) Note({Op::kStatIfExists, path});
    return base().StatIfExists(path);
  }
  Result<std::vector<std::string>> ReadDir(const std::string& path) override {
    if (Noting()) Note({Op::kReadDir, path});
    return EnvWrapper::ReadDir(path);
  }
  Result<zavo::FileInfo> Stat(const std::string& path) override {
    if (Noting()) Note({Op::kStat, path});
    return EnvWrapper::Stat(path);
  }
  Result<zavo::FileInfo> Lstat(const std::string& path) override {
    if (Noting()) Note({Op::kLstat, path});
    return EnvWrapper::Lstat(path);
  }
  Result<std::string> ReadLink(const std::string& path) override {
    if (Noting()) Note({Op::kReadLink, path});
    return EnvWrapper::ReadLink(path);
  }
  Result<zavo::FsStats> StatFs(const std::string& path) override {
    if (Noting()) Note({Op::kStatFs, path});
    return EnvWrapper::StatFs(path);
  }
  // Held open by the real system, as without the recording; each read through it is noted.
  Result<std::unique_ptr<zavo::Dir>> OpenDir(const std::string& path) override {
    if (!Noting()) return base().OpenDir(path);
    Note({Op::kOpenDir, path});
    auto dir = base().OpenDir(path);
    if (!dir) return dir;
    return std::unique_ptr<zavo::Dir>(std::make_unique<RecordingDir>(*this, path, std::move(*dir)));
  }

  void Record(bool on) {
    std::lock_guard lock(mu_);
    recording_.store(on, std::memory_order_relaxed);
  }
  std::set<Op> ops() {
    std::lock_guard lock(mu_);
    return ops_;
  }
  // While set, the calling thread's operations also go to `out`.
  static void RecordThreadInto(std::set<Op>* out) { thread_ops_ = out; }

 private:
  // Whether an operation would be kept: when not, the gathers measured pay nothing for the recording.
  bool Noting() const { return thread_ops_ != nullptr || recording_.load(std::memory_order_relaxed); }
  void Note(Op op) {
    if (thread_ops_ != nullptr) thread_ops_->insert(op);
    std::lock_guard lock(mu_);
    if (recording_.load(std::memory_order_relaxed)) ops_.insert(std::move(op));
  }
  class RecordingDir final : public zavo::Dir {
   public:
    RecordingDir(RecordingEnv& env, std::string path, std::unique_ptr<zavo::Dir> dir)
        : env_(env), path_(std::move(path)), dir_(std::move(dir)) {}
    Result<std::string> ReadFile(std::string_view name, size_t max_bytes) override {
      if (env_.Noting()) env_.Note({Op::kDirRead, path_, max_bytes, std::string(name)});
      return dir_->ReadFile(name, max_bytes);
    }

   private:
    RecordingEnv& env_;
    const std::string path_;
    const std::unique_ptr<zavo::Dir> dir_;
  };
  static thread_local std::set<Op>* thread_ops_;
  std::mutex mu_;
  std::atomic<bool> recording_{false};  // set under mu_
  std::set<Op> ops_;                    // guarded by mu_
};
thread_local std::set<Op>* RecordingEnv::thread_ops_ = nullptr;

// CPU time of the whole process (every worker of the gather included), in milliseconds.
double ProcessCPUMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double WallMillis(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long PeakRSSKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Sends nothing anywhere: the per-collector costs leave out the registry's bookkeeping.
class DiscardingChannel final : public zavo::prom::MetricChannel {
 public:
  void Send(zavo::prom::Metric&&) override { ++count; }
  size_t count = 0;
};

// Keeps the samples, for the floors that depend on what a collector found (the file systems it stat'ed).
class KeepingChannel final : public zavo::prom::MetricChannel {
 public:
  void Send(zavo::prom::Metric&& m) override {
    std::lock_guard lock(mu_);
    samples.push_back(std::move(m));
  }
  std::mutex mu_;
  std::vector<zavo::prom::Metric> samples;  // guarded by mu_ while a gather sends
};

// Sends copies of the samples of one gather, for the registry's own cost.
class ReplayCollector final : public zavo::prom::Collector {
 public:
  explicit ReplayCollector(std::vector<zavo::prom::Metric> samples) : samples_(std::move(samples)) {}
  void Describe(zavo::prom::DescChannel&) override {}
  void Collect(zavo::prom::MetricChannel& ch) override {
    for (const auto& m : samples_) ch.Send(zavo::prom::Metric(m));
  }

 private:
  std::vector<zavo::prom::Metric> samples_;
};

// CPU time of the calling thread, in milliseconds.
double ThreadCPUMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A collector that adds the CPU its Update took on the thread that ran it to `*updates_ms`, for the pool's
// split: the same collectors' Updates on the gather pool against on the gathering thread alone.
class TimedCollector final : public zavo::collector::Collector {
 public:
  TimedCollector(std::shared_ptr<zavo::collector::Collector> c, std::atomic<double>* updates_ms)
      : c_(std::move(c)), updates_ms_(updates_ms) {}
  zavo::Status Update(zavo::prom::MetricChannel& ch) override {
    const double begin = ThreadCPUMillis();
    zavo::Status status = c_->Update(ch);
    updates_ms_->fetch_add(ThreadCPUMillis() - begin, std::memory_order_relaxed);
    return status;
  }
  bool MayBlock() const override { return c_->MayBlock(); }

 private:
  const std::shared_ptr<zavo::collector::Collector> c_;
  std::atomic<double>* const updates_ms_;
};

// A directory with one text file holding what netdev sends for `n` interfaces; removed with the object.
class InterfacesFile {
 public:
  explicit InterfacesFile(int n) {
    char tmpl[] = "/tmp/gather-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::ofstream out(dir_ + "/interfaces.prom");
    for (int k = 0; k < 36; ++k) {
      const std::string name = fmt::format("node_bench_network_statistic{}_total", k);
      out << "# HELP " << name << " Network device statistic.\n# TYPE " << name << " counter\n";
      for (int i = 0; i < n; ++i) out << name << "{device=\"eth" << i << "\"} " << (i * 1000 + k) << "\n";
    }
  }
  ~InterfacesFile() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// For --mounts: this process goes on as process 1 of a new process and mount namespace with a /proc of
// its own, so the host's mount table as the file-system collector reads it (<proc>/1/mountinfo) is this
// namespace's, and the mounts the bench adds are seen by nobody else and go with it. Returns true in the
// namespace; false in the original process, which has waited for it and set `exit_code` to its status.
bool EnterPrivateMounts(int& exit_code) {
  exit_code = 1;
  if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
    std::fprintf(stderr, "unshare: %s (--mounts needs root)\n", std::strerror(errno));
    return false;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "fork: %s\n", std::strerror(errno));
    return false;
  }
  if (child == 0) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      std::fprintf(stderr, "private mounts: %s\n", std::strerror(errno));
      std::_Exit(1);
    }
    return true;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  return false;
}

// `n` tmpfs mounts below a tmpfs of their own in a fresh directory of /tmp, mounted and unmounted on
// request; everything is unmounted and the directory removed with the object. Only inside the private
// namespace above.
class BenchMounts {
 public:
  explicit BenchMounts(int n) : n_(n) {
    char tmpl[] = "/tmp/gather-bench-mounts-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    if (::mount("tmpfs", tmpl, "tmpfs", 0, "size=64k") != 0) {
      ::rmdir(tmpl);
      return;
    }
    dir_ = tmpl;
    for (int i = 0; i < n_; ++i) {
      const std::string p = Point(i);
      if (::mkdir(p.c_str(), 0755) != 0) return;
    }
    ok_ = true;
  }
  ~BenchMounts() {
    if (dir_.empty()) return;
    Unmount();
    (void)::umount2(dir_.c_str(), MNT_DETACH);
    ::rmdir(dir_.c_str());
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] bool Mount() {
    if (mounted_) return true;
    for (int i = 0; i < n_; ++i) {
      if (::mount("tmpfs", Point(i).c_str(), "tmpfs", 0, "size=64k") != 0) {
        std::fprintf(stderr, "mount %s: %s\n", Point(i).c_str(), std::strerror(errno));
        return false;
      }
    }
    mounted_ = true;
    return true;
  }
  void Unmount() {
    if (!mounted_) return;
    for (int i = 0; i < n_; ++i) (void)::umount2(Point(i).c_str(), MNT_DETACH);
    mounted_ = false;
  }
  // One more mount, or one fewer: a mount table that reads differently from the last.
  void Toggle() {
    const std::string p = dir_ + "/toggled";
    if (toggled_) {
      (void)::umount2(p.c_str(), MNT_DETACH);
    } else {
      (void)::mkdir(p.c_str(), 0755);
      (void)::mount("tmpfs", p.c_str(), "tmpfs", 0, "size=64k");
    }
    toggled_ = !toggled_;
  }

 private:
  [[nodiscard]] std::string Point(int i) const { return fmt::format("{}/m{}", dir_, i); }
  const int n_;
  std::string dir_;
  bool ok_ = false;
  bool mounted_ = false;
  bool toggled_ = false;
};

// One routing-netlink dump of a kind on its own connection, replies received and checked, nothing parsed.
template <typename Header>
size_t RawDump(uint16_t type, uint8_t family) {
  auto conn = zavo::netlink::Conn::Open(NETLINK_ROUTE);
  if (!conn) return 0;
  zavo::netlink::Request req(type, NLM_F_REQUEST | NLM_F_DUMP);
  auto* h = static_cast<Header*>(mnl_nlmsg_put_extra_header(req.header(), sizeof(Header)));
  std::memset(h, 0, sizeof(Header));
  *reinterpret_cast<uint8_t*>(h) = family;
  return conn->Exchange(req, "dump", [](const nlmsghdr&) { return zavo::kOk; }) ? 1 : 0;
}

size_t LinkDump() { return RawDump<ifinfomsg>(RTM_GETLINK, AF_UNSPEC); }

// What a collector does besides its Env operations, made directly: the netlink dumps, file-system
// statistics and system calls its gather cannot do without. Returns the number of dumps made.
using ExtraFloor = std::function<size_t()>;

// Whether the collector needs the link list, which the collectors of a gather share: one link dump in
// the gather's floor, one in each such collector's own. netclass takes what the dump carries on both of
// its paths.
bool NeedsLinks(const std::string& name) {
  const auto& settings = zavo::collector::Settings::Default();
  return (name == "netdev" && settings.Bool("collector.netdev.netlink")) ||
         (name == "arp" && settings.Bool("collector.arp.netlink")) || name == "netclass" ||
         name == "network_route" || (name == "qdisc" && settings.Text("collector.qdisc.fixtures").empty());
}

ExtraFloor ExtraFloorOf(const std::string& name, const std::vector<zavo::prom::Metric>& samples) {
  const auto& settings = zavo::collector::Settings::Default();
  if (name == "arp" && settings.Bool("collector.arp.netlink")) {
    return [] { return RawDump<ndmsg>(RTM_GETNEIGH, AF_INET); };
  }
  if (name == "netclass" && settings.Bool("collector.netclass.netlink")) {
    return [] {
      size_t n = 0;
      if (auto conn = zavo::netlink::Conn::Open(NETLINK_GENERIC)) {
        if (auto client = zavo::netlink::EthtoolClient::Open(std::move(*conn)))
          n += client->LinkModes() ? 1 : 0;
      }
      return n;
    };
  }
  if (name == "network_route") return [] { return RawDump<rtmsg>(RTM_GETROUTE, AF_UNSPEC); };
  if (name == "qdisc" && settings.Text("collector.qdisc.fixtures").empty()) {
    return [] { return RawDump<tcmsg>(RTM_GETQDISC, AF_UNSPEC); };
  }
  if (name == "filesystem") {
    // One statfs per mount point the collector reported, below the root file-system prefix.
    std::vector<std::string> paths;
    std::string root = settings.Text("path.rootfs");
    if (root == "/") root.clear();
    for (const auto& m : samples) {
      if (m.desc->name() != "node_filesystem_device_error") continue;
      const auto& labels = m.desc->variable_labels();
      for (size_t i = 0; i < labels.size() && i < m.label_values.size(); ++i) {
        if (labels[i] == "mountpoint") paths.push_back(root + std::string(m.label_values[i]));
      }
    }
    return [paths, statfs = zavo::collector::storage::RealStatfser()] {
      for (const auto& p : paths) (void)statfs->Statfs(p);
      return size_t{0};
    };
  }
  if (name == "textfile") {
    // It reads the operator's directories itself, not through the Env: the same listing, and each file
    // opened, examined through its descriptor and read, as the collector does.
    return [dirs = settings.List("collector.textfile.directory")] {
      auto env = zavo::DefaultEnv();
      for (const auto& dir : dirs) {
        auto names = env->ReadDir(dir);
        if (!names) continue;
        for (const auto& n : *names) {
          if (!n.ends_with(".prom")) continue;
          const zavo::UniqueFd fd(
              ::open((dir + "/" + n).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
          if (!fd.valid()) continue;
          struct stat st{};
          if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            char buf[65536];
            while (::read(fd.get(), buf, sizeof buf) > 0) {
            }
          }
        }
      }
      return size_t{0};
    };
  }
  if (name == "timex") {
    return [] {
      timex t{};
      (void)::adjtimex(&t);
      return size_t{0};
    };
  }
  if (name == "uname") {
    return [] {
      utsname u{};
      (void)::uname(&u);
      return size_t{0};
    };
  }
  return nullptr;
}

// The area a collector belongs to, for the subtotals.
std::string AreaOf(const std::string& name) {
  static const std::set<std::string> storage = {
      "bcache",     "btrfs", "diskstats", "drbd", "fibrechannel", "filesystem", "mdadm",
      "mountstats", "nfs",   "nfsd",      "nvme", "tapestats",    "xfs",        "zfs"};
  static const std::set<std::string> network = {
      "arp",      "bonding",  "conntrack", "ethtool",    "infiniband",    "ipvs",
      "lnstat",   "netclass", "netdev",    "netstat",    "network_route", "qdisc",
      "sockstat", "softnet",  "tcpstat",   "udp_queues", "wifi"};
  static const std::set<std::string> hardware = {
      "dmi",   "drm",     "edac",        "hwmon",   "logind",   "ntp",          "os",   "powersupplyclass",
      "rapl",  "runit",   "supervisord", "systemd", "textfile", "thermal_zone", "time", "timex",
      "uname", "watchdog"};
  if (storage.contains(name)) return "storage";
  if (network.contains(name)) return "network";
  if (hardware.contains(name)) return "hardware";
  return "system";
}

int Usage() {
  std::fprintf(stderr,
               "usage: gather-bench [--collector.NAME[=VALUE] | --no-collector.NAME]... [--interfaces N]\n"
               "                    [--rounds N | --print | --gathers N | --floors N]\n"
               "       gather-bench [SETTINGS] --mounts N [--rounds N | --print | --updates N]\n");
  return 2;
}

// --name=value, --name (true) or --no-name (false) into the collectors' settings table.
bool ApplySetting(std::string_view arg) {
  arg.remove_prefix(2);
  std::string name, value;
  if (auto eq = arg.find('='); eq != std::string_view::npos) {
    name = arg.substr(0, eq);
    value = arg.substr(eq + 1);
  } else if (arg.starts_with("no-")) {
    name = arg.substr(3);
    value = "false";
  } else {
    name = arg;
    value = "true";
  }
  if (auto s = zavo::collector::Settings::Default().Set(name, value); !s) {
    std::fprintf(stderr, "%s\n", s.error().what());
    return false;
  }
  return true;
}

// What the file-system collector costs per mount: its Update with the bench's mounts and without them,
// against the floor of the same two tables (mountinfo read, one statfs per mount point it reported), in
// rounds that alternate the two; per mount is the difference divided by the mounts added.
int MountsBench(zavo::collector::Collector& fs, BenchMounts& mounts, int n, int rounds, int updates_only) {
  struct Side {
    std::set<Op> ops;
    ExtraFloor extra;
    size_t reported = 0;  // mounts the collector reported
  };
  auto real = zavo::DefaultEnv();
  auto record = [&] {
    Side s;
    KeepingChannel ch;
    RecordingEnv::RecordThreadInto(&s.ops);
    (void)fs.Update(ch);
    RecordingEnv::RecordThreadInto(nullptr);
    s.extra = ExtraFloorOf("filesystem", ch.samples);
    for (const auto& m : ch.samples) s.reported += m.desc->name() == "node_filesystem_device_error" ? 1 : 0;
    return s;
  };
  if (!mounts.Mount()) return 1;
  if (updates_only > 0) {
    DiscardingChannel ch;
    for (int i = 0; i < updates_only; ++i) (void)fs.Update(ch);
    return 0;
  }
  const Side with = record();
  mounts.Unmount();
  const Side without = record();
  if (with.reported < without.reported + static_cast<size_t>(n)) {
    std::fprintf(stderr, "the collector reported %zu mounts with the bench's %d and %zu without\n",
                 with.reported, n, without.reported);
    return 1;
  }
  // About 20,000 mounts' worth of Updates per measurement.
  const int per = std::max(10, 20000 / (n + static_cast<int>(without.reported)));
  auto collector_us = [&] {
    DiscardingChannel ch;
    (void)fs.Update(ch);  // the first after a change of the table is not counted
    const double cpu0 = ProcessCPUMillis();
    for (int i = 0; i < per; ++i) (void)fs.Update(ch);
    return (ProcessCPUMillis() - cpu0) * 1e3 / per;
  };
  // Each Update alone on the clock, after a change of the table.
  auto changed_us = [&] {
    DiscardingChannel ch;
    double cpu = 0;
    for (int i = 0; i < per; ++i) {
      mounts.Toggle();
      const double cpu0 = ProcessCPUMillis();
      (void)fs.Update(ch);
      cpu += ProcessCPUMillis() - cpu0;
    }
    return cpu * 1e3 / per;
  };
  auto floor_us = [&](const Side& s) {
    const double cpu0 = ProcessCPUMillis();
    for (int i = 0; i < per; ++i) {
      OpenDirs dirs;
      for (const auto& op : s.ops) (void)Replay(*real, op, dirs);
      (void)s.extra();
    }
    return (ProcessCPUMillis() - cpu0) * 1e3 / per;
  };
  std::vector<double> cw, co, fw, fo, per_c, per_f, ratios;
  std::vector<double> xw, xo, per_x, ratios_x;  // the table changed before every Update
  for (int r = 0; r < rounds; ++r) {
    // Both orders in turn, so neither table always runs first after a change.
    for (int k = 0; k < 2; ++k) {
      if ((r + k) % 2 == 0) {
        if (!mounts.Mount()) return 1;
        cw.push_back(collector_us());
        fw.push_back(floor_us(with));
        xw.push_back(changed_us());
      } else {
        mounts.Unmount();
        co.push_back(collector_us());
        fo.push_back(floor_us(without));
        xo.push_back(changed_us());
      }
    }
    per_c.push_back((cw.back() - co.back()) / n);
    per_f.push_back((fw.back() - fo.back()) / n);
    ratios.push_back(per_c.back() / per_f.back());
    per_x.push_back((xw.back() - xo.back()) / n);
    ratios_x.push_back(per_x.back() / per_f.back());
  }
  auto spread = [](const std::vector<double>& v, const char* fmt_one) {
    std::string out;
    for (double x :
         {*std::min_element(v.begin(), v.end()), Median(v), *std::max_element(v.begin(), v.end())}) {
      if (!out.empty()) out += " / ";
      out += fmt::format(fmt::runtime(fmt_one), x);
    }
    return out;
  };
  std::printf(
      "mounts: %d tmpfs added to the %zu reported without them (private namespace), %d rounds x %d updates\n",
      n, without.reported, rounds, per);
  std::printf("per update, with the mounts (cpu_us min / median / max): collector %s, floor %s\n",
              spread(cw, "{:.1f}").c_str(), spread(fw, "{:.1f}").c_str());
  std::printf("per update, without them:                             collector %s, floor %s\n",
              spread(co, "{:.1f}").c_str(), spread(fo, "{:.1f}").c_str());
  std::printf("per mount (cpu_us min / median / max): collector %s, floor %s\n",
              spread(per_c, "{:.2f}").c_str(), spread(per_f, "{:.2f}").c_str());
  std::printf("per mount, collector / floor (of rounds): %s\n", spread(ratios, "{:.2f}").c_str());
  std::printf("per mount, the table changed before every Update: collector %s, collector / floor %s\n",
              spread(per_x, "{:.2f}").c_str(), spread(ratios_x, "{:.2f}").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool print = false;
  int rounds = 15;
  int gathers = 0, floors = 0;
  int interfaces = 0;
  int mounts = 0, updates = 0;
  // The flags followed by a count, which must be positive.
  const std::pair<std::string_view, int*> counts[] = {{"--interfaces", &interfaces}, {"--floors", &floors},
                                                      {"--gathers", &gathers},       {"--rounds", &rounds},
                                                      {"--mounts", &mounts},         {"--updates", &updates}};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto count =
        std::find_if(std::begin(counts), std::end(counts), [&](const auto& c) { return c.first == arg; });
    if (arg == "--print") {
      print = true;
    } else if (count != std::end(counts) && i + 1 < argc) {
      *count->second = std::atoi(argv[++i]);
      if (*count->second <= 0) return Usage();
    } else if (arg.starts_with("--") && arg.size() > 2) {
      if (!ApplySetting(arg)) return Usage();
    } else {
      return Usage();
    }
  }

  if (updates > 0 && mounts == 0) return Usage();
  // Before any thread starts: the namespace cannot be entered by a process of several threads.
  if (mounts > 0) {
    if (int code = 0; !EnterPrivateMounts(code)) return code;
  }
  std::optional<BenchMounts> bench_mounts;
  if (mounts > 0) {
    bench_mounts.emplace(mounts);
    if (!bench_mounts->ok()) {
      std::fprintf(stderr, "couldn't make the mount points\n");
      return 1;
    }
  }
  std::optional<InterfacesFile> interfaces_file;
  if (interfaces > 0) {
    interfaces_file.emplace(interfaces);
    if (interfaces_file->dir().empty() ||
        !ApplySetting("--collector.textfile.directory=" + interfaces_file->dir())) {
      std::fprintf(stderr, "couldn't make the interfaces' text file\n");
      return 1;
    }
  }
  if (auto s = zavo::collector::Settings::Default().Bind({}); !s) {
    std::fprintf(stderr, "%s\n", s.error().what());
    return 1;
  }
  auto recording = std::make_shared<RecordingEnv>(zavo::DefaultEnv());
  auto logger = zavo::collector::NewTextLogger(stderr, zavo::log::Level::kInfo);
  auto node = zavo::collector::CollectorRegistry::Default().NewNodeCollector(logger, recording);
  if (!node) {
    std::fprintf(stderr, "couldn't create collector: %s\n", node.error().what());
    return 1;
  }
  zavo::prom::Registry registry;
  if (auto s = registry.Register(*node); !s) {
    std::fprintf(stderr, "%s\n", s.error().what());
    return 1;
  }

  if (mounts > 0 && print && !bench_mounts->Mount()) return 1;
  if (mounts > 0 && !print) {
    auto it = (*node)->Collectors.find("filesystem");
    if (it == (*node)->Collectors.end()) {
      std::fprintf(stderr, "--mounts measures the filesystem collector, which is not enabled\n");
      return 1;
    }
    return MountsBench(*it->second, *bench_mounts, mounts, rounds, updates);
  }
  if (print) {
    // The third gather, after two given back, as zavo-metrics' pushes gather.
    for (int g = 0; g < 2; ++g) registry.GiveBack(registry.Gather());
    auto r = registry.Gather();
    if (r.error) std::fprintf(stderr, "couldn't gather metrics: %s\n", r.error->what());
    const std::string text = zavo::prom::FormatText(r.families);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (gathers > 0) {
    for (int g = 0; g < gathers; ++g) registry.GiveBack(registry.Gather());
    return 0;
  }

  // A first gather lets the collectors do what they do once (caches, probes). Then each collector once on
  // this thread, recording its own operations and samples: the floors per collector.
  (void)registry.Gather();
  struct Measured {
    std::string name, area;
    std::set<Op> ops;
    ExtraFloor extra;
    bool links = false;
    double cpu_us = 0, wall_us = 0, floor_us = 0;
  };
  std::vector<Measured> measured;
  for (const auto& [name, c] : (*node)->Collectors) {
    Measured m;
    m.name = name;
    m.area = AreaOf(name);
    KeepingChannel ch;
    RecordingEnv::RecordThreadInto(&m.ops);
    (void)c->Update(ch);
    RecordingEnv::RecordThreadInto(nullptr);
    m.extra = ExtraFloorOf(name, ch.samples);
    m.links = NeedsLinks(name);
    measured.push_back(std::move(m));
  }
  // One gather records what a gather does on all its workers: the floor of the whole gather, where what
  // two collectors read twice counts once.
  recording->Record(true);
  (void)registry.Gather();
  recording->Record(false);
  const std::set<Op> gather_ops = recording->ops();
  auto real = zavo::DefaultEnv();
  size_t bytes = 0, samples = 0, dumps = 0;
  auto is_read = [](const Op& op) {
    return op.kind == Op::kRead || op.kind == Op::kReadRegular || op.kind == Op::kReadIfExists ||
           op.kind == Op::kDirRead;
  };
  auto floor_pass = [&] {
    bytes = 0;
    OpenDirs dirs;
    for (const auto& op : gather_ops) {
      const size_t n = Replay(*real, op, dirs);
      if (is_read(op)) bytes += n;
    }
    dumps = 0;
    for (const auto& m : measured) {
      if (m.extra) dumps += m.extra();
    }
    if (std::any_of(measured.begin(), measured.end(), [](const Measured& m) { return m.links; })) {
      dumps += LinkDump();
    }
  };
  size_t files = 0;
  for (const auto& op : gather_ops) files += is_read(op) ? 1 : 0;
  if (floors > 0) {
    for (int f = 0; f < floors; ++f) floor_pass();
    return 0;
  }

  // The floor on as many threads as the gather spreads its quick collectors over: the same operations,
  // each given to the first collector that made it (a directory's reads to the collector that opened it),
  // one task per collector, costliest first, on a pool made as the gather's is. What this costs beyond
  // the floor on one thread is the price of reading on several threads at once, which no gather escapes.
  const size_t usable = zavo::collector::UsableCpus();
  const size_t spread_threads =
      usable <= zavo::collector::kInlineCpus ? 1 : std::min(zavo::collector::kGatherWidth, usable);
  std::vector<std::vector<const Op*>> spread_ops(measured.size());
  {
    std::map<std::string, size_t> dir_owner;
    auto first_with = [&](const Op& op) {
      for (size_t i = 0; i < measured.size(); ++i) {
        if (measured[i].ops.contains(op)) return i;
      }
      return size_t{0};
    };
    for (const auto& op : gather_ops) {
      if (op.kind == Op::kDirRead) continue;
      const size_t owner = first_with(op);
      if (op.kind == Op::kOpenDir) dir_owner.emplace(op.path, owner);
      spread_ops[owner].push_back(&op);
    }
    for (const auto& op : gather_ops) {
      if (op.kind != Op::kDirRead) continue;
      const auto it = dir_owner.find(op.path);
      spread_ops[it != dir_owner.end() ? it->second : first_with(op)].push_back(&op);
    }
  }
  const size_t links_owner = static_cast<size_t>(
      std::find_if(measured.begin(), measured.end(), [](const Measured& m) { return m.links; }) -
      measured.begin());
  auto spread_part = [&](size_t i) {
    OpenDirs dirs;
    for (const Op* op : spread_ops[i]) (void)Replay(*real, *op, dirs);
    if (measured[i].extra) (void)measured[i].extra();
    if (i == links_owner) (void)LinkDump();
  };
  std::vector<size_t> spread_order(measured.size());
  {
    std::vector<double> part_cpu(measured.size());
    for (size_t i = 0; i < measured.size(); ++i) {
      spread_order[i] = i;
      const double cpu0 = ProcessCPUMillis();
      for (int k = 0; k < 20; ++k) spread_part(i);
      part_cpu[i] = ProcessCPUMillis() - cpu0;
    }
    std::stable_sort(spread_order.begin(), spread_order.end(),
                     [&](size_t a, size_t b) { return part_cpu[a] > part_cpu[b]; });
  }
  std::vector<zavo::exec::Task> spread_tasks;
  for (const size_t i : spread_order) spread_tasks.emplace_back([&spread_part, i] { spread_part(i); });
  zavo::exec::Executor spread_pool(zavo::collector::kGatherWidth, "floor", zavo::exec::FailureHandler{},
                                   zavo::exec::Executor::Start::kOnDemand, zavo::collector::kGatherIdleEnd);
  auto spread_floor_pass = [&] { spread_pool.RunAll(spread_tasks, spread_threads); };

  // The steps of the split. The same collectors (built once per process) under a node collector whose
  // pool is this thread alone.
  auto alone = std::make_shared<zavo::exec::Executor>(1, "gather-alone");
  auto node_alone = zavo::collector::CollectorRegistry::Default().NewNodeCollector(logger, recording, alone);
  zavo::prom::Registry registry_alone;
  if (!node_alone || !registry_alone.Register(*node_alone)) {
    std::fprintf(stderr, "couldn't build the node collector on one thread\n");
    return 1;
  }
  auto in_turn = [&] {
    zavo::collector::GatherFiles gather_files;
    zavo::collector::GatherFiles::Scope scope(&gather_files);
    DiscardingChannel ch;
    for (const auto& [name, c] : (*node)->Collectors) (void)c->Update(ch);
  };
  // The pool's own split: the same collectors, each Update's CPU counted on the thread that ran it, under
  // a node collector on the gather pool (as the real gather) and under one on this thread alone.
  std::atomic<double> pooled_updates_ms{0}, alone_updates_ms{0};
  auto timed = [&](std::atomic<double>* updates_ms) {
    std::map<std::string, std::shared_ptr<zavo::collector::Collector>> out;
    for (const auto& [name, c] : (*node)->Collectors)
      out.emplace(name, std::make_shared<TimedCollector>(c, updates_ms));
    return out;
  };
  auto node_timed = std::make_shared<zavo::collector::NodeCollector>(timed(&pooled_updates_ms), logger);
  auto node_timed_alone =
      std::make_shared<zavo::collector::NodeCollector>(timed(&alone_updates_ms), logger, alone);
  zavo::prom::Registry registry_timed, registry_timed_alone;
  if (!registry_timed.Register(node_timed) || !registry_timed_alone.Register(node_timed_alone)) {
    std::fprintf(stderr, "couldn't build the timed node collectors\n");
    return 1;
  }
  // The pool's node collector learns what each collector costs in its first gathers.
  for (int g = 0; g < 2; ++g) (void)registry_timed.Gather();
  // The registry alone: the samples of one gather sent again, against sending them to nowhere.
  KeepingChannel one_gather;
  (*node)->Collect(one_gather);
  const size_t replayed = one_gather.samples.size();
  auto replay = std::make_shared<ReplayCollector>(std::move(one_gather.samples));
  zavo::prom::Registry registry_replay;
  (void)registry_replay.Register(replay);
  const std::vector<zavo::prom::MetricFamily> families = registry.Gather().families;

  // Gathers, floor passes and the steps of the split alternate in rounds, so all see the same machine
  // load, and the ratio is the median of the rounds' ratios.
  constexpr int kPerRound = 20;
  std::vector<double> gather_cpu, gather_wall, floor_cpu, ratios, wall_ratios, spread_cpu, spread_ratios;
  std::vector<double> turn_cpu, alone_cpu, encode_cpu, replay_cpu, send_cpu;
  std::vector<double> pool_in_updates, pool_hand_over;
  auto cpu_of = [](std::vector<double>& into, const std::function<void()>& step) {
    const double cpu0 = ProcessCPUMillis();
    for (int i = 0; i < kPerRound; ++i) step();
    into.push_back((ProcessCPUMillis() - cpu0) / kPerRound);
  };
  for (int r = 0; r < rounds; ++r) {
    double cpu0 = ProcessCPUMillis();
    for (int g = 0; g < kPerRound; ++g) {
      const auto t0 = std::chrono::steady_clock::now();
      auto result = registry.Gather();
      const double wall = WallMillis(t0);
      gather_wall.push_back(wall);
      samples = 0;
      // The gather's own record of its slowest collector: what its wall time cannot go below.
      double slowest_ms = 0;
      for (const auto& f : result.families) {
        samples += f.samples.size();
        if (f.name != zavo::collector::collectorDurationDesc()->name()) continue;
        for (const auto& s : f.samples) slowest_ms = std::max(slowest_ms, s.value * 1e3);
      }
      if (slowest_ms > 0) wall_ratios.push_back(wall / slowest_ms);
      registry.GiveBack(std::move(result));
    }
    const double gc = (ProcessCPUMillis() - cpu0) / kPerRound;
    cpu0 = ProcessCPUMillis();
    for (int f = 0; f < kPerRound; ++f) floor_pass();
    const double fc = (ProcessCPUMillis() - cpu0) / kPerRound;
    gather_cpu.push_back(gc);
    floor_cpu.push_back(fc);
    ratios.push_back(gc / fc);
    if (spread_threads > 1) {
      cpu_of(spread_cpu, spread_floor_pass);
      spread_ratios.push_back(gc / spread_cpu.back());
    }
    cpu_of(turn_cpu, in_turn);
    cpu_of(alone_cpu, [&] { registry_alone.GiveBack(registry_alone.Gather()); });
    {
      // The timed gathers on the pool and alone, back to back: what the pool adds inside the Updates and
      // outside them.
      std::vector<double> cpu;
      const double pooled0 = pooled_updates_ms.load(), alone0 = alone_updates_ms.load();
      cpu_of(cpu, [&] { registry_timed.GiveBack(registry_timed.Gather()); });
      cpu_of(cpu, [&] { registry_timed_alone.GiveBack(registry_timed_alone.Gather()); });
      pool_in_updates.push_back((pooled_updates_ms.load() - pooled0 - (alone_updates_ms.load() - alone0)) /
                                kPerRound);
      pool_hand_over.push_back(cpu[0] - cpu[1] - pool_in_updates.back());
    }
    cpu_of(encode_cpu, [&] { (void)zavo::prom::FormatText(families); });
    cpu_of(replay_cpu, [&] { registry_replay.GiveBack(registry_replay.Gather()); });
    cpu_of(send_cpu, [&] {
      DiscardingChannel ch;
      replay->Collect(ch);
    });
  }

  // The allocations of a gather, on every thread it uses.
  allocations.store(0);
  counting_allocations.store(true);
  for (int g = 0; g < kPerRound; ++g) registry.GiveBack(registry.Gather());
  counting_allocations.store(false);
  const double allocations_per_gather = static_cast<double>(allocations.load()) / kPerRound;

  // Each collector alone on this thread, many times, against its floor made as many times. Process CPU
  // counts the work a collector hands to workers of its own (file-system statistics); nothing else runs.
  constexpr int kUpdates = 200;
  for (auto& m : measured) {
    auto& c = (*node)->Collectors.at(m.name);
    DiscardingChannel ch;
    double cpu0 = ProcessCPUMillis();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kUpdates; ++i) (void)c->Update(ch);
    m.cpu_us = (ProcessCPUMillis() - cpu0) * 1e3 / kUpdates;
    m.wall_us = WallMillis(t0) * 1e3 / kUpdates;
    cpu0 = ProcessCPUMillis();
    for (int i = 0; i < kUpdates; ++i) {
      OpenDirs dirs;
      for (const auto& op : m.ops) (void)Replay(*real, op, dirs);
      if (m.extra) (void)m.extra();
      if (m.links) (void)LinkDump();
    }
    m.floor_us = (ProcessCPUMillis() - cpu0) * 1e3 / kUpdates;
  }
  double slowest_wall_us = 0;
  for (const auto& m : measured) slowest_wall_us = std::max(slowest_wall_us, m.wall_us);

  std::printf("collectors: %zu, samples per gather: %zu, rounds: %d x %d gathers\n",
              (*node)->Collectors.size(), samples, rounds, kPerRound);
  std::printf(
      "floor: %zu files, %zu bytes, %zu other operations, %zu netlink dumps, cpu_ms %.3f (median of "
      "rounds)\n",
      files, bytes, gather_ops.size() - files, dumps, Median(floor_cpu));
  std::printf("gather: cpu_ms %.3f, wall_ms %.3f (medians), peak_rss_kib %ld\n", Median(gather_cpu),
              Median(gather_wall), PeakRSSKiB());
  std::printf("ratio: gather cpu / floor cpu = %.2f (median of rounds; min %.2f, max %.2f)\n", Median(ratios),
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  if (!spread_ratios.empty()) {
    std::printf(
        "floor on %zu threads: cpu_ms %.3f (median of rounds), %.2f times the floor on one; "
        "gather cpu / it = %.2f (median of rounds; min %.2f, max %.2f)\n",
        spread_threads, Median(spread_cpu), Median(spread_cpu) / Median(floor_cpu), Median(spread_ratios),
        *std::min_element(spread_ratios.begin(), spread_ratios.end()),
        *std::max_element(spread_ratios.begin(), spread_ratios.end()));
  }
  std::printf(
      "wall: gather / its slowest collector = %.2f (median of gathers; min %.2f, max %.2f); median gather / "
      "slowest collector alone (warm) = %.2f\n",
      Median(wall_ratios),
      wall_ratios.empty() ? 0 : *std::min_element(wall_ratios.begin(), wall_ratios.end()),
      wall_ratios.empty() ? 0 : *std::max_element(wall_ratios.begin(), wall_ratios.end()),
      Median(gather_wall) * 1e3 / slowest_wall_us);
  std::printf("allocations: %.0f operator new calls per gather (%.1f per sample)\n", allocations_per_gather,
              allocations_per_gather / static_cast<double>(samples));
  const double turn = Median(turn_cpu), one = Median(alone_cpu), pooled = Median(gather_cpu);
  std::printf(
      "split (cpu_ms, medians): collectors in turn %.3f, + node and registry %.3f, + pool %.3f, "
      "encoding %.3f\n",
      turn, one - turn, pooled - one, Median(encode_cpu));
  std::printf(
      "pool (cpu_ms, medians of rounds): + %.3f in the collectors' Updates on the pool's threads against "
      "on the gathering thread alone, + %.3f in handing them over and waiting\n",
      Median(pool_in_updates), Median(pool_hand_over));
  std::printf("registry: %.3f us per sample (%zu samples gathered again, medians)\n",
              (Median(replay_cpu) - Median(send_cpu)) * 1e3 / static_cast<double>(replayed), replayed);
  std::printf(
      "per collector, warm best case: each collector %d times in a row on this thread, samples thrown "
      "away (not a breakdown of a gather)\n",
      kUpdates);

  auto ratio = [](double cpu, double floor) {
    return floor > 0 ? fmt::format("{:.2f}", cpu / floor) : std::string("-");
  };
  std::printf("%-17s %-9s %10s %10s %10s %7s\n", "collector", "area", "cpu_us", "wall_us", "floor_us",
              "ratio");
  std::map<std::string, std::pair<double, double>> areas;
  double sum_cpu = 0, sum_floor = 0;
  for (const auto& m : measured) {
    std::printf("%-17s %-9s %10.1f %10.1f %10.1f %7s\n", m.name.c_str(), m.area.c_str(), m.cpu_us, m.wall_us,
                m.floor_us, ratio(m.cpu_us, m.floor_us).c_str());
    areas[m.area].first += m.cpu_us;
    areas[m.area].second += m.floor_us;
    sum_cpu += m.cpu_us;
    sum_floor += m.floor_us;
  }
  for (const auto& [area, v] : areas) {
    std::printf("%-17s %-9s %10.1f %10s %10.1f %7s\n", ("all " + area).c_str(), area.c_str(), v.first, "",
                v.second, ratio(v.first, v.second).c_str());
  }
  std::printf("%-17s %-9s %10.1f %10s %10.1f %7s\n", "sum (warm)", "", sum_cpu, "", sum_floor,
              ratio(sum_cpu, sum_floor).c_str());
  return 0;
}
