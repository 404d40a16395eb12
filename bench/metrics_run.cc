// metrics-run: what one scheduled run of the metrics agent costs on this machine — gather, encode and push
// to a loopback gateway — against a bare gather of the same collectors in the same process.
//
//   metrics-run [--runs N] [--log-level WORD]   medians of wall and CPU time of N bare gathers and N
//                            scheduled runs, and the ratio run / gather; the agent's log at the level
//                            given (default DEBUG, the agent's default)
//
// The runs go through the agent's own schedule (Provider on a hand-moved clock): each step of the clock
// fires one job, which gathers the schedule's registry (constant labels, build information, node
// collector, custom gauge), writes the text exposition and posts it. The gateway is a child process
// answering 204 on loopback, so its work does not count in this process's CPU time; one run ends when the
// agent logs the outcome of its push.
//
//   metrics-run --idle-rss [--pushes N] [--frequency SECONDS]   resident memory of a real zavo-metrics
//                                                               between pushes (default 10 pushes, 2 s)
//
// This mode starts a local mosquitto, the loopback gateway and the zavo-metrics of this build, plays the
// connector's part by answering the agent's edge-configuration request with a configuration that points
// to the gateway, and reads VmRSS of /proc/<pid>/status half a period after each answered push, so
// between runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/process_probe.h"
#include "metrics/internal/collector/framework/logger.h"
#include "metrics/internal/collector/framework/registry.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/metrics/provider.h"
#include "platform/base/unique_fd.h"
#include "platform/log/line_logger.h"
#include "platform/log/sink.h"
#include "platform/prom/build_info.h"
#include "platform/prom/registry.h"
#include "platform/prom/text.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/paths.h"
#include "testing/process.h"
#include "testing/temp_tree.h"

