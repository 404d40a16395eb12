// upload-bench: what an upload costs zavo-upload against the command-line tools doing the same job in
// the same run, to one loopback endpoint (a separate process that counts the bytes and keeps none).
//
//   1. A directory of text logs (default 200 MB) packed and posted: zavo-upload on a real broker, asked
//      by a "start" operation, against `tar` with `gzip -6` followed by `curl -F file=@...`. Both archives
//      are gzip at level 6 (zavo-upload's libarchive takes zlib's default level, which is 6), so the
//      sizes, which both are printed, and the CPU times compare like for like.
//   2. One large file (default 1 GB) sent as the raw body of a PUT: the generic uploader in this process
//      against `curl -T`.
// Each a few times (-runs), the two ways alternately, the tools first in odd runs. For each: wall time
// and CPU time (minimum, median and maximum of the runs) and resident memory; for zavo-upload and the
// uploader also how much the resident memory grew while the bytes streamed (sampled every 10 ms); the
// size of both archives, run by run.
//   3. One "start" message naming many paths (default 480,000, about 25 MB), followed at once by a small
//      request that wants an answer (a "cancel" of an upload that does not exist): how long from the
//      large message's arrival (at a peer of the agent on the broker) to the answer of the small one (the
//      time a request waits behind a large one) and to the large one's upload state (its paths do not
//      exist, so it fails at once), the agent's CPU time per MB of the message, and zavo-upload's
//      resident memory idle, at the peak and after it.
//      Run -runs times, each on a new agent.
//
//   build/rel/bin/upload-bench [-mb 200] [-raw-mb 1024] [-burst-paths 480000] [-runs 3] [-dir /var/tmp]
//                              [-only burst] [-agent path/to/zavo-upload]
//
// -only burst runs the third measurement alone; -agent measures another build of zavo-upload (the one beside
// this program by default), so two builds can be measured in alternated calls.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/child_server.h"
#include "bench/process_probe.h"
#include "platform/log/logger.h"
#include "testing/http_fake.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/paths.h"
#include "testing/process.h"
#include "upload/uploaders/uploader.h"

extern char** environ;

namespace zavo::bench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Cost {
  double wall_s = 0, cpu_s = 0;
  long rss_kb = 0;      // peak resident memory
  long growth_kb = -1;  // growth of the resident memory while streaming; -1: not sampled
};

// Runs a command to its end: wall time, CPU time of the command and its children, and its peak RSS.
Cost Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) Die("cannot run " + argv[0]);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die(argv[0] + " failed");
  }
  Cost c;
  c.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  c.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  c.rss_kb = ru.ru_maxrss;
  return c;
}

Cost Sum(const Cost& a, const Cost& b) {
  return {a.wall_s + b.wall_s, a.cpu_s + b.cpu_s, std::max(a.rss_kb, b.rss_kb), -1};
}

// The highest RSS of a process while it runs, read every 10 ms.
class RssSampler {
 public:
  explicit RssSampler(int pid)
      : pid_(pid), thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), ReadMemory(pid_).rss_kb);
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  long Stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  const int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// Text log lines as services write them, about `bytes` in all, from a fixed seed.
void WriteLog(const std::string& path, int64_t bytes, uint64_t& seed) {
  static const char* kLevels[] = {"INFO ", "DEBUG", "WARN ", "ERROR"};
  static const char* kPaths[] = {"/api/v1/items", "/api/v1/users", "/health", "/api/v2/orders", "/metrics"};
  std::ofstream out(path, std::ios::binary);
  std::string line;
  int64_t written = 0;
  while (written < bytes) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const uint64_t r = seed >> 17;
    line = fmt::format(
        "2026-12-15T{:02}:{:02}:{:02}.{:06}Z {} [worker-{}] request id={:016x} path={}/{} status={} "
        "bytes={} took={}ms\n",
        r % 24, (r >> 5) % 60, (r >> 11) % 60, (r >> 17) % 1000000, kLevels[(r >> 3) % 4], r % 16, seed,
        kPaths[(r >> 7) % 5], (r >> 9) % 100000, 200 + (r >> 13) % 4 * 100, (r >> 19) % 65536,
        (r >> 23) % 1000);
    out << line;
    written += static_cast<int64_t>(line.size());
  }
  if (!out) Die("cannot write " + path);
}

