// The configuration agent's benchmark.
//
// 1. One poll that applies 100 env and 100 file tasks: the config feature on a loopback broker drains a
//    played device-integration server at its connect (temporary root). Wall and CPU time per task, next
//    to the same requests without applying (HTTP alone) and to the same file writes and store inserts
//    done directly (the floor of 1b, less the artifacts' copies, which the HTTP-alone run downloads). The
//    played server runs in this process, so its CPU is in the whole agent's figure and in the HTTP-alone
//    figure alike: the agent's own work per task is the one minus the other, set against the direct
//    writes. A difference of two runs, so it moves with the machine's load more than 1b.
// 1b. A task's own cost without HTTP: the connected feature processes env and file edit tasks handed to
//    it with module servers that answer from memory (an artifact is written as a download writes it),
//    logging as the program does by default (DEBUG, to its log file; another level can be given).
//    Against it the floor: the same files written, fsynced and renamed and the same rows inserted, with
//    plain system calls and the sqlite3 API (statement prepared once), no code of the agent's. Each task
//    is done by the one and then the other (the order alternating), timed by the thread's CPU clock, so a
//    drift of the machine's speed (file creation and fsync cost most, and vary with what else runs)
//    touches both alike. The median ratio of the rounds and its spread, for all tasks and for each kind.
// 2. Idle memory of the zavo-config program with its edge configuration (private /etc and /var/lib), also
//    with the pages it shares only with this process (which links the same libraries) counted as its own.
// 3. The same program after a flood of triggers: its memory 30 s after, its requests to the server.
// 4. The same program through hostile envelopes (values that are lists of 500,000 numbers, json_str texts
//    nested 100,000 deep, for the feature and for others): its memory at most while they came and 30 s
//    after; -agent names another build of zavo-config to measure (an A/B run alternates the two).
//
//   build/rel/bin/config-bench            (1 to 3)
//   build/rel/bin/config-bench poll       (1 alone)
//   build/rel/bin/config-bench tasks      (1b alone) [rounds] [tasks of each kind per round] [log level]
//   build/rel/bin/config-bench hostile    (4 alone) [runs] [-agent path]
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "bench/process_probe.h"
#include "configagent/internal/zavo/feature.h"
#include "platform/base/notification.h"
#include "platform/log/line_logger.h"
#include "platform/log/rotating_file.h"
#include "testing/ddi_server.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/paths.h"
#include "testing/process.h"
#include "testing/temp_tree.h"
#include "testing/wait_logger.h"

using namespace std::chrono_literals;
using namespace zavo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTasks = 100;  // of each kind

// User and system CPU seconds of this process.
std::pair<double, double> CpuNow() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6,
          double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6};
}

struct Cost {
  double wall_us = 0;
  double cpu_us = 0;
  double user_us = 0;  // of cpu_us
};

template <class F>
Cost Measure(F f, int per) {
  const auto t0 = Clock::now();
  const auto [u0, s0] = CpuNow();
  f();
  const auto [u1, s1] = CpuNow();
  Cost c;
  c.wall_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / per;
  c.cpu_us = (u1 - u0 + s1 - s0) * 1e6 / per;
  c.user_us = (u1 - u0) * 1e6 / per;
  return c;
}

// ---- The floor of a task, and module servers that answer from memory ----

// data written to path through path.tmp: write, fsync, close, rename.
bool WriteDurably(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && !data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    ok = n > 0;
    if (ok) data.remove_prefix(static_cast<size_t>(n));
  }
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