namespace {

using namespace std::chrono_literals;

double Min(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

using zavo::bench::Median;

// ---- The loopback gateway: a child process that answers every request with 204. ----

bool ReadRequest(int fd, std::string& buffer) {
  // Reads one request (headers and a body of Content-Length bytes) from the front of the buffer.
  for (;;) {
    const size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      std::string head = buffer.substr(0, end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      }
      if (buffer.size() >= end + 4 + length) {
        buffer.erase(0, end + 4 + length);
        return true;
      }
    }
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

[[noreturn]] void ServeNoContent(int listener, int notify) {
  static constexpr char kAnswer[] = "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n";
  for (;;) {
    const zavo::UniqueFd fd(::accept(listener, nullptr, nullptr));
    if (!fd.valid()) continue;
    std::string buffer;
    while (ReadRequest(fd.get(), buffer)) {
      if (::write(fd.get(), kAnswer, sizeof kAnswer - 1) < 0) break;
      if (::write(notify, "p", 1) < 0) break;
    }
  }
}

struct Gateway {
  pid_t pid = -1;
  int port = 0;
  zavo::UniqueFd pushes;  // reads one byte per answered request
  // Waits for the next answered request.
  bool WaitForPush(std::chrono::milliseconds timeout) const {
    pollfd p{pushes.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char c;
    return ::read(pushes.get(), &c, 1) == 1;
  }
  ~Gateway() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Forks the gateway before this process starts any thread.
bool StartGateway(Gateway& gw) {
  const zavo::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  const int fd = listener.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("gateway socket");
    return false;
  }
  gw.port = ntohs(addr.sin_port);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    std::perror("pipe");
    return false;
  }
  zavo::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  gw.pid = ::fork();
  if (gw.pid < 0) {
    std::perror("fork");
    return false;
  }
  if (gw.pid == 0) {
    read_end.Reset();
    ServeNoContent(fd, write_end.get());
  }
  gw.pushes = std::move(read_end);
  return true;
}

// ---- Scheduled runs against bare gathers. ----

// The agent's log: its own line layout into a rotating log file, at the level asked for (the agent's
// default is DEBUG, which also writes every pushed text into the log). Counts the outcomes of pushes and
// lets the bench wait for the next one.
class OutcomeLogger final : public zavo::log::Logger {
 public:
  explicit OutcomeLogger(std::shared_ptr<zavo::log::Logger> base) : base_(std::move(base)) {}
  bool Enabled(zavo::log::Level level) const override { return base_->Enabled(level); }
  void Log(zavo::log::Level level, std::string_view message, const zavo::log::Fields& fields) override {
    base_->Log(level, message, fields);
    const bool ok = message == "Metrics pushed successfully!";
    const bool failed = message.starts_with("failed to push") || message.starts_with("unexpected status");
    if (failed) std::fprintf(stderr, "agent: %.*s\n", int(message.size()), message.data());
    if (!ok && !failed) return;
    std::lock_guard lock(mu_);
    ++outcomes_;
    if (failed) ++failures_;
    cv_.notify_all();
  }
  bool WaitFor(int outcomes, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return outcomes_ >= outcomes; });
  }
  int failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  const std::shared_ptr<zavo::log::Logger> base_;
  std::mutex mu_;
  std::condition_variable cv_;
  int outcomes_ = 0;  // guarded by mu_
  int failures_ = 0;  // guarded by mu_
};

// Answers `hostname` without starting a program; the labels are read once per start anyway.
class FixedRunner final : public zavo::process::CommandRunner {
 public:
  zavo::Result<zavo::process::CommandOutput> Run(const zavo::process::Command& command) override {
    zavo::process::CommandOutput out;
    if (command.argv.empty() || command.argv[0] != "hostname")
      return zavo::Fail("not available in the bench");
    out.out = "bench-host\n";
    return out;
  }
};

int RunBench(int runs, zavo::log::Level level) {
  Gateway gw;
  if (!StartGateway(gw)) return 1;

  if (auto s = zavo::collector::Settings::Default().Bind({}); !s) {
    std::fprintf(stderr, "%s\n", s.error().what());
    return 1;
  }
  auto collector_log = zavo::collector::NewTextLogger(stderr, zavo::log::Level::kInfo);
  auto node = zavo::collector::NewNodeCollector(collector_log);
  if (!node) {
    std::fprintf(stderr, "couldn't create collector: %s\n", node.error().what());
    return 1;
  }
  zavo::prom::Registry bare;
  if (auto s = bare.Register(*node); !s) {
    std::fprintf(stderr, "%s\n", s.error().what());
    return 1;
  }

  zavo::testing::TempTree log_dir;
  zavo::log::LogFileOptions log_file;
  log_file.path = log_dir.Path("zavo-metrics.log");
  auto log = std::make_shared<OutcomeLogger>(std::make_shared<zavo::log::AgentLogger>(
      "[zavo-metrics]", 16, level, zavo::log::OpenLogSink(log_file)));
  zavo::metrics::ProviderDeps deps;
  deps.host = zavo::metrics::Host::System(zavo::NewRootedEnv("", std::make_shared<FixedRunner>()), log);
  zavo::http::ClientOptions opts;
  opts.proxy = zavo::http::ProxyConfig{};
  // One client, as in the agent; the gateway serves one connection at a time.
  auto http = std::make_shared<zavo::http::Client>(opts);
  deps.http = http;
  auto clock =
      std::make_shared<zavo::cron::FakeClock>(zavo::cron::TimePoint(std::chrono::seconds(1800000000)));
  deps.clock = clock;
  // The same node collector as the bare gather (the framework builds each collector once per process).
  deps.new_node_collector = [n = *node]() -> zavo::Result<std::shared_ptr<zavo::prom::Collector>> {
    return n;
  };
  auto request = std::make_shared<zavo::metrics::Request>(zavo::metrics::BuiltInRequest());
  zavo::metrics::Provider provider(request, std::move(deps));
  auto edge = std::make_shared<zavo::metrics::EdgeFields>();
  edge->ClientId = "BENCHSERIAL0001";
  edge->Enterprise = "bench";
  edge->PrometheusAddress = "http://127.0.0.1:" + std::to_string(gw.port) + "/metrics/job/zavo";
  provider.SetParent([edge] { return edge; });
  if (auto s = provider.StartProcess(); !s) {
    std::fprintf(stderr, "start: %s\n", s.error().what());
    return 1;
  }

  // One warm-up of each, then alternate so that both see the same state of the machine.
  std::vector<double> gather_wall, gather_cpu, run_wall, run_cpu;
  size_t samples = 0, bytes = 0;
  for (int i = 0; i <= runs; ++i) {
    {
      const double cpu0 = zavo::bench::RusageSeconds(RUSAGE_SELF);
      const auto t0 = std::chrono::steady_clock::now();
      auto r = bare.Gather();
      const double wall =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = (zavo::bench::RusageSeconds(RUSAGE_SELF) - cpu0) * 1000;
      samples = 0;
      for (const auto& f : r.families) samples += f.samples.size();
      if (i > 0) {
        gather_wall.push_back(wall);
        gather_cpu.push_back(cpu);
      }
    }
    {
      if (!clock->AwaitIdle(10s)) {
        std::fprintf(stderr, "the scheduler did not settle\n");
        return 1;
      }
      const double cpu0 = zavo::bench::RusageSeconds(RUSAGE_SELF);
      const auto t0 = std::chrono::steady_clock::now();
      clock->Advance(request->Frequency);
      if (!log->WaitFor(i + 1, 30s)) {
        std::fprintf(stderr, "run %d did not push\n", i);
        return 1;
      }
      const double wall =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = (zavo::bench::RusageSeconds(RUSAGE_SELF) - cpu0) * 1000;
      if (i > 0) {
        run_wall.push_back(wall);
        run_cpu.push_back(cpu);
      }
    }
  }
  provider.Shutdown();

  // The same steps one at a time, to show where a run's time goes: a registry built as a start builds it
  // (constant labels, build information, node collector, custom gauge), its text, and the post.
  std::vector<double> labelled_wall, encode_wall, post_wall;
  size_t pushed_bytes = 0;
  {
    zavo::prom::Registry labelled;
    zavo::prom::WrappingRegisterer reg({{"instance", "192.0.2.10,198.51.100.7"},
                                        {"hostname", "bench-host"},
                                        {"devsn", edge->ClientId},
                                        {"system_version", "\"3.3\""},
                                        {"enterprise", edge->Enterprise}},
                                       labelled);
    for (const auto& c :
         {zavo::prom::NewBuildInfoCollector("zavo_metrics", zavo::prom::CurrentBuildInfo()),
          std::static_pointer_cast<zavo::prom::Collector>(*node),
          std::static_pointer_cast<zavo::prom::Collector>(zavo::metrics::CustomKeyValueGauge())}) {
      if (auto s = reg.Register(c); !s) {
        std::fprintf(stderr, "%s\n", s.error().what());
        return 1;
      }
    }
    for (int i = 0; i <= runs; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = labelled.Gather();
      auto t1 = std::chrono::steady_clock::now();
      std::string text;
      for (const auto& f : r.families) zavo::prom::AppendFamilyText(text, f);
      auto t2 = std::chrono::steady_clock::now();
      zavo::http::Request req;
      req.method = "POST";
      req.url = edge->PrometheusAddress;
      req.headers = {{"Content-Type", "text/plain"}};
      pushed_bytes = text.size();
      req.body = std::move(text);
      req.timeout = 30s;
      auto res = http->Do(req);
      auto t3 = std::chrono::steady_clock::now();
      if (!res || res->status != 204) {
        std::fprintf(stderr, "post failed\n");
        return 1;
      }
      if (i == 0) continue;
      labelled_wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      encode_wall.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      post_wall.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
  }
  // The scheduler's part: from the clock's step to a job that only reports back.
  std::vector<double> dispatch_wall;
  {
    auto c = std::make_shared<zavo::cron::FakeClock>(zavo::cron::TimePoint(std::chrono::seconds(1800000000)));
    zavo::cron::Scheduler sched(c);
    sched.Start();
    std::mutex mu;
    std::condition_variable cv;
    int fired = 0;
    if (!sched.AddFunc("@every 30s", [&] {
          std::lock_guard lock(mu);
          ++fired;
          cv.notify_all();
        })) {
      return 1;
    }
    for (int i = 0; i <= runs; ++i) {
      if (!c->AwaitIdle(10s)) return 1;
      const auto t0 = std::chrono::steady_clock::now();
      c->Advance(30s);
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 10s, [&] { return fired > i; })) return 1;
      if (i > 0)
        dispatch_wall.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    sched.Stop();
  }
  if (log->failures() > 0) {
    std::fprintf(stderr, "%d pushes failed\n", log->failures());
    return 1;
  }
  {
    auto r = bare.Gather();
    bytes = zavo::prom::FormatText(r.families).size();
  }

  const double gw_med = Median(gather_wall), gc_med = Median(gather_cpu);
  const double rw_med = Median(run_wall), rc_med = Median(run_cpu);
  std::printf(
      "collectors: %zu, samples per gather: %zu, text bytes: %zu (%zu with the constant labels), runs: %d, "
      "log level %s\n",
      (*node)->Collectors.size(), samples, bytes, pushed_bytes, runs,
      std::string(zavo::log::LevelWord(level)).c_str());
  // The fastest of each as well: on a busy machine it shows the cost without waits for a processor.
  const double gw_min = Min(gather_wall), gc_min = Min(gather_cpu), rw_min = Min(run_wall),
               rc_min = Min(run_cpu);
  std::printf("%-22s %12s %12s %12s %12s\n", "", "wall_ms", "cpu_ms", "min_wall_ms", "min_cpu_ms");
  std::printf("%-22s %12.3f %12.3f %12.3f %12.3f\n", "gather", gw_med, gc_med, gw_min, gc_min);
  std::printf("%-22s %12.3f %12.3f %12.3f %12.3f\n", "run (gather+push)", rw_med, rc_med, rw_min, rc_min);
  std::printf("%-22s %12.3f %12.3f %12.3f %12.3f\n", "ratio run/gather", gw_med > 0 ? rw_med / gw_med : 0,
              gc_med > 0 ? rc_med / gc_med : 0, gw_min > 0 ? rw_min / gw_min : 0,
              gc_min > 0 ? rc_min / gc_min : 0);
  std::printf("steps of a run (median wall_ms):\n");
  std::printf("%-22s %12.3f\n", "  labelled gather", Median(labelled_wall));
  std::printf("%-22s %12.3f\n", "  encode", Median(encode_wall));
  std::printf("%-22s %12.3f\n", "  post", Median(post_wall));
  std::printf("%-22s %12.3f\n", "  scheduler dispatch", Median(dispatch_wall));
  return 0;
}

// ---- The idle agent. ----

struct ProcStatus {
  long rss_kib = -1, hwm_kib = -1, threads = -1;
  long pss_kib = -1, private_kib = -1;  // proportional share, and pages of this process alone
};

ProcStatus ReadStatus(int pid) {
  ProcStatus st;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    auto value = [&](std::string_view key) { return std::strtol(line.c_str() + key.size(), nullptr, 10); };
    if (line.starts_with("VmRSS:")) st.rss_kib = value("VmRSS:");
    if (line.starts_with("VmHWM:")) st.hwm_kib = value("VmHWM:");
    if (line.starts_with("Threads:")) st.threads = value("Threads:");
  }
  // Most of the resident set is the code of shared libraries, which other processes share.
  const zavo::bench::Memory mem = zavo::bench::ReadMemory(pid);
  st.pss_kib = mem.pss_kb;
  st.private_kib = mem.uss_kb;
  return st;
}