// The endpoint: an HTTP fake in a process of its own (so its buffers do not count for this one), started
// before this process has any thread. Returns its port; it ends when this process closes `stop`.
int StartEndpoint(UniqueFd& stop) {
  auto child = StartChildServer([](auto ready) {
    zavo::testing::HttpFake::Options o;
    o.keep_bodies = false;
    zavo::testing::HttpFake fake(o);
    if (!fake.Start()) return;
    ready(std::to_string(fake.port()));
    fake.Stop();
  });
  auto port = ParseInt(child.line);
  if (!port) Die("the endpoint did not start");
  stop = std::move(child.stop);
  return static_cast<int>(*port);
}

// zavo-upload on a broker of its own with these arguments (after -broker), the test client playing the
// connector and the twin; returns once the agent has the edge configuration and made its feature.
struct AgentRun {
  std::unique_ptr<zavo::testing::MosquittoBroker> broker;
  std::unique_ptr<zavo::testing::MqttTestClient> client;
  std::unique_ptr<zavo::testing::ProcessUnderTest> agent;
};
AgentRun StartAgent(const std::string& program, std::vector<std::string> args, const std::string& tmp,
                    const nlohmann::json& edge) {
  AgentRun run;
  auto broker = zavo::testing::MosquittoBroker::Start();
  if (!broker) Die(broker.error().message());
  run.broker = std::move(*broker);
  auto client = zavo::testing::MqttTestClient::Connect(run.broker->address());
  if (!client) Die(client.error().message());
  run.client = std::move(*client);
  if (!run.client->Subscribe("edge/thing/request") || !run.client->Subscribe("e") ||
      !run.client->Subscribe("command///res/#"))
    Die("subscribe");
  zavo::testing::ProcessUnderTest::Launch launch;
  launch.program = program;
  args.insert(args.begin(), {"-broker", run.broker->address()});
  launch.args = std::move(args);
  launch.extra_env = {"TMPDIR=" + tmp};
  auto agent = zavo::testing::ProcessUnderTest::Start(launch);
  if (!agent) Die(agent.error().message());
  run.agent = std::move(*agent);
  if (run.client->WaitForMessages("edge/thing/request", 1, 20s).empty())
    Die("zavo-upload asked for no configuration");
  if (!run.client->Publish("edge/thing/response", edge.dump())) Die("publish");
  const auto feature_created = [&] {
    for (const auto& m : run.client->messages())
      if (m.topic == "e" && m.payload.find("\"path\":\"/features/AutoUploadable\"") != std::string::npos)
        return true;
    return false;
  };
  for (auto deadline = Clock::now() + 20s; !feature_created(); std::this_thread::sleep_for(5ms))
    if (Clock::now() > deadline) Die("zavo-upload made no feature: " + run.agent->output());
  return run;
}

// The twin's "start" request of the feature with these upload parameters.
nlohmann::json StartRequest(const nlohmann::json& params) {
  return {{"topic", "zavo/BENCH/things/live/messages/start"},
          {"headers", {{"correlation-id", "b"}}},
          {"path", "/features/AutoUploadable/inbox/messages/start"},
          {"value", {{"json_str", params.dump()}}}};
}

// zavo-upload's archive in `tmp`: opened as soon as the agent creates it and held open, so its size can
// be read once the upload has ended and the agent has removed it (looked for in the directory once the
// upload state came, it was never there); and when its writing ended.
class ArchiveWatch {
 public:
  explicit ArchiveWatch(const std::string& tmp)
      : tmp_(tmp), inotify_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (!inotify_.valid() || inotify_add_watch(inotify_.get(), tmp.c_str(), IN_CREATE | IN_CLOSE_WRITE) < 0)
      Die("inotify on " + tmp);
    thread_ = std::thread([this] { Loop(); });
  }
  ~ArchiveWatch() {
    stop_ = true;
    thread_.join();
  }
  // Its size, once the upload has ended; -1 when no archive was seen.
  int64_t Bytes() const {
    std::lock_guard lock(mu_);
    struct stat st{};
    if (!archive_.valid() || fstat(archive_.get(), &st) != 0) return -1;
    return st.st_size;
  }
  // When the agent closed it after writing it.
  std::optional<Clock::time_point> Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  static bool IsArchive(std::string_view name) {
    return name.starts_with("zavo-upload-") && name.ends_with(".tar.gz");
  }
  void Loop() {
    alignas(inotify_event) char buf[4096];
    while (!stop_) {
      pollfd p{inotify_.get(), POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = read(inotify_.get(), buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->len == 0 || !IsArchive(e->name)) continue;
        std::lock_guard lock(mu_);
        if ((e->mask & IN_CREATE) != 0 && !archive_.valid())
          archive_.Reset(open((tmp_ + "/" + e->name).c_str(), O_RDONLY | O_CLOEXEC));
        if ((e->mask & IN_CLOSE_WRITE) != 0 && !written_) written_ = Clock::now();
      }
    }
  }

  const std::string tmp_;
  UniqueFd inotify_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  UniqueFd archive_;                          // guarded by mu_
  std::optional<Clock::time_point> written_;  // guarded by mu_
  std::thread thread_;
};

