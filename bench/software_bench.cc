// software-bench: the software agent's artifact download and its idle memory.
//
// 1. A 256 MB artifact from the loopback artifact server (run in a child process, so the served copy is
//    not part of this process's memory): the same work done directly, `curl -o` of the file and then
//    `openssl dgst -sha256` of the bytes it wrote (the digest code the agent uses), and the agent's
//    download with its SHA-256 check, alternately, five times each. Prints the wall time, throughput and
//    CPU time of each (minimum, median and maximum of the runs), and the resident memory this process grew
//    by during the agent's download.
// 2. Idle memory (RSS, PSS, private) of zavo-software with its edge configuration, this process playing
//    the connector's part on a local broker and the device-integration server a fake that has no task;
//    also with the pages it shares only with this process (which links the same libraries) counted as
//    its own.
//
//   software-bench [megabytes (default 256)]
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/child_server.h"
#include "bench/process_probe.h"
#include "platform/base/text.h"
#include "platform/log/logger.h"
#include "software/internal/storage/download.h"
#include "testing/artifact_server.h"
#include "testing/ddi_server.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/paths.h"
#include "testing/process.h"
#include "testing/temp_tree.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using zavo::bench::Die;
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Runs the artifact server with `bytes` of noise at /artifact.bin in a child process; returns its URL and
// the file's SHA-256. The child ends when this process closes `child.stop` (or ends).
std::pair<std::string, std::string> ServeInChild(size_t bytes, zavo::bench::ChildServer& child) {
  child = zavo::bench::StartChildServer([bytes](auto ready) {
    std::string content(bytes, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(content.data() + i, &x, 8);
    }
    const std::string digest = Sha256Hex(content);
    zavo::testing::ArtifactServer server;
    if (!server.Start()) return;
    server.Put("/artifact.bin", std::move(content));
    ready(server.Url("/artifact.bin") + " " + digest);
    server.Stop();
  });
  const size_t blank = child.line.find(' ');
  if (blank == std::string::npos) Die("the artifact server did not start");
  return {child.line.substr(0, blank), child.line.substr(blank + 1)};
}

struct Run {
  double wall_s = 0, cpu_s = 0;
  long rss_growth_kb = 0;
};

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs a program to its end; its wall and CPU time.
Run Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  posix_spawn_file_actions_t quiet;  // what the program prints (the digest line) is not ours
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) Die("cannot run " + args[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die(args[0] + " failed");
  }
  Run r;
  r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu_s = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  return r;
}

// The direct way: curl writes the file, openssl reads the same bytes back for their digest.
Run CurlAndDigest(const std::string& url, const std::string& out) {
  Run r = Spawn({"curl", "-s", "-f", "-o", out, url});
  const Run digest = Spawn({"openssl", "dgst", "-sha256", out});
  r.wall_s += digest.wall_s;
  r.cpu_s += digest.cpu_s;
  return r;
}

Run Agent(const std::string& url, const std::string& digest, size_t bytes, const std::string& out) {
  zavo::software::storage::Artifact artifact;
  artifact.FileName = "artifact.bin";
  artifact.Size = static_cast<int64_t>(bytes);
  artifact.HashType = "SHA256";
  artifact.HashValue = digest;
  artifact.Link = url;
  zavo::software::storage::DownloadOptions options;
  zavo::log::NullLogger logger;
  const long before = zavo::bench::ProcValue(getpid(), "status", "VmRSS");
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), zavo::bench::ProcValue(getpid(), "status", "VmRSS"));
      std::this_thread::sleep_for(5ms);
    }
  });
  rusage u0{}, u1{};
  getrusage(RUSAGE_SELF, &u0);
  const auto start = Clock::now();
  auto st = zavo::software::storage::DownloadArtifact(out, artifact, options, logger);
  Run r;
  r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_SELF, &u1);
  done = true;
  sampler.join();
  if (!st) Die("download: " + st.error().message());
  r.cpu_s = Seconds(u1.ru_utime) + Seconds(u1.ru_stime) - Seconds(u0.ru_utime) - Seconds(u0.ru_stime);
  r.rss_growth_kb = peak - before;
  return r;
}

// "min a, median b, max c" of the values.
std::string Spread(std::vector<double> v, const char* format) {
  std::sort(v.begin(), v.end());
  return fmt::format("min {}, median {}, max {}", fmt::format(fmt::runtime(format), v.front()),
                     fmt::format(fmt::runtime(format), v[v.size() / 2]),
                     fmt::format(fmt::runtime(format), v.back()));
}