int IdleRss(int pushes, std::chrono::seconds period) {
  Gateway gw;
  if (!StartGateway(gw)) return 1;
  auto broker = zavo::testing::MosquittoBroker::Start();
  if (!broker) {
    std::fprintf(stderr, "mosquitto: %s\n", broker.error().what());
    return 1;
  }
  // Plays the connector's part: answers every edge-configuration request.
  auto edge = zavo::testing::MqttTestClient::Connect((*broker)->address());
  if (!edge) {
    std::fprintf(stderr, "mqtt: %s\n", edge.error().what());
    return 1;
  }
  auto answer = nlohmann::ordered_json{{"deviceId", "zavo:BENCHSERIAL0001"},
                                       {"deviceIdPattern", ""},
                                       {"tenantId", "zavo"},
                                       {"policyId", "zavo:policy"},
                                       {"clientId", "BENCHSERIAL0001"},
                                       {"authId", ""},
                                       {"token", "not-read-by-this-agent"},
                                       {"serverAddress", ""},
                                       {"logUploadUrl", ""},
                                       {"prometheusAddress",
                                        "http://127.0.0.1:" + std::to_string(gw.port) + "/metrics/job/zavo"},
                                       {"enterprise", "bench"}}
                    .dump();
  if (auto s = (*edge)->Subscribe("edge/thing/request"); !s) {
    std::fprintf(stderr, "subscribe: %s\n", s.error().what());
    return 1;
  }
  zavo::testing::TempTree dir;
  zavo::testing::ProcessUnderTest::Launch launch;
  launch.program = zavo::testing::BinPath("zavo-metrics");
  launch.args = {"-broker",  (*broker)->address(),        "-frequency", std::to_string(period.count()) + "s",
                 "-logFile", dir.Path("zavo-metrics.log")};
  launch.dir = dir.root();
  auto agent = zavo::testing::ProcessUnderTest::Start(launch);
  if (!agent) {
    std::fprintf(stderr, "zavo-metrics: %s\n", agent.error().what());
    return 1;
  }
  if ((*edge)->WaitForMessages("edge/thing/request", 1, 30s).empty()) {
    std::fprintf(stderr, "zavo-metrics asked for no configuration\n%s", (*agent)->output().c_str());
    return 1;
  }
  if (auto s = (*edge)->Publish("edge/thing/response", answer); !s) {
    std::fprintf(stderr, "publish: %s\n", s.error().what());
    return 1;
  }
  const ProcStatus before = ReadStatus((*agent)->pid());
  std::printf("pid %d, period %llds; before the first push: rss_kib %ld, threads %ld\n", (*agent)->pid(),
              static_cast<long long>(period.count()), before.rss_kib, before.threads);
  std::printf("%-6s %10s %10s %10s %12s %8s\n", "push", "rss_kib", "hwm_kib", "pss_kib", "private_kib",
              "threads");
  std::vector<double> rss;
  for (int i = 1; i <= pushes; ++i) {
    if (!gw.WaitForPush(period * 3 + 30s)) {
      std::fprintf(stderr, "no push %d\n%s\n", i, dir.Read("zavo-metrics.log").c_str());
      return 1;
    }
    // Half a period after a push: the run has ended and the next has not begun.
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(period) / 2);
    const ProcStatus st = ReadStatus((*agent)->pid());
    std::printf("%-6d %10ld %10ld %10ld %12ld %8ld\n", i, st.rss_kib, st.hwm_kib, st.pss_kib, st.private_kib,
                st.threads);
    rss.push_back(static_cast<double>(st.rss_kib));
  }
  std::printf("idle rss median: %.0f KiB (%.2f MB)\n", Median(rss), Median(rss) / 1024);
  (*agent)->Signal(SIGTERM);
  if (!(*agent)->Wait(30s)) std::fprintf(stderr, "zavo-metrics did not end after SIGTERM\n");
  return 0;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: metrics-run [--runs N] [--log-level WORD] | --idle-rss [--pushes N] [--frequency SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30, pushes = 10, frequency = 2;
  zavo::log::Level level = zavo::log::Level::kDebug;
  bool idle = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
      if (runs <= 0) return Usage();
    } else if (std::strcmp(argv[i], "--log-level") == 0 && i + 1 < argc) {
      level = zavo::log::ParseLevel(argv[++i]);
    } else if (std::strcmp(argv[i], "--idle-rss") == 0) {
      idle = true;
    } else if (std::strcmp(argv[i], "--pushes") == 0 && i + 1 < argc) {
      pushes = std::atoi(argv[++i]);
      if (pushes <= 0) return Usage();
    } else if (std::strcmp(argv[i], "--frequency") == 0 && i + 1 < argc) {
      frequency = std::atoi(argv[++i]);
      if (frequency <= 0) return Usage();
    } else {
      return Usage();
    }
  }
  return idle ? IdleRss(pushes, std::chrono::seconds(frequency)) : RunBench(runs, level);
}