// The cost of one "start" of the directory, from the request to the SUCCESS state in the twin; the time
// until the archive was written and the archive's size.
Cost AgentUpload(const std::string& program, const std::string& logs, const std::string& tmp,
                 const std::string& url, double* archive_s, int64_t* archive_bytes) {
  AgentRun run = StartAgent(
      program, {"-files", logs, "-mode", "lax", "-logFile=", "-logLevel=WARN", "-maxArchiveSizeMB", "100000"},
      tmp, {{"deviceId", "zavo:BENCH"}, {"tenantId", "t"}, {"policyId", "p"}, {"logUploadUrl", url}});
  auto& client = run.client;
  auto& agent = run.agent;
  const int pid = agent->pid();
  const long idle_kb = ReadMemory(pid).rss_kb;
  const double cpu0 = CpuSeconds(pid);
  RssSampler sampler(pid);
  ArchiveWatch archive(tmp);
  const auto t0 = Clock::now();
  if (!client->Publish("command///req/b/start",
                       StartRequest({{"req_id", "bench"}, {"files", {logs}}}).dump())) {
    Die("publish");
  }
  for (auto deadline = Clock::now() + 600s;; std::this_thread::sleep_for(2ms)) {
    const auto messages = client->messages();
    bool done = false;
    for (const auto& m : messages) {
      if (m.topic != "e" || m.payload.find("/properties/lastUpload") == std::string::npos) continue;
      if (m.payload.find("\"FAILED\"") != std::string::npos) Die("the upload failed: " + m.payload);
      done = done || m.payload.find("\"SUCCESS\"") != std::string::npos;
    }
    if (done) break;
    if (Clock::now() > deadline) Die("no upload within 10 minutes");
  }
  Cost c;
  c.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  c.cpu_s = CpuSeconds(pid) - cpu0;
  c.rss_kb = sampler.Stop();
  c.growth_kb = c.rss_kb - idle_kb;
  const auto written = archive.Written();
  *archive_s = written ? std::chrono::duration<double>(*written - t0).count() : 0;
  *archive_bytes = archive.Bytes();
  agent->Signal(SIGTERM);
  (void)agent->Wait(30s);
  return c;
}

// "min a, median b, max c" of the values.
std::string Spread(std::vector<double> v, int decimals = 2) {
  std::sort(v.begin(), v.end());
  return fmt::format("min {:.{}f}, median {:.{}f}, max {:.{}f}", v.front(), decimals, v[v.size() / 2],
                     decimals, v.back(), decimals);
}

