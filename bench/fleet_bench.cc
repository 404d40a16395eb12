// fleet-bench: a fleet of devices on one cloud hub, and how it comes back after the hub went.
//
// N devices, each the real zavo-connector in a mount namespace of its own (a private /etc with its own
// identity: its own disk serial, so its own device serial) with a local mosquitto of its own, and a
// stand-in for the restart policy of the connector's unit: when the connector ends it is started again
// after the unit's RestartSec and its pre-start steps that run as the connector's user (the suite's
// helpers among them from the source tree; the step run as root, the DMI tables' copy, is left out).
// All of them hold a link to one TLS mosquitto hub on loopback, pinned to one processor. The hub keeps
// a retained terminal token for every device (persisted over its restarts), so a connector that links
// gets its token at once.
//
// Once every device is linked and has been quiet for a while, it measures the idle fleet: the hub-link
// traffic per device-hour (from the kernel's counters of the hub's sockets: segments both ways, the TCP
// payload and the IP bytes with 52 bytes of IPv4 and TCP header per segment) and the hub's CPU. Then
// the faults, one after the other (by default hold, stop, restart), each once the fleet has settled
// again:
//   stop S     the hub is stopped (SIGTERM) for S seconds and started again on the same port;
//   restart    the hub is stopped and started again at once (about 1 s down);
//   hold H     the hub is frozen (SIGSTOP) for H seconds: new connections wait in its listen queue and
//              the pings of linked devices go unanswered; then it goes on (SIGCONT).
// For each it prints, from the moment the hub is back: how many devices lost their link, the time until
// each is linked again (median and maximum), the peak connects per second at the hub (CONNECTs it
// accepted, in any 1 s window), the failed connect attempts the connectors reported, the restarts, and
// the hub's CPU until the fleet settled.
//
// Needs root (mount namespaces), like the end-to-end tests. Memory: about 2.8 MB per device.
//
//   fleet-bench N [--stop S (30)] [--hold H (30)] [--idle W (180)] [--faults hold,stop,restart]
//                 [--hub-cpu C (the last one this process may use)] [--unit FILE (the source's unit)]
//                 [--connector PATH] [--settle SECONDS (12)] [--spread SECONDS (60)]
//
// The first starts are spread evenly over --spread seconds (the cloud link's keep-alive), so that the
// devices' pings fall at random moments, as in a fleet that came up over time.
//
// The fleet runs on the processors this process may use but the hub's (pin it with taskset).
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/process_probe.h"
#include "connector/tools/zavo-cloud-sim/records.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/paths.h"
#include "testing/temp_tree.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using zavo::bench::Clock;
using zavo::bench::CpuSeconds;
using zavo::bench::Die;
using zavo::bench::Median;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Starts `script` with /bin/sh, its output appended to `log` (nothing when empty); the process ID.
pid_t SpawnShell(const std::string& script, const std::string& log, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = log.empty() ? "/dev/null" : log;
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> args = {"sh", "-c", script};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs = env;
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die(fmt::format("posix_spawn: {}", std::strerror(rc)));
  return pid;
}

// The restart policy of the connector's unit: RestartSec and the pre-start steps that run as its user.
struct RestartPolicy {
  double restart_sec = 0.1;            // systemd's default
  std::vector<std::string> pre_start;  // command lines

  static RestartPolicy FromUnit(const std::string& path) {
    auto text = zavo::ReadFile(path);
    if (!text) Die("cannot read the unit " + path);
    RestartPolicy p;
    for (const auto& raw : zavo::Split(*text, '\n')) {
      const std::string line(zavo::TrimSpace(raw));
      if (line.starts_with("RestartSec=")) {
        const std::string v = line.substr(11);
        const double n = std::strtod(v.c_str(), nullptr);
        p.restart_sec = v.ends_with("ms") ? n / 1000 : v.ends_with("min") ? n * 60 : n;
      } else if (line.starts_with("ExecStartPre=")) {
        const std::string cmd = line.substr(13);
        if (cmd.starts_with("+") || cmd.starts_with("!")) continue;  // as root: not the bench's
        // The suite's own helpers run from the source tree.
        std::string step = cmd;
        const std::string helpers = "@ZAVO_PREFIX@/lib/zavo/";
        if (step.starts_with(helpers))
          step = zavo::testing::SourcePath("device/" + step.substr(helpers.size()));
        p.pre_start.push_back(step);
      }
    }
    return p;
  }
  [[nodiscard]] std::string Describe() const {
    std::string s = fmt::format("RestartSec {:g} s", restart_sec);
    for (const auto& step : pre_start) s += ", then `" + step + "`";
    return s;
  }
};