void Download(size_t mb) {
  constexpr int kRuns = 5;
  const size_t bytes = mb << 20;
  zavo::bench::ChildServer child;
  auto [url, digest] = ServeInChild(bytes, child);
  zavo::testing::TempTree dir;
  const double size_mb = static_cast<double>(mb);
  std::vector<double> direct_wall, direct_mbs, direct_cpu, agent_wall, agent_mbs, agent_cpu, ratio;
  long rss_growth_kb = 0;
  for (int i = 0; i < kRuns; ++i) {
    const Run c = CurlAndDigest(url, dir.Path("curl.bin"));
    std::remove(dir.Path("curl.bin").c_str());
    const Run a = Agent(url, digest, bytes, dir.Path("agent.bin"));
    std::remove(dir.Path("agent.bin").c_str());
    direct_wall.push_back(c.wall_s);
    direct_mbs.push_back(size_mb / c.wall_s);
    direct_cpu.push_back(c.cpu_s);
    agent_wall.push_back(a.wall_s);
    agent_mbs.push_back(size_mb / a.wall_s);
    agent_cpu.push_back(a.cpu_s);
    ratio.push_back(a.wall_s / c.wall_s);
    rss_growth_kb = std::max(rss_growth_kb, a.rss_growth_kb);
  }
  child.stop.Reset();
  waitpid(child.pid, nullptr, 0);
  std::printf("download of %zu MB from the loopback artifact server, %d runs each, alternately\n", mb, kRuns);
  std::printf("  curl -o, then openssl dgst -sha256:  wall s %s; MB/s %s; CPU s %s\n",
              Spread(direct_wall, "{:.3f}").c_str(), Spread(direct_mbs, "{:.1f}").c_str(),
              Spread(direct_cpu, "{:.3f}").c_str());
  std::printf("  agent download with SHA-256:         wall s %s; MB/s %s; CPU s %s\n",
              Spread(agent_wall, "{:.3f}").c_str(), Spread(agent_mbs, "{:.1f}").c_str(),
              Spread(agent_cpu, "{:.3f}").c_str());
  std::printf("  agent wall / direct wall, run by run: %s\n", Spread(ratio, "{:.2f}").c_str());
  std::printf("  resident memory growth during the agent's download: %ld kB at most\n", rss_growth_kb);
}

void IdleMemory() {
  auto broker = zavo::testing::MosquittoBroker::Start();
  if (!broker) Die(broker.error().message());
  auto peer = zavo::testing::MqttTestClient::Connect((*broker)->address(), "connector");
  if (!peer || !(*peer)->Subscribe("edge/thing/request")) Die("cannot connect to the broker");
  zavo::testing::DdiServer ddi;
  if (!ddi.Start()) Die("cannot start the device-integration fake");
  zavo::testing::TempTree dir;
  zavo::testing::ProcessUnderTest::Launch run;
  run.program = zavo::testing::BinPath("zavo-software");
  run.args = {"-broker", (*broker)->address(), "-logFile=",      "-logLevel",
              "INFO",    "-storageLocation",   dir.Path("store")};
  run.dir = dir.root();
  auto p = zavo::testing::ProcessUnderTest::Start(run);
  if (!p) Die(p.error().message());
  if ((*peer)->WaitForMessages("edge/thing/request", 1, 20s).empty()) Die("no edge configuration request");
  const std::string answer = fmt::format(
      R"({{"deviceId":"zavo:SN1","tenantId":"t","policyId":"p","clientId":"c","authId":"a","token":"","serverAddress":"{}","enterprise":"t"}})",
      ddi.Url());
  (void)(*peer)->Publish("edge/thing/response", answer);
  if (!(*p)->WaitForOutput("ditto client subscribed", 20s)) Die((*p)->output());
  std::this_thread::sleep_for(2s);  // settle
  const int pid = (*p)->pid();
  const auto m = zavo::bench::ReadMemory(pid);
  std::printf(
      "idle zavo-software with its edge configuration: RSS %ld kB, PSS %ld kB, private %ld kB "
      "(Private_Dirty %ld kB), threads %ld\n",
      m.rss_kb, m.pss_kb, m.uss_kb, m.dirty_kb, zavo::bench::ProcValue(pid, "status", "Threads"));
  // This process links the agent's libraries, so the code pages both map count as shared above.
  std::printf("  private as if this benchmark did not run beside it: %s\n",
              zavo::bench::PrivateBesideUsText(pid).c_str());
  (*p)->Signal(SIGINT);
  (void)(*p)->Wait(20s);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? static_cast<size_t>(zavo::ParseInt(argv[1]).value_or(256)) : 256;
  Download(mb);  // first: the server's child is forked before this process starts any thread
  IdleMemory();
  return 0;
}