// One "start" message that names `paths` paths (about 52 bytes each), which fails at once as none of
// them exists, and right behind it a "cancel" that wants an answer: the times from the large message to
// that answer and to the start's upload state, the CPU time until both came, and zavo-upload's resident
// memory before, at the peak and after.
struct Burst {
  size_t message_bytes = 0;
  long idle_kb = 0, peak_kb = 0, after_kb = 0;
  double arrival_s = 0;  // from the publish call to the large message's arrival at a peer of the agent
  double next_s = 0;     // from that arrival to the answer to the next request
  double state_s = 0;    // from that arrival to the start's upload state
  double cpu_s = 0;      // of the agent, from the publish call until both came
  [[nodiscard]] double CpuMsPerMb() const {
    return cpu_s * 1000 / (static_cast<double>(message_bytes) / 1048576);
  }
};
// The start message of the burst: its options as a cloud sends them (one of them masked in the log).
std::string BurstMessage(int64_t paths) {
  nlohmann::json files = nlohmann::json::array();
  for (int64_t i = 0; i < paths; ++i)
    files.push_back(fmt::format("/var/log/zavo-bench/{:06}/service-{:08}.log", i % 1000, i));
  nlohmann::json request = StartRequest({{"req_id", "burst"}, {"files", files}});
  request["value"]["correlationId"] = "burst";
  request["value"]["options"] = {{"https.header.Authorization", "Bearer bench"},
                                 {"upload.files", "/var/log/*"}};
  return request.dump();
}
Burst StartBurst(const std::string& program, const std::string& tmp, const std::string& message) {
  AgentRun run = StartAgent(program, {"-mode", "lax", "-logFile", tmp + "/burst.log"}, tmp,
                            {{"deviceId", "zavo:BENCH"}, {"tenantId", "t"}, {"policyId", "p"}});
  auto& client = run.client;
  auto& agent = run.agent;
  const auto seen = [&](std::string_view topic, std::string_view what) {
    for (const auto& m : client->messages())
      if (m.topic == topic && m.payload.find(what) != std::string::npos) return true;
    return false;
  };
  const nlohmann::json next = {{"topic", "zavo/BENCH/things/live/messages/cancel"},
                               {"headers", {{"correlation-id", "next"}, {"response-required", true}}},
                               {"path", "/features/AutoUploadable/inbox/messages/cancel"},
                               {"value", {{"correlationId", "none"}}}};
  // A peer of the agent on the broker: where the large message arrives when the agent's copy does.
  auto watcher = zavo::testing::MqttTestClient::Connect(run.broker->address());
  if (!watcher) Die(watcher.error().message());
  Arrivals arrivals;
  if (!(*watcher)->connection().Subscribe({{"command///req/+/start", 1}}, arrivals.Handler(), 10s))
    Die("subscribe");
  Burst b;
  b.message_bytes = message.size();
  const int pid = agent->pid();
  std::this_thread::sleep_for(1s);  // settle after start-up
  b.idle_kb = ReadMemory(pid).rss_kb;
  RssSampler sampler(pid);
  const double cpu0 = CpuSeconds(pid);
  const auto t0 = Clock::now();
  if (!client->Publish("command///req/b/start", message)) Die("publish");
  if (!client->Publish("command///req/next/cancel", next.dump())) Die("publish");
  std::optional<Clock::time_point> answered, state;
  for (auto deadline = Clock::now() + 300s; !answered || !state; std::this_thread::sleep_for(1ms)) {
    if (!answered && seen("command///res/next/404", "\"correlation-id\":\"next\"")) answered = Clock::now();
    if (!state && seen("e", "/properties/lastUpload")) state = Clock::now();
    if (Clock::now() > deadline) Die("no answer or upload state within 5 minutes: " + agent->output());
  }
  b.cpu_s = CpuSeconds(pid) - cpu0;
  const auto arrived = arrivals.WaitFor(1, 1s);
  if (!arrived) Die("the watcher saw no start message");
  b.arrival_s = std::chrono::duration<double>(*arrived - t0).count();
  b.next_s = std::chrono::duration<double>(*answered - *arrived).count();
  b.state_s = std::chrono::duration<double>(*state - *arrived).count();
  std::this_thread::sleep_for(2s);  // whatever the agent gives back, it has given back by now
  b.peak_kb = sampler.Stop();
  b.after_kb = ReadMemory(pid).rss_kb;
  agent->Signal(SIGTERM);
  (void)agent->Wait(30s);
  return b;
}

// The third measurement, `runs` times: each run's figures, then their spread.
void Bursts(const std::string& program, const std::string& tmp, int64_t paths, int64_t runs) {
  const std::string message = BurstMessage(paths);
  fmt::print("one start message of {:.1f} MB naming {} paths, then a cancel that wants an answer; {} runs:\n",
             static_cast<double>(message.size()) / 1048576, paths, runs);
  std::vector<double> arrival, next, state, cpu, per_mb, peak;
  for (int64_t r = 0; r < runs; ++r) {
    const Burst b = StartBurst(program, tmp, message);
    fmt::print(
        "  run {}: arrived after {:.3f} s; from its arrival the next request answered after {:.3f} s, the "
        "upload state after {:.3f} s; cpu {:.3f} s ({:.1f} ms per MB); rss idle {:.1f} MB, peak {:.1f} MB, "
        "after {:.1f} MB\n",
        r + 1, b.arrival_s, b.next_s, b.state_s, b.cpu_s, b.CpuMsPerMb(),
        static_cast<double>(b.idle_kb) / 1024, static_cast<double>(b.peak_kb) / 1024,
        static_cast<double>(b.after_kb) / 1024);
    arrival.push_back(b.arrival_s);
    next.push_back(b.next_s);
    state.push_back(b.state_s);
    cpu.push_back(b.cpu_s);
    per_mb.push_back(b.CpuMsPerMb());
    peak.push_back(static_cast<double>(b.peak_kb) / 1024);
  }
  fmt::print("  {:<34} s {}\n", "arrival after the publish call", Spread(arrival, 3));
  fmt::print("  {:<34} s {}\n", "next request answered after", Spread(next, 3));
  fmt::print("  {:<34} s {}\n", "upload state after", Spread(state, 3));
  fmt::print("  {:<34} s {}\n", "zavo-upload cpu", Spread(cpu, 3));
  fmt::print("  {:<34} ms {}\n", "zavo-upload cpu per MB", Spread(per_mb, 1));
  fmt::print("  {:<34} MB {}\n", "zavo-upload peak rss", Spread(peak, 1));
}