// The hub: a TLS mosquitto on a fixed loopback port, pinned to one processor, logging every connect.
class Hub {
 public:
  Hub(int cpu) : cpu_(cpu) {
    auto certs = zavo::testing::GetTestCertificates();
    if (!certs) Die(certs.error().message());
    ca_file_ = certs->ca_file;
    port_ = zavo::testing::FreeLoopbackPort();
    const std::string conf = fmt::format(
        "user root\nlistener {} 127.0.0.1\ncafile {}\ncertfile {}\nkeyfile {}\nrequire_certificate false\n"
        "allow_anonymous true\npersistence true\npersistence_location {}/\nautosave_interval 3600\n"
        "log_dest file {}\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
        "connection_messages true\nmax_keepalive 65535\n",
        port_, certs->ca_file, certs->server_cert, certs->server_key, dir_.root(), log_path());
    if (!dir_.WriteFile("hub.conf", conf)) Die("cannot write the hub's configuration");
  }
  ~Hub() {
    if (pid_ > 0) Stop();
  }
  void Start() {
    const size_t from = zavo::ReadFile(log_path()).value_or("").size();
    pid_ = SpawnShell(fmt::format("exec /usr/sbin/mosquitto -c {}", dir_.Path("hub.conf")), dir_.Path("out"),
                      {"PATH=/usr/bin:/bin"});
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu_, &set);
    (void)::sched_setaffinity(pid_, sizeof set, &set);
    for (int i = 0; i < 1000; ++i) {
      const std::string log = zavo::ReadFile(log_path()).value_or("");
      if (log.find(" running", from) != std::string::npos && zavo::testing::WaitForPort(port_, 100ms)) return;
      std::this_thread::sleep_for(10ms);
    }
    Die("the hub did not start: " + zavo::ReadFile(dir_.Path("out")).value_or(""));
  }
  void Stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  [[nodiscard]] double Cpu() const { return pid_ > 0 ? CpuSeconds(pid_) : 0; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& ca_file() const { return ca_file_; }
  [[nodiscard]] std::string log_path() const { return dir_.Path("hub.log"); }

 private:
  int cpu_;
  zavo::testing::TempTree dir_;
  std::string ca_file_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// Follows the hub's log as it grows and stamps each line as it is read: every CONNECT the hub
// accepted, by client ID.
class HubLog {
 public:
  explicit HubLog(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
  ~HubLog() {
    done_ = true;
    thread_.join();
  }
  [[nodiscard]] std::vector<Clock::time_point> ConnectsSince(Clock::time_point from) const {
    std::lock_guard lock(mu_);
    std::vector<Clock::time_point> out;
    for (auto t : connects_)
      if (t >= from) out.push_back(t);
    return out;
  }
  [[nodiscard]] std::optional<Clock::time_point> LastConnect(const std::string& client) const {
    std::lock_guard lock(mu_);
    auto it = last_.find(client);
    if (it == last_.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] Clock::time_point LastEvent() const {
    std::lock_guard lock(mu_);
    return connects_.empty() ? Clock::time_point{} : connects_.back();
  }

 private:
  void Run() {
    size_t offset = 0;
    std::string partial;
    while (!done_) {
      std::this_thread::sleep_for(20ms);
      auto text = zavo::ReadFile(path_);
      if (!text || text->size() <= offset) continue;
      partial += text->substr(offset);
      offset = text->size();
      const auto now = Clock::now();
      size_t start = 0;
      for (size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', start)) {
        Line(std::string_view(partial).substr(start, nl - start), now);
        start = nl + 1;
      }
      partial.erase(0, start);
    }
  }
  void Line(std::string_view line, Clock::time_point now) {
    const size_t at = line.find("New client connected from ");
    if (at == std::string_view::npos) return;
    const size_t as = line.find(" as ", at);
    if (as == std::string_view::npos) return;
    const size_t end = line.find(' ', as + 4);
    const std::string client(line.substr(as + 4, end - as - 4));
    std::lock_guard lock(mu_);
    connects_.push_back(now);
    last_[client] = now;
  }

  std::string path_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::vector<Clock::time_point> connects_;
  std::map<std::string, Clock::time_point> last_;
  std::thread thread_;
};

struct Device {
  int index = 0;
  std::unique_ptr<zavo::testing::TempTree> tree;
  std::unique_ptr<zavo::testing::MosquittoBroker> local;
  std::string serial;
  pid_t pid = 0;
  Clock::time_point spawned;
  int restarts = 0;
};

// The devices and the stand-in for their unit's restart policy.
class Fleet {
 public:
  Fleet(int n, const Hub& hub, RestartPolicy policy, std::string connector)
      : hub_(hub), policy_(std::move(policy)), connector_(std::move(connector)) {
    for (int i = 0; i < n; ++i) {
      auto d = std::make_unique<Device>();
      d->index = i;
      d->tree = std::make_unique<zavo::testing::TempTree>();
      auto& t = *d->tree;
      if (!t.WriteFile("etc/.moinfo", "[servicekey]\nkey=bench\n") || !t.MakeDir("etc/zavo-connector") ||
          !t.WriteFile("bin/lsblk", fmt::format("#!/bin/sh\necho FLEET-DISK-{}\n", i), 0755) ||
          !t.WriteFile("bin/dmidecode", "#!/bin/sh\nexit 1\n", 0755) ||
          !t.WriteFile("settings.json",
                       fmt::format(R"({{"TLS":true,"CaCert":"{}","LogUploadUrl":"u","PrometheusAddress":"p",)"
                                   R"("logFile":"","logLevel":"ERROR"}})",
                                   hub.ca_file()))) {
        Die("cannot write a device tree");
      }
      auto local = zavo::testing::MosquittoBroker::Start();
      if (!local) Die(local.error().message());
      d->local = std::move(*local);
      devices_.push_back(std::move(d));
    }
  }
  ~Fleet() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& d : devices_) {
      if (d->pid <= 0) continue;
      ::kill(d->pid, SIGTERM);
    }
    for (auto& d : devices_) {
      if (d->pid <= 0) continue;
      int status = 0;
      ::waitpid(d->pid, &status, 0);
    }
  }

  // Starts the connectors spread evenly over `spread` seconds (no restart delay), so that their pings
  // fall at random moments as in a fleet that came up over time, and the watch that restarts them.
  void Start(double spread) {
    for (size_t i = 0; i < devices_.size(); ++i)
      Spawn(*devices_[i], false, spread * static_cast<double>(i) / static_cast<double>(devices_.size()));
    thread_ = std::thread([this] { Watch(); });
  }

  [[nodiscard]] size_t size() const { return devices_.size(); }
  std::mutex& mu() const { return mu_; }
  [[nodiscard]] const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }
  [[nodiscard]] Clock::time_point LastExit() const { return last_exit_.load(); }
  [[nodiscard]] int Restarts() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& d : devices_) n += d->restarts;
    return n;
  }
  // Restarts of each device.
  [[nodiscard]] std::vector<int> RestartsByDevice() const {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    for (const auto& d : devices_) out.push_back(d->restarts);
    return out;
  }
  // The median Private_Dirty of the connectors and of their local brokers, in kB.
  [[nodiscard]] std::pair<double, double> MedianDirtyKb() const {
    std::lock_guard lock(mu_);
    std::vector<double> connectors, brokers;
    for (const auto& d : devices_) {
      connectors.push_back(static_cast<double>(zavo::bench::ReadMemory(d->pid).dirty_kb));
      brokers.push_back(static_cast<double>(zavo::bench::ReadMemory(d->local->pid()).dirty_kb));
    }
    return {Median(connectors), Median(brokers)};
  }
  // The failed cloud connects the connectors reported so far, all devices.
  [[nodiscard]] long FailedConnects() const {
    long n = 0;
    for (const auto& d : devices_) {
      const std::string log = zavo::ReadFile(d->tree->Path("log")).value_or("");
      for (size_t at = log.find("Cannot connect to Hub"); at != std::string::npos;
           at = log.find("Cannot connect to Hub", at + 1))
        ++n;
    }
    return n;
  }

 private:
  void Spawn(Device& d, bool policy, double delay = 0) {
    std::string script;
    if (delay > 0) script = fmt::format("sleep {:.3f}; ", delay);
    if (policy) {
      script = fmt::format("sleep {:g}; ", policy_.restart_sec);
      // Each step a process of its own, as systemd runs it; a failed one fails the start.
      for (const auto& step : policy_.pre_start) script += "(" + step + ") || exit 1; ";
    }
    const auto& t = *d.tree;
    script += fmt::format(
        "cd {} && exec {} {} {} -configFile {} -localAddress {} -address mqtts://localhost:{} "
        "-messageMapperConfig {}",
        zavo::testing::SourcePath("connector/resources/examples"),
        zavo::testing::SourcePath("connector/tools/with-private-etc"), t.root(), connector_,
        t.Path("settings.json"), d.local->address(), hub_.port(),
        zavo::testing::SourcePath("connector/resources/examples/zavo-message-mapper.json"));
    d.pid = SpawnShell(script, t.Path("log"),
                       {"PATH=" + t.Path("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin",
                        "ZAVO_CIPHER_PASSPHRASE_FILE=" + t.Path("none")});
    d.spawned = Clock::now();
  }
  void Watch() {
    while (!done_) {
      std::this_thread::sleep_for(20ms);
      std::lock_guard lock(mu_);
      for (auto& d : devices_) {
        int status = 0;
        if (d->pid <= 0 || ::waitpid(d->pid, &status, WNOHANG) != d->pid) continue;
        last_exit_ = Clock::now();
        ++d->restarts;
        Spawn(*d, true);
      }
    }
  }

  const Hub& hub_;
  RestartPolicy policy_;
  std::string connector_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::atomic<bool> done_{false};
  std::atomic<Clock::time_point> last_exit_{Clock::time_point{}};
  std::thread thread_;
};

