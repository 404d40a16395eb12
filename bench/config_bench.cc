// The configuration agent's benchmark.
//
// 1. One poll that applies 100 env and 100 file tasks: the config feature on a loopback broker drains a
//    played device-integration server at its connect (temporary root). Wall and CPU time per task, next
//    to the same requests without applying (HTTP alone) and to the same file writes and store inserts
//    done directly. The played server runs in this process, so its CPU is in the whole agent's figure and
//    in the HTTP-alone figure alike: the agent's own work per task is the one minus the other, set
//    against the direct file writes and store inserts.
// 2. Idle memory of the zavo-config program with its edge configuration (private /etc and /var/lib), also
//    with the pages it shares only with this process (which links the same libraries) counted as its own.
// 3. The same program after a flood of triggers: its memory 30 s after, its requests to the server.
//
//   build/rel/bin/config-bench
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "bench/process_probe.h"
#include "configagent/internal/zavo/zavo.h"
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

double CpuNow() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Cost {
  double wall_us = 0;
  double cpu_us = 0;
};

template <class F>
Cost Measure(F f, int per) {
  const auto t0 = Clock::now();
  const double c0 = CpuNow();
  f();
  Cost c;
  c.wall_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / per;
  c.cpu_us = (CpuNow() - c0) * 1e6 / per;
  return c;
}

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
  configagent::ZavoOptions o;
  o.appliers.paths.root = tree.Path("root");
  o.appliers.set_process_env = false;
  o.servers.passphrase = "p";
  configagent::Zavo feature(logger, o);
  agent::EdgeConfiguration edge;
  edge.DeviceID = "zavo:SN1";
  edge.ClientId = "c";
  edge.Enterprise = "t";
  edge.Token = "tok";
  edge.ServerAddress = ddi.Url();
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

  // The file and store work done directly: one atomic write and one insert per task.
  log::NullLogger quiet;
  auto db = configagent::ZavoDB::Open(tree.Path("direct/data.db"), std::make_shared<log::NullLogger>());
  if (!db) return fmt::print(stderr, "store: {}\n", db.error().message()), 1;
  (void)MakeDirs(tree.Path("direct/files"), 0755);
  const Cost direct = Measure(
      [&] {
        for (int i = 0; i < 2 * kTasks; ++i) {
          configagent::ZavoConfig c;
          c.Key = fmt::format("K{}", i);
          c.Type = "env";
          c.Value = std::string(512, 'x');
          (void)(*db)->insert(c);
          (void)configagent::ReplaceFile(tree.Path(fmt::format("direct/files/f{}", i)), c.Value, 0644);
        }
      },
      2 * kTasks);

  fmt::print("poll applying {} env and {} file tasks ({} feedbacks)\n", kTasks, kTasks, feedbacks);
  fmt::print("  per task, whole agent:           wall {:8.1f} us  cpu {:8.1f} us\n", all.wall_us, all.cpu_us);
  fmt::print("  per task, HTTP alone:            wall {:8.1f} us  cpu {:8.1f} us\n", http.wall_us,
             http.cpu_us);
  fmt::print("  per task, direct file + insert:  wall {:8.1f} us  cpu {:8.1f} us\n", direct.wall_us,
             direct.cpu_us);
  const Cost own{all.wall_us - http.wall_us, all.cpu_us - http.cpu_us};
  fmt::print("  per task, agent minus HTTP:      wall {:8.1f} us  cpu {:8.1f} us\n", own.wall_us, own.cpu_us);
  fmt::print("  agent minus HTTP, against direct: {:.2f}x wall, {:.2f}x cpu\n",
             own.wall_us / (direct.wall_us > 0 ? direct.wall_us : 1),
             own.cpu_us / (direct.cpu_us > 0 ? direct.cpu_us : 1));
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

int IdleMemory() {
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
  run.args = {device.root(), zavo::testing::BinPath("zavo-config"),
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

int main() {
  if (int rc = PollBenchmark(); rc != 0) return rc;
  return IdleMemory();
}