// The generic uploader of this process: one PUT of the file.
Cost RawUpload(const std::string& file, const std::string& url) {
  log::NullLogger quiet;
  auto uploader = upload::NewHTTPUploader({{"https.url", url}, {"https.method", "PUT"}}, "", quiet);
  if (!uploader) Die(uploader.error().message());
  auto f = upload::File::Open(file);
  if (!f) Die(f.error().message());
  const int self = getpid();
  const long idle_kb = ReadMemory(self).rss_kb;
  const double cpu0 = CpuSeconds(self);
  RssSampler sampler(self);
  const auto t0 = Clock::now();
  if (Status s = (*uploader)->UploadFile(*f, false, [] { return true; }); !s) Die(s.error().message());
  Cost c;
  c.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  c.rss_kb = sampler.Stop();
  c.cpu_s = CpuSeconds(self) - cpu0;
  c.growth_kb = c.rss_kb - idle_kb;
  return c;
}

// The runs of one way of doing the job: wall and CPU time as spreads, the highest peak RSS and growth.
void Rows(const std::string& name, const std::vector<Cost>& runs) {
  std::vector<double> wall, cpu;
  long rss_kb = 0, growth_kb = -1;
  for (const Cost& c : runs) {
    wall.push_back(c.wall_s);
    cpu.push_back(c.cpu_s);
    rss_kb = std::max(rss_kb, c.rss_kb);
    growth_kb = std::max(growth_kb, c.growth_kb);
  }
  fmt::print("  {:<34} wall s {}; cpu s {}\n", name, Spread(wall), Spread(cpu));
  fmt::print("  {:<34} peak rss {:.1f} MB at most", "", static_cast<double>(rss_kb) / 1024);
  if (growth_kb >= 0)
    fmt::print(", growth while streaming {:.2f} MB at most", static_cast<double>(growth_kb) / 1024);
  fmt::print("\n");
}

double Megabytes(int64_t bytes) { return static_cast<double>(bytes) / 1048576; }

// The tools' compressor: gzip at the level zavo-upload's archives have.
constexpr char kToolsGzip[] = "gzip -6";