// The kernel's counters of the hub's established sockets, summed: segments and TCP payload both ways.
struct LinkCounters {
  long segments = 0;
  long payload = 0;
  size_t sockets = 0;
};
LinkCounters ReadLinkCounters(int port) {
  const std::string cmd = fmt::format("ss -tinH state established '( sport = :{} )'", port);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) Die("cannot run ss");
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  LinkCounters c;
  const auto field = [](const std::string& line, std::string_view key) -> long {
    const size_t at = line.find(std::string(" ") + std::string(key) + ":");
    if (at == std::string::npos) return 0;
    return std::strtol(line.c_str() + at + key.size() + 2, nullptr, 10);
  };
  for (const auto& raw : zavo::Split(out, '\n')) {
    const std::string line(raw);
    if (line.find("segs_out:") == std::string::npos) continue;
    ++c.sockets;
    c.segments += field(line, "segs_out") + field(line, "segs_in");
    c.payload += field(line, "bytes_sent") + field(line, "bytes_received");
  }
  return c;
}

struct Options {
  int n = 0;
  int stop_s = 30;
  int hold_s = 30;
  int idle_s = 180;
  double settle_s = 12;
  double spread_s = 60;
  // The hold first, while the pings still fall at random moments: after a restart of the whole fleet
  // they fall as the restarts did.
  std::vector<std::string> faults = {"hold", "stop", "restart"};
  int hub_cpu = -1;
  std::string unit;
  std::string connector;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  if (argc < 2)
    Die("usage: fleet-bench N [--stop S] [--hold H] [--idle W] [--faults a,b] [--hub-cpu C] "
        "[--unit FILE] [--connector PATH] [--settle S] [--spread S]");
  o.n = std::atoi(argv[1]);
  if (o.n <= 0) Die("N must be positive");
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--stop")
      o.stop_s = std::atoi(v.c_str());
    else if (k == "--hold")
      o.hold_s = std::atoi(v.c_str());
    else if (k == "--idle")
      o.idle_s = std::atoi(v.c_str());
    else if (k == "--settle")
      o.settle_s = std::strtod(v.c_str(), nullptr);
    else if (k == "--spread")
      o.spread_s = std::strtod(v.c_str(), nullptr);
    else if (k == "--hub-cpu")
      o.hub_cpu = std::atoi(v.c_str());
    else if (k == "--unit")
      o.unit = v;
    else if (k == "--connector")
      o.connector = v;
    else if (k == "--faults") {
      o.faults.clear();
      for (const auto& f : zavo::Split(v, ',')) o.faults.emplace_back(f);
    } else
      Die("unknown option " + k);
  }
  if (o.unit.empty()) o.unit = zavo::testing::SourcePath("device/systemd/zavo-connector.service.in");
  if (o.connector.empty()) o.connector = zavo::testing::BinPath("zavo-connector");
  return o;
}