bool ReadWhole(const std::string& path, std::string& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

// One edit task of the benchmark: what the server hands over and the row it leaves in the store.
struct BenchTask {
  std::string module;  // "env" or "file"
  ddi::TaskInfo task;
  std::string key, value, path, options;  // the row
  std::string artifact;                   // a file task's content
};

std::vector<BenchTask> MakeTasks(int round, int per_kind) {
  std::vector<BenchTask> out;
  for (int i = 0; i < per_kind; ++i) {
    BenchTask e;
    e.module = "env";
    e.task.ActionId = round * 100000 + i;
    e.key = fmt::format("VAR_{}_{}", round, i);
    e.value = fmt::format("value-{}-{}", round, i);
    e.path = e.value + "/" + e.key;
    e.options = "{}";
    e.task.Data.name = e.key;
    e.task.Data.value = e.value;
    e.task.Data.removed = false;
    out.push_back(std::move(e));

    BenchTask f;
    f.module = "file";
    f.task.ActionId = round * 100000 + 50000 + i;
    f.key = fmt::format("f{}_{}.conf", round, i);
    f.value = "/etc/bench";
    f.path = f.value + "/" + f.key;
    f.artifact = std::string(512, static_cast<char>('a' + i % 26));
    const ddi::Json artifact = ddi::Json::parse(fmt::format(
        R"({{"_links":{{"download-http":{{"href":"http://127.0.0.1:1/t/controller/v1/c/softwaremodules/7/artifacts/{}"}}}}}})",
        f.key));
    f.options = nlohmann::json(artifact).dump();  // the store's form: compact, keys sorted
    f.task.Data.name = f.key;
    f.task.Data.value = f.value;
    f.task.Data.removed = false;
    f.task.Data.artifacts = std::vector<ddi::Json>{artifact};
    out.push_back(std::move(f));
  }
  return out;
}

// A module server that answers from memory: no tasks of its own, empty component lists, artifacts
// written as a download writes them (a temporary file beside the destination, fsynced and renamed), no
// feedback sent. Counts the feedback it was given.
class MemoryServer final : public ddi::HttpServer {
 public:
  MemoryServer(std::string module, const std::map<std::string, std::string>* artifacts)
      : HttpServer("http://127.0.0.1:1", "t", "c", std::move(module), "tok", Options()),
        artifacts_(artifacts) {}
  Result<std::optional<ddi::TaskInfo>> Query() const override { return std::optional<ddi::TaskInfo>(); }
  Result<std::vector<ddi::ComponentInfo>> GetComponents() const override {
    return std::vector<ddi::ComponentInfo>{};
  }
  Status Download(std::string_view reference, const std::string& destination, int /*dir*/) const override {
    const auto it = artifacts_->find(std::string(reference.substr(reference.rfind('/') + 1)));
    if (it == artifacts_->end()) return Fail("no such artifact");
    if (!WriteDurably(destination, it->second, 0600)) return Fail("cannot write the artifact");
    return kOk;
  }
  void TaskFeedback(int64_t, ddi::Execution, ddi::Finished finished,
                    std::optional<std::vector<std::string>>) const override {
    (finished == ddi::Finished::kSuccess ? successes : failures)++;
  }
  mutable std::atomic<int> successes{0}, failures{0};

 private:
  static ddi::ServerOptions Options() {
    ddi::ServerOptions o;
    o.passphrase = "p";
    return o;
  }
  const std::map<std::string, std::string>* const artifacts_;
};

// The same work done directly: for an env task the variable's backup (its former absence, an empty
// file), the environment file read and written again with the variable added, and its row; for a file
// task the artifact's copy, the target and its row. Every file through a temporary file, fsynced and
// renamed; rows inserted one by one with the insert prepared once.
class Floor {
 public:
  explicit Floor(std::string root) : root_(std::move(root)) {}
  ~Floor() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  bool Open() {
    for (const char* d : {"/etc/zavo-config/backup/env/environment", "/etc/zavo-config/download/etc/bench",
                          "/etc/bench", "/var/lib/zavo-config"}) {
      if (!MakeDirs(root_ + d, 0755)) return false;
    }
    const std::string file = root_ + "/var/lib/zavo-config/data.db";
    close(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
    const char* create =
        "CREATE TABLE IF NOT EXISTS configuration (key TEXT NOT NULL, value TEXT, path TEXT, "
        "type TEXT NOT NULL, options TEXT, description TEXT, PRIMARY KEY (key, type))";
    return sqlite3_exec(db_, create, nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db_,
                              "INSERT INTO configuration(key, value, path, type, options, description) "
                              "VALUES(?, ?, ?, ?, ?, ?)",
                              -1, &insert_, nullptr) == SQLITE_OK;
  }
  // with_copy: also the artifact's copy, which a download writes (in the HTTP-alone figure of 1).
  bool Do(const BenchTask& t, bool with_copy = true) {
    if (t.module == "env") {
      if (!WriteDurably(root_ + "/etc/zavo-config/backup/env/environment/" + t.key, "", 0600)) return false;
      std::string env;
      if (!ReadWhole(root_ + "/etc/environment", env)) return false;
      env += t.key + "=\"" + t.value + "\"\n";
      if (!WriteDurably(root_ + "/etc/environment", env, 0644)) return false;
    } else {
      if (with_copy && !WriteDurably(root_ + "/etc/zavo-config/download" + t.path, t.artifact, 0600))
        return false;
      if (!WriteDurably(root_ + t.path, t.artifact, 0644)) return false;
    }
    sqlite3_bind_text(insert_, 1, t.key.data(), int(t.key.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, t.value.data(), int(t.value.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 3, t.path.data(), int(t.path.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 4, t.module.data(), int(t.module.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 5, t.options.data(), int(t.options.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 6, "", 0, SQLITE_STATIC);
    const bool ok = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return ok;
  }

 private:
  const std::string root_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// Forwards to the program's logger and tells when the feature has connected.
class ConnectWatch final : public log::Logger {
 public:
  explicit ConnectWatch(std::shared_ptr<log::Logger> base) : base_(std::move(base)) {}
  bool Enabled(log::Level level) const override { return base_->Enabled(level); }
  void Log(log::Level level, std::string_view message, const log::Fields& fields) override {
    base_->Log(level, message, fields);
    if (message.find("feature connect successfully") != std::string_view::npos) connected_.Notify();
  }
  bool WaitConnected(std::chrono::milliseconds d) { return connected_.WaitFor(d); }

 private:
  const std::shared_ptr<log::Logger> base_;
  Notification connected_;
};

void Offer(testing::DdiServer& ddi) {
  for (int i = 0; i < kTasks; ++i) {
    ddi.OfferDeployment("env", 1000 + i,
                        fmt::format(R"({{"name":"VAR_{}","value":"value-{}","removed":false}})", i, i));
    ddi.SetArtifact(7, fmt::format("f{}.conf", i), std::string(512, 'a' + i % 26));
    ddi.OfferDeployment(
        "configfile", 2000 + i,
        fmt::format(
            R"({{"name":"f{}.conf","value":"/etc/bench","removed":false,"artifacts":[{{"_links":{{"download-http":{{"href":"{}/t/controller/v1/c/softwaremodules/7/artifacts/f{}.conf"}}}}}}]}})",
            i, ddi.Url(), i));
  }
}

// The agent's options in the benchmarks: its files under root, the process's own environment left alone.
configagent::ZavoOptions FeatureOptions(const std::string& root) {
  configagent::ZavoOptions o;
  o.appliers.paths.root = root;
  o.appliers.set_process_env = false;
  o.servers.passphrase = "p";
  return o;
}

// The edge configuration that points the agent at the played device-integration server.
agent::EdgeConfiguration Edge(const testing::DdiServer& ddi) {
  agent::EdgeConfiguration edge;
  edge.DeviceID = "zavo:SN1";
  edge.ClientId = "c";
  edge.Enterprise = "t";
  edge.Token = "tok";
  edge.ServerAddress = ddi.Url();
  return edge;
}

int PollBenchmark() {
  auto broker = testing::MosquittoBroker::Start();
  if (!broker) return fmt::print(stderr, "broker: {}\n", broker.error().message()), 1;
  auto agent = testing::MqttTestClient::Connect((*broker)->address(), "agent");
  if (!agent) return 1;
  testing::DdiServer ddi;
  if (!ddi.Start()) return 1;
  Offer(ddi);
  testing::TempTree tree;
  (void)tree.WriteFile("root/etc/environment", "PATH=\"/usr/bin\"\n");
  auto logger = std::make_shared<testing::WaitLogger>();
  configagent::Zavo feature(logger, FeatureOptions(tree.Path("root")));
  const agent::EdgeConfiguration edge = Edge(ddi);
  std::shared_ptr<mqtt::Connection> conn(&(*agent)->connection(), [](mqtt::Connection*) {});
  const Cost all = Measure(
      [&] {
        feature.Update(conn, std::make_shared<const agent::EdgeConfiguration>(edge));
        if (!logger->WaitFor("'config' feature connect successfully", 1, 300s))
          fmt::print(stderr, "no connect\n");
      },
      2 * kTasks);
  feature.Close();
  const size_t feedbacks = ddi.Feedbacks().size();

  // The same exchanges without applying anything: base resource, action, feedback per task.
  testing::DdiServer bare;
  if (!bare.Start()) return 1;
  Offer(bare);
  ddi::ServerOptions so;
  so.passphrase = "p";
  const Cost http = Measure(
      [&] {
        for (const char* module : {"env", "configfile"}) {
          auto s = ddi::NewServer(bare.Url(), "t", "c", module, "tok", so);
          for (;;) {
            auto task = s->Query();
            if (!task || !*task) break;
            if (std::string(module) == "configfile") {
              (void)s->Download(fmt::format("x/softwaremodules/7/artifacts/{}", *(*task)->Data.name),
                                tree.Path("dl.tmp"));
            }
            s->TaskFeedback((*task)->ActionId, ddi::Execution::kClosed, ddi::Finished::kSuccess,
                            std::vector<std::string>{"successfully"});
          }
        }
      },
      2 * kTasks);

  // The same file writes and store inserts done directly (the artifacts' copies are in the HTTP-alone
  // figure, which downloads them).
  (void)tree.WriteFile("direct/etc/environment", "PATH=\"/usr/bin\"\n");
  Floor floor(tree.Path("direct"));
  if (!floor.Open()) return fmt::print(stderr, "floor store\n"), 1;
  const std::vector<BenchTask> tasks = MakeTasks(0, kTasks);
  bool floor_ok = true;
  const Cost direct = Measure(
      [&] {
        for (const BenchTask& t : tasks) floor_ok = floor.Do(t, false) && floor_ok;
      },
      2 * kTasks);
  if (!floor_ok) return fmt::print(stderr, "floor failed\n"), 1;

  fmt::print("poll applying {} env and {} file tasks ({} feedbacks)\n", kTasks, kTasks, feedbacks);
  fmt::print("  per task, whole agent:           wall {:8.1f} us  cpu {:8.1f} us\n", all.wall_us, all.cpu_us);
  fmt::print("  per task, HTTP alone:            wall {:8.1f} us  cpu {:8.1f} us\n", http.wall_us,
             http.cpu_us);
  fmt::print("  per task, same writes directly:  wall {:8.1f} us  cpu {:8.1f} us\n", direct.wall_us,
             direct.cpu_us);
  const Cost own{all.wall_us - http.wall_us, all.cpu_us - http.cpu_us};
  fmt::print("  per task, agent minus HTTP:      wall {:8.1f} us  cpu {:8.1f} us\n", own.wall_us, own.cpu_us);
  fmt::print("  agent minus HTTP, against direct: {:.2f}x wall, {:.2f}x cpu\n",
             own.wall_us / (direct.wall_us > 0 ? direct.wall_us : 1),
             own.cpu_us / (direct.cpu_us > 0 ? direct.cpu_us : 1));
  return 0;
}

using bench::Median;

int TaskBenchmark(int rounds, int per_kind, log::Level level = log::Level::kDebug) {
  auto broker = testing::MosquittoBroker::Start();
  if (!broker) return fmt::print(stderr, "broker: {}\n", broker.error().message()), 1;
  auto agent = testing::MqttTestClient::Connect((*broker)->address(), "agent");
  if (!agent) return 1;
  testing::DdiServer ddi;  // nothing to offer: the connect only makes the Monitor
  if (!ddi.Start()) return 1;
  testing::TempTree tree;
  for (const char* root : {"agent", "floor"})
    (void)tree.WriteFile(fmt::format("{}/etc/environment", root), "PATH=\"/usr/bin\"\n");
  // The program's log as it is by default: DEBUG, to its file (not rotated within the run).
  log::LogFileOptions lo;
  lo.path = tree.Path("log/zavo-config.log");
  lo.max_size_mb = 1024;
  (void)MakeDirs(tree.Path("log"), 0755);
  auto sink = std::make_shared<log::RotatingFile>(lo);
  auto logger =
      std::make_shared<ConnectWatch>(std::make_shared<log::AgentLogger>("[zavo-config]", 15, level, sink));
  configagent::Zavo feature(logger, FeatureOptions(tree.Path("agent")));
  const agent::EdgeConfiguration edge = Edge(ddi);
  std::shared_ptr<mqtt::Connection> conn(&(*agent)->connection(), [](mqtt::Connection*) {});
  feature.Update(conn, std::make_shared<const agent::EdgeConfiguration>(edge));
  if (!logger->WaitConnected(60s)) return fmt::print(stderr, "no connect\n"), 1;
  feature.Close();

  std::map<std::string, std::string> artifacts;
  auto env_server = std::make_shared<MemoryServer>("env", &artifacts);
  auto file_server = std::make_shared<MemoryServer>("configfile", &artifacts);
  const configagent::ModuleServers servers{
      {"env", env_server}, {"customenv", env_server}, {"file", file_server}};
  Floor floor(tree.Path("floor"));
  if (!floor.Open()) return fmt::print(stderr, "floor store\n"), 1;

  fmt::print(
      "task without HTTP, {} rounds of {} env and {} file edit tasks, agent logging at {}, each task "
      "taken by the agent and the floor in turn (thread CPU time):\n",
      rounds, per_kind, per_kind, log::LevelWord(level));
  // Per round and kind of task: the agent's and the floor's thread CPU and wall time, microseconds.
  struct Sums {
    double agent_cpu = 0, floor_cpu = 0, agent_wall = 0, floor_wall = 0;
    int n = 0;
  };
  std::vector<double> agent_cpu, floor_cpu, ratio, agent_wall, floor_wall, env_ratio, file_ratio;
  bool floor_ok = true;
  auto thread_cpu_us = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
  };
  auto timed = [&](auto f, double& cpu, double& wall) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_us();
    f();
    cpu += thread_cpu_us() - c0;
    wall += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  for (int r = 0; r < rounds; ++r) {
    const std::vector<BenchTask> tasks = MakeTasks(r, per_kind);
    for (const BenchTask& t : tasks)
      if (!t.artifact.empty()) artifacts[t.key] = t.artifact;
    Sums env, file;
    for (size_t i = 0; i < tasks.size(); ++i) {
      const BenchTask& t = tasks[i];
      Sums& k = t.module == "env" ? env : file;
      auto agent_does = [&] {
        timed([&] { feature.Process(t.task, t.module, servers); }, k.agent_cpu, k.agent_wall);
      };
      auto floor_does = [&] {
        timed([&] { floor_ok = floor.Do(t) && floor_ok; }, k.floor_cpu, k.floor_wall);
      };
      if ((i / 2 + static_cast<size_t>(r)) % 2 == 0) {
        agent_does();
        floor_does();
      } else {
        floor_does();
        agent_does();
      }
      ++k.n;
    }
    const double n = env.n + file.n;
    const Cost a{(env.agent_wall + file.agent_wall) / n, (env.agent_cpu + file.agent_cpu) / n, 0};
    const Cost f{(env.floor_wall + file.floor_wall) / n, (env.floor_cpu + file.floor_cpu) / n, 0};
    agent_cpu.push_back(a.cpu_us);
    floor_cpu.push_back(f.cpu_us);
    agent_wall.push_back(a.wall_us);
    floor_wall.push_back(f.wall_us);
    ratio.push_back(a.cpu_us / (f.cpu_us > 0 ? f.cpu_us : 1));
    env_ratio.push_back(env.agent_cpu / (env.floor_cpu > 0 ? env.floor_cpu : 1));
    file_ratio.push_back(file.agent_cpu / (file.floor_cpu > 0 ? file.floor_cpu : 1));
    fmt::print(
        "  round {}: agent cpu {:7.1f} us wall {:7.1f} us, floor cpu {:7.1f} us wall {:7.1f} us: {:.2f}x cpu "
        "(env {:.2f}x, file {:.2f}x)\n",
        r + 1, a.cpu_us, a.wall_us, f.cpu_us, f.wall_us, ratio.back(), env_ratio.back(), file_ratio.back());
  }
  const int successes = env_server->successes + file_server->successes;
  const int failures = env_server->failures + file_server->failures;
  std::string agent_env, floor_env;
  (void)ReadWhole(tree.Path("agent/etc/environment"), agent_env);
  (void)ReadWhole(tree.Path("floor/etc/environment"), floor_env);
  fmt::print("  {} tasks succeeded, {} failed; floor {}; same environment file: {}\n", successes, failures,
             floor_ok ? "ok" : "FAILED", agent_env == floor_env ? "yes" : "no");
  auto mm = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return fmt::format("median {:.1f} (min {:.1f}, max {:.1f})", Median(v), v.front(), v.back());
  };
  fmt::print("  per task, agent cpu us: {}\n", mm(agent_cpu));
  fmt::print("  per task, floor cpu us: {}\n", mm(floor_cpu));
  fmt::print("  per task, agent wall us: {}; floor wall us: {}\n", mm(agent_wall), mm(floor_wall));
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return fmt::format("median {:.2f}x (min {:.2f}x, max {:.2f}x)", Median(v), v.front(), v.back());
  };
  fmt::print("  agent against floor, cpu: {}; env tasks {}; file tasks {}\n", spread(ratio),
             spread(env_ratio), spread(file_ratio));
  feature.Shutdown();
  sink->Close();
  return 0;
}

// 3. A flood: 1000 triggers a second for 10 s, each with a 1 kB value, then what the agent holds 30 s
// later and how many requests its polls made to the server.
void Flood(testing::MqttTestClient& peer, testing::DdiServer& ddi, int pid) {
  const size_t before = ddi.http().RequestCount();
  const std::string value(1000, 'v');
  const auto start = std::chrono::steady_clock::now();
  long peak_kb = 0;
  for (int i = 0; i < 10000; ++i) {
    std::this_thread::sleep_until(start + i * 1ms);
    const std::string env =
        R"({"topic":"zavo/SN1/things/live/messages/x","headers":{},"path":"/features/config",)"
        R"("value":")" +
        value + "\"}";
    (void)peer.Publish("command///req/F" + std::to_string(i) + "/x", env);
    if (i % 500 == 0) peak_kb = std::max(peak_kb, bench::ProcValue(pid, "status", "VmRSS"));
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t during = ddi.http().RequestCount() - before;
  std::this_thread::sleep_for(30s);
  const long rss_after = bench::ProcValue(pid, "status", "VmRSS");
  const long threads_after = bench::ProcValue(pid, "status", "Threads");
  const size_t after = ddi.http().RequestCount() - before;
  std::this_thread::sleep_for(10s);
  fmt::print(
      "flood of 10,000 triggers in {:.1f} s: RSS at most {} kB while it lasted, {} kB 30 s after ({} "
      "threads); "
      "requests to the server: {} during, {} by 30 s after, {} by 40 s after\n",
      took, peak_kb, rss_after, threads_after, during, after, ddi.http().RequestCount() - before);
}

// 4. Hostile envelopes: 40 values of 500,000 numbers each (1 MB of text) and 40 json_str texts nested
// 100,000 deep, half of each for the feature and half for another, as fast as the broker takes them;
// then the peak and what is kept 30 s after.
void Hostile(testing::MqttTestClient& peer, int pid) {
  std::string numbers = "[";
  for (int i = 0; i < 500000; ++i) numbers += i == 0 ? "0" : ",0";
  numbers += "]";
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  const long before_kb = bench::ProcValue(pid, "status", "VmRSS");
  long peak_kb = 0;
  for (int i = 0; i < 80; ++i) {
    const char* path = i % 2 == 0 ? "/features/config" : "/features/transaction";
    const std::string value = i < 40 ? numbers : R"({"json_str":")" + nested + "\"}";
    const std::string env = R"({"topic":"zavo/SN1/things/live/messages/x","headers":{},"path":")" +
                            std::string(path) + R"(","value":)" + value + "}";
    (void)peer.Publish("command///req/H" + std::to_string(i) + "/x", env);
    peak_kb = std::max(peak_kb, bench::ProcValue(pid, "status", "VmHWM"));
  }
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(250ms);
    peak_kb = std::max(peak_kb, bench::ProcValue(pid, "status", "VmHWM"));
  }
  std::this_thread::sleep_for(30s);
  const auto m = bench::ReadMemory(pid);
  fmt::print(
      "hostile envelopes: RSS {} kB before, at most {} kB, {} kB 30 s after (Private_Dirty {} kB), "
      "threads {}\n",
      before_kb, peak_kb, m.rss_kb, m.dirty_kb, bench::ProcValue(pid, "status", "Threads"));
}