int Main(int argc, char** argv) {
  int64_t mb = 200, raw_mb = 1024, burst_paths = 480000, runs = 3;
  std::string base = fs::temp_directory_path().string(), only,
              program = zavo::testing::BinPath("zavo-upload");
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "-mb")
      mb = std::stoll(argv[i + 1]);
    else if (flag == "-raw-mb")
      raw_mb = std::stoll(argv[i + 1]);
    else if (flag == "-dir")
      base = argv[i + 1];
    else if (flag == "-burst-paths")
      burst_paths = std::stoll(argv[i + 1]);
    else if (flag == "-runs")
      runs = std::stoll(argv[i + 1]);
    else if (flag == "-only")
      only = argv[i + 1];
    else if (flag == "-agent")
      program = argv[i + 1];
    else
      Die("usage: upload-bench [-mb N] [-raw-mb N] [-burst-paths N] [-runs N] [-dir DIR] [-only burst] "
          "[-agent PATH]");
  }
  if (runs < 1) Die("-runs must be at least 1");
  if (!only.empty() && only != "burst") Die("-only takes burst");
  UniqueFd stop_endpoint;
  const int port = StartEndpoint(stop_endpoint);  // before any thread
  const std::string url = fmt::format("http://127.0.0.1:{}/upload", port);

  std::string work = base + "/upload-bench.XXXXXX";
  if (mkdtemp(work.data()) == nullptr) Die("mkdtemp in " + base);
  const std::string logs = work + "/logs", tmp = work + "/tmp";
  fs::create_directories(logs);
  fs::create_directories(tmp);
  if (only.empty()) {
    uint64_t seed = 42;
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i)
      WriteLog(fmt::format("{}/service-{:02}.log", logs, i), mb * 1048576 / kFiles, seed);
    const std::string big = work + "/big.log";
    WriteLog(big, raw_mb * 1048576, seed);

    fmt::print(
        "upload-bench: {} MB of text logs in {} files, packed and posted; {} MB sent raw; endpoint {}; "
        "{} runs of each, alternately (the tools first in odd runs)\n",
        mb, kFiles, raw_mb, url, runs);
    const std::string archive = work + "/tools.tar.gz";
    std::vector<Cost> tools_runs, agent_runs;
    std::vector<double> archive_ratio, tools_mb, agent_mb;
    for (int64_t r = 0; r < runs; ++r) {
      Cost tools, agent;
      int64_t tools_bytes = 0, agent_bytes = -1;
      double archive_s = 0;
      const auto run_tools = [&] {
        const Cost tar = Run({"tar", "-cf", archive, "-I", kToolsGzip, "-C", work, "logs"});
        const Cost post = Run({"curl", "-sS", "--fail", "-o", "/dev/null", "-F", "req_id=bench", "-F",
                               "file=@" + archive, url});
        tools_bytes = static_cast<int64_t>(fs::file_size(archive));
        fs::remove(archive);
        tools = Sum(tar, post);
        fmt::print("  run {} tools: tar {:.2f} s, curl {:.2f} s, archive {:.2f} MB\n", r + 1, tar.wall_s,
                   post.wall_s, Megabytes(tools_bytes));
      };
      const auto run_agent = [&] {
        agent = AgentUpload(program, logs, tmp, url, &archive_s, &agent_bytes);
        fmt::print(
            "  run {} zavo-upload: archive {:.2f} s, upload {:.2f} s, archive {}\n", r + 1, archive_s,
            agent.wall_s - archive_s,
            agent_bytes < 0 ? std::string("not seen") : fmt::format("{:.2f} MB", Megabytes(agent_bytes)));
      };
      if (r % 2 == 0) {
        run_tools();
        run_agent();
      } else {
        run_agent();
        run_tools();
      }
      tools_runs.push_back(tools);
      agent_runs.push_back(agent);
      archive_ratio.push_back(agent.wall_s / tools.wall_s);
      tools_mb.push_back(Megabytes(tools_bytes));
      if (agent_bytes >= 0) agent_mb.push_back(Megabytes(agent_bytes));
    }
    fmt::print("archive and upload of the directory, {} runs:\n", runs);
    Rows(fmt::format("tar -I '{}' + curl -F", kToolsGzip), tools_runs);
    Rows("zavo-upload start", agent_runs);
    fmt::print("  {:<34} zavo-upload wall / tools wall, run by run: {}\n", "", Spread(archive_ratio));
    fmt::print("  {:<34} MB tools {}; zavo-upload {}\n", "archive size", Spread(tools_mb),
               agent_mb.empty() ? std::string("not seen") : Spread(agent_mb));

    std::vector<Cost> curl_runs, raw_runs;
    std::vector<double> raw_ratio;
    for (int64_t r = 0; r < runs; ++r) {
      Cost curl_raw, raw;
      if (r % 2 == 0) {
        curl_raw = Run({"curl", "-sS", "--fail", "-o", "/dev/null", "-T", big, url});
        raw = RawUpload(big, url);
      } else {
        raw = RawUpload(big, url);
        curl_raw = Run({"curl", "-sS", "--fail", "-o", "/dev/null", "-T", big, url});
      }
      curl_runs.push_back(curl_raw);
      raw_runs.push_back(raw);
      raw_ratio.push_back(raw.wall_s / curl_raw.wall_s);
    }
    fmt::print("raw body of {} MB (PUT), {} runs:\n", raw_mb, runs);
    Rows("curl -T", curl_runs);
    Rows("generic uploader (in process)", raw_runs);
    fmt::print("  {:<34} uploader wall / curl wall, run by run: {}\n", "", Spread(raw_ratio));
  }
  Bursts(program, tmp, burst_paths, runs);

  stop_endpoint.Reset();
  fs::remove_all(work);
  wait(nullptr);
  return 0;
}

}  // namespace
}  // namespace zavo::bench

int main(int argc, char** argv) { return zavo::bench::Main(argc, argv); }