// Waits until every device is linked (a CONNECT at the hub since its connector was last started) and
// nothing has happened for the settle time, at least the settle time after `from` (so that connectors
// have seen a loss); false at the time-out.
bool WaitSettled(const Fleet& fleet, const HubLog& log, double settle_s, std::chrono::seconds timeout,
                 Clock::time_point from = Clock::now()) {
  const auto settle = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settle_s));
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    bool all = true;
    {
      std::lock_guard lock(fleet.mu());
      for (const auto& d : fleet.devices()) {
        auto last = d->serial.empty() ? std::nullopt : log.LastConnect(d->serial);
        if (!last || *last < d->spawned) {
          all = false;
          break;
        }
      }
    }
    const auto now = Clock::now();
    if (all && now - from >= settle && now - log.LastEvent() >= settle && now - fleet.LastExit() >= settle)
      return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  if (::geteuid() != 0) Die("needs root (a mount namespace per device)");
  cpu_set_t own;
  CPU_ZERO(&own);
  if (::sched_getaffinity(0, sizeof own, &own) != 0) Die("sched_getaffinity");
  int hub_cpu = o.hub_cpu;
  if (hub_cpu < 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &own)) hub_cpu = c;
  if (CPU_COUNT(&own) > 1 && CPU_ISSET(hub_cpu, &own)) {
    CPU_CLR(hub_cpu, &own);  // the fleet and this process leave the hub's processor to it
    (void)::sched_setaffinity(0, sizeof own, &own);
  }
  const RestartPolicy policy = RestartPolicy::FromUnit(o.unit);
  fmt::print("fleet-bench: {} devices; hub on processor {}, the fleet on {} others; restart policy: {}\n",
             o.n, hub_cpu, CPU_COUNT(&own), policy.Describe());
  std::fflush(stdout);

  Hub hub(hub_cpu);
  hub.Start();
  HubLog log(hub.log_path());
  Fleet fleet(o.n, hub, policy, o.connector);
  const auto start = Clock::now();
  fleet.Start(o.spread_s);

  // Every device's serial, and its retained token at the hub.
  auto cloud = zavo::testing::MqttTestClient::Connect(
      fmt::format("ssl://127.0.0.1:{}", hub.port()), "fleet-bench",
      [ca = hub.ca_file()](zavo::mqtt::Options& mo) { mo.tls = zavo::mqtt::TlsOptions{ca}; });
  if (!cloud) Die(cloud.error().message());
  auto token = zavo::connector::cloudsim::EncodeTerminalToken("bench-token", "bench");
  if (!token) Die(token.error().message());
  std::set<std::string> serials;
  for (const auto& d : fleet.devices()) {
    std::string serial;
    for (int i = 0; i < 1200 && serial.empty(); ++i) {
      const std::string text = d->tree->Read("etc/zavo-connector/DevSn");
      const auto at = text.find("\"DevSn\": \"");
      if (at != std::string::npos && text.size() >= at + 10 + 32) serial = text.substr(at + 10, 32);
      if (serial.empty()) std::this_thread::sleep_for(50ms);
    }
    if (serial.empty()) Die("no device serial:\n" + d->tree->Read("log"));
    if (!cloud.value()->Publish("terminal/" + serial, *token, 1, true)) Die("cannot publish a token");
    serials.insert(serial);
    std::lock_guard lock(fleet.mu());
    d->serial = serial;
  }
  if (serials.size() != fleet.size()) Die("two devices have the same serial");
  cloud->reset();
  if (!WaitSettled(fleet, log, o.settle_s, 600s)) Die("the fleet did not link at start");
  fmt::print("all {} linked and settled after {:.1f} s ({} restarts on the way)\n", o.n,
             Seconds(Clock::now() - start), fleet.Restarts());
  std::fflush(stdout);

  // The idle fleet.
  if (o.idle_s > 0) {
    const LinkCounters a = ReadLinkCounters(hub.port());
    const double cpu_a = hub.Cpu();
    const int restarts_a = fleet.Restarts();
    std::this_thread::sleep_for(std::chrono::seconds(o.idle_s));
    const LinkCounters b = ReadLinkCounters(hub.port());
    const double cpu_b = hub.Cpu();
    const double per_device_hour = 3600.0 / o.idle_s / o.n;
    const double segs = (b.segments - a.segments) * per_device_hour;
    const double payload = (b.payload - a.payload) * per_device_hour;
    fmt::print(
        "idle {} s: hub CPU {:.3f}% of a core; per device-hour {:.0f} packets, {:.1f} kB of TCP payload, "
        "{:.1f} kB with IP and TCP headers ({} / {} hub sockets, {} restarts meanwhile)\n",
        o.idle_s, 100 * (cpu_b - cpu_a) / o.idle_s, segs, payload / 1000, (payload + 52 * segs) / 1000,
        a.sockets, b.sockets, fleet.Restarts() - restarts_a);
    std::fflush(stdout);
  }
  const auto [connector_kb, broker_kb] = fleet.MedianDirtyKb();
  fmt::print("Private_Dirty per device (median): connector {:.2f} MB, local broker {:.2f} MB\n",
             connector_kb / 1024, broker_kb / 1024);
  std::fflush(stdout);

  for (const auto& fault : o.faults) {
    const std::vector<int> restarts_before = fleet.RestartsByDevice();
    const long failed_before = fleet.FailedConnects();
    const auto fault_start = Clock::now();
    std::string what;
    double cpu_before = 0;
    if (fault == "stop" || fault == "restart") {
      const int down = fault == "stop" ? o.stop_s : 0;
      what = fault == "stop" ? fmt::format("hub stopped {} s", down) : "hub restarted";
      hub.Stop();
      std::this_thread::sleep_for(std::chrono::seconds(down));
      hub.Start();
    } else if (fault == "hold") {
      what = fmt::format("hub held {} s", o.hold_s);
      cpu_before = hub.Cpu();
      hub.Signal(SIGSTOP);
      std::this_thread::sleep_for(std::chrono::seconds(o.hold_s));
      hub.Signal(SIGCONT);
    } else {
      Die("unknown fault " + fault);
    }
    const auto back = Clock::now();
    const bool settled = WaitSettled(fleet, log, o.settle_s, 600s);
    const double hub_cpu_s = hub.Cpu() - cpu_before;
    const double until_settled = Seconds(Clock::now() - back);
    const std::vector<int> restarts_after = fleet.RestartsByDevice();
    std::vector<double> relinked;
    {
      std::lock_guard lock(fleet.mu());
      for (size_t i = 0; i < fleet.size(); ++i) {
        if (restarts_after[i] == restarts_before[i]) continue;  // kept its link
        auto t = log.LastConnect(fleet.devices()[i]->serial);
        const double s = t ? std::max(0.0, Seconds(*t - back)) : -1;
        relinked.push_back(s);
      }
    }
    auto connects = log.ConnectsSince(fault_start);
    size_t peak = 0;
    for (size_t i = 0, j = 0; j < connects.size(); ++j) {
      while (connects[j] - connects[i] >= 1s) ++i;
      peak = std::max(peak, j - i + 1);
    }
    int restarts = 0;
    for (size_t i = 0; i < fleet.size(); ++i) restarts += restarts_after[i] - restarts_before[i];
    fmt::print(
        "{}: {} of {} lost their link; linked again after the hub was back: median {:.1f} s, max {:.1f} s{}; "
        "peak {} connects/s at the hub ({} in all); {} failed connects; {} restarts; hub CPU {:.2f} s in the "
        "{:.0f} s "
        "until settled ({:.1f}% of a core)\n",
        what, relinked.size(), fleet.size(), Median(relinked),
        relinked.empty() ? 0.0 : *std::max_element(relinked.begin(), relinked.end()),
        settled ? "" : " (NOT ALL LINKED WITHIN 600 s)", peak, connects.size(),
        fleet.FailedConnects() - failed_before, restarts, hub_cpu_s, until_settled,
        100 * hub_cpu_s / until_settled);
    std::fflush(stdout);
  }
  return 0;
}