int IdleMemory(bool hostile = false, const std::string& agent = "") {
  auto broker = testing::MosquittoBroker::Start();
  if (!broker) return 1;
  auto peer = testing::MqttTestClient::Connect((*broker)->address(), "connector");
  if (!peer || !(*peer)->Subscribe("edge/thing/request")) return 1;
  testing::DdiServer ddi;
  if (!ddi.Start()) return 1;
  testing::TempTree device;
  (void)device.WriteFile("etc/environment", "PATH=\"/usr/bin\"\n");
  testing::ProcessUnderTest::Launch run;
  run.program = zavo::testing::SourcePath("configagent/tools/with-private-system");
  run.args = {device.root(), agent.empty() ? zavo::testing::BinPath("zavo-config") : agent,
              "-broker",     (*broker)->address(),
              "-logFile",    "",
              "-logLevel",   "INFO"};
  run.dir = device.root();
  auto p = testing::ProcessUnderTest::Start(run);
  if (!p) return fmt::print(stderr, "start: {}\n", p.error().message()), 1;
  if ((*peer)->WaitForMessages("edge/thing/request", 1, 20s).empty())
    return fmt::print(stderr, "no request\n"), 1;
  const std::string answer = fmt::format(
      R"({{"deviceId":"zavo:SN1","tenantId":"t","policyId":"p","clientId":"c","authId":"a","token":"tok","serverAddress":"{}","enterprise":"t"}})",
      ddi.Url());
  (void)(*peer)->Publish("edge/thing/response", answer);
  if (!(*p)->WaitForOutput("'config' feature connect successfully", 20s))
    return fmt::print(stderr, "%s", (*p)->output()), 1;
  std::this_thread::sleep_for(2s);  // settle
  const int pid = (*p)->pid();
  if (hostile) {
    Hostile(**peer, pid);
    (*p)->Signal(SIGTERM);
    (void)(*p)->Wait(20s);
    return 0;
  }
  const auto m = bench::ReadMemory(pid);
  fmt::print(
      "idle zavo-config with its edge configuration: RSS {} kB, PSS {} kB, private {} kB "
      "(Private_Dirty {} kB), threads {}\n",
      m.rss_kb, m.pss_kb, m.uss_kb, m.dirty_kb, bench::ProcValue(pid, "status", "Threads"));
  // This process links the agent's libraries, so the code pages both map count as shared above.
  fmt::print("  private as if this benchmark did not run beside it: {}\n", bench::PrivateBesideUsText(pid));
  Flood(**peer, ddi, pid);
  (*p)->Signal(SIGTERM);
  (void)(*p)->Wait(20s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "tasks") {
    const int rounds = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 9;
    const int per_kind = argc >= 4 ? std::max(1, std::atoi(argv[3])) : 50;
    const log::Level level = argc >= 5 ? log::ParseLevel(argv[4]) : log::Level::kDebug;
    return TaskBenchmark(rounds, per_kind, level);
  }
  if (argc >= 2 && std::string_view(argv[1]) == "poll") return PollBenchmark();
  if (argc >= 2 && std::string_view(argv[1]) == "hostile") {
    int runs = 1;
    std::string other;
    for (int i = 2; i < argc; ++i) {
      if (std::string_view(argv[i]) == "-agent" && i + 1 < argc)
        other = argv[++i];
      else
        runs = std::max(1, std::atoi(argv[i]));
    }
    for (int r = 0; r < runs; ++r) {
      if (!other.empty()) {
        fmt::print("run {}, {}: ", r + 1, other);
        std::fflush(stdout);
        if (int rc = IdleMemory(true, other); rc != 0) return rc;
      }
      fmt::print("run {}, this build: ", r + 1);
      std::fflush(stdout);
      if (int rc = IdleMemory(true); rc != 0) return rc;
    }
    return 0;
  }
  if (int rc = PollBenchmark(); rc != 0) return rc;
  if (int rc = TaskBenchmark(9, 50); rc != 0) return rc;
  return IdleMemory();
}
