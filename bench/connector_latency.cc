// connector_latency: how much a cloud command's trip to the agents costs when it goes through
// zavo-connector, against the same publish-to-receive through one broker alone.
//
// In one run: a plain local broker and a TLS cloud hub on loopback, the real zavo-connector between
// them (device files in a private /etc overlay). Prints the median latency of both paths, their ratio,
// the connector's CPU time per routed message (/proc/<pid>/stat) and its resident memory idle and
// under load (/proc/<pid>/status). Needs root (mount namespace), like the end-to-end tests.
//
//   connector_latency [messages]     (default 500)
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "connector/tools/zavo-cloud-sim/records.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/process.h"
#include "testing/temp_tree.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zavo::testing::MosquittoBroker;
using zavo::testing::MqttTestClient;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "connector_latency: %s\n", what.c_str());
  std::exit(1);
}

double MedianMicros(std::vector<Clock::duration> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return std::chrono::duration<double, std::micro>(samples[samples.size() / 2]).count();
}

// utime + stime of a process, in seconds.
double CpuSeconds(int pid) {
  auto stat = zavo::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return 0;
  // Fields after the command name, which is in parentheses and may hold blanks.
  auto close = stat->rfind(')');
  auto fields = zavo::Fields(std::string_view(*stat).substr(close + 2));
  // fields[0] is the state (field 3); utime is field 14, stime field 15.
  double ticks =
      static_cast<double>(zavo::ParseInt(fields[11]).value_or(0) + zavo::ParseInt(fields[12]).value_or(0));
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long StatusKb(int pid, std::string_view key) {
  auto status = zavo::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status) return 0;
  for (auto line : zavo::Split(*status, '\n')) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      auto f = zavo::Fields(line.substr(key.size() + 1));
      return f.empty() ? 0 : static_cast<long>(zavo::ParseInt(f[0]).value_or(0));
    }
  }
  return 0;
}

// The proportional share of the process's resident memory, in kB (shared library pages divided among
// the processes that map them).
long PssKb(int pid) {
  auto rollup = zavo::ReadFile(fmt::format("/proc/{}/smaps_rollup", pid));
  if (!rollup) return 0;
  for (auto line : zavo::Split(*rollup, '\n')) {
    if (line.starts_with("Pss:")) {
      auto f = zavo::Fields(line.substr(4));
      return f.empty() ? 0 : static_cast<long>(zavo::ParseInt(f[0]).value_or(0));
    }
  }
  return 0;
}

// Stamps the arrival of every message of one subscription on the receiving connection's delivery
// thread, so a trip is measured from the publish call to the arrival itself: no PUBACK wait on the
// sending side and no scan over the messages received so far.
class Arrivals {
 public:
  zavo::mqtt::MessageHandler Handler() {
    return [this](const zavo::mqtt::Message&) {
      auto now = Clock::now();
      {
        std::lock_guard lock(mu_);
        ++count_;
        last_ = now;
      }
      cv_.notify_all();
    };
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // The arrival time of message number `n` (counted from 1); nullopt after the time-out.
  std::optional<Clock::time_point> WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return count_ >= n; })) return std::nullopt;
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t count_ = 0;        // guarded by mu_
  Clock::time_point last_;  // guarded by mu_
};

// Publishes n records on the hub, one at a time, and waits for each to arrive at the receiver.
std::vector<Clock::duration> Trip(MqttTestClient& sender, const std::string& topic, Arrivals& arrivals, int n,
                                  const std::string& serial) {
  std::vector<Clock::duration> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto record = zavo::connector::cloudsim::EncodeCommand(
        {"DOWNLOAD", "TERMINAL_DIAGNOSTICS", R"({"req_id":"bench"})", fmt::format("b{}", i), 0, serial});
    if (!record) Die(record.error().message());
    size_t before = arrivals.count();
    auto start = Clock::now();
    if (auto ok = sender.connection().Publish(topic, *record, 1, false); !ok) Die(ok.error().message());
    auto arrived = arrivals.WaitFor(before + 1, 10s);
    if (!arrived) Die("a message did not arrive");
    out.push_back(*arrived - start);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? static_cast<int>(zavo::ParseInt(argv[1]).value_or(500)) : 500;
  std::string source = ZAVO_SOURCE_DIR;

  auto local = MosquittoBroker::Start();
  if (!local) Die(local.error().message());
  MosquittoBroker::Config tls;
  tls.mode = MosquittoBroker::Mode::kTls;
  auto hub = MosquittoBroker::Start(tls);
  if (!hub) Die(hub.error().message());
  auto certs = zavo::testing::GetTestCertificates();
  if (!certs) Die(certs.error().message());
  auto tls_options = [&](zavo::mqtt::Options& o) { o.tls = zavo::mqtt::TlsOptions{certs->ca_file}; };

  // Baseline: the hub alone, publisher and subscriber on the same broker.
  {
    auto sender = MqttTestClient::Connect((*hub)->address(), "", tls_options);
    auto receiver = MqttTestClient::Connect((*hub)->address(), "", tls_options);
    if (!sender || !receiver) Die("cannot connect to the hub");
    Arrivals direct_arrivals;
    if (auto ok = (*receiver)->connection().Subscribe({{"bench/direct", 1}}, direct_arrivals.Handler(), 10s);
        !ok)
      Die(ok.error().message());
    (void)Trip(**sender, "bench/direct", direct_arrivals, 20, "");  // warm up
    auto direct = Trip(**sender, "bench/direct", direct_arrivals, n, "");
    std::printf("direct (hub only):      median %.1f us over %d messages\n", MedianMicros(direct), n);

    // Through the connector.
    zavo::testing::TempTree device;
    if (!device.WriteFile("etc/.moinfo", "[servicekey]\nkey=bench\n") ||
        !device.MakeDir("etc/zavo-connector") ||
        !device.WriteFile("bin/lsblk", "#!/bin/sh\necho BENCH-DISK\n", 0755) ||
        !device.WriteFile("bin/dmidecode", "#!/bin/sh\nexit 1\n", 0755) ||
        !device.WriteFile(
            "settings.json",
            fmt::format(R"({{"TLS":true,"CaCert":"{}","LogUploadUrl":"u","PrometheusAddress":"p",)"
                        R"("logFile":"","logLevel":"ERROR"}})",
                        certs->ca_file))) {
      Die("cannot write the device tree");
    }
    zavo::testing::ProcessUnderTest::Spec spec;
    spec.program = source + "/connector/tools/with-private-etc";
    spec.args = {device.root(),
                 std::string(ZAVO_BIN_DIR) + "/zavo-connector",
                 "-configFile",
                 device.Path("settings.json"),
                 "-localAddress",
                 (*local)->address(),
                 "-address",
                 "mqtts://localhost:" + std::to_string((*hub)->port()),
                 "-messageMapperConfig",
                 source + "/connector/resources/examples/zavo-message-mapper.json"};
    const char* path = std::getenv("PATH");
    spec.extra_env = {"PATH=" + device.Path("bin") + ":" + (path ? path : "/usr/bin:/bin"),
                      "ZAVO_CIPHER_PASSPHRASE_FILE=" + device.Path("none")};
    spec.dir = source + "/connector/resources/examples";
    auto connector = zavo::testing::ProcessUnderTest::Start(spec);
    if (!connector) Die(connector.error().message());

    auto agent = MqttTestClient::Connect((*local)->address());
    if (!agent) Die("cannot connect to the local broker");
    if (auto ok = (*agent)->Subscribe("edge/thing/response", 1); !ok) Die(ok.error().message());
    Arrivals routed_arrivals;
    if (auto ok = (*agent)->connection().Subscribe({{"command///req/#", 1}}, routed_arrivals.Handler(), 10s);
        !ok)
      Die(ok.error().message());

    // Wait for the DevSn file, then hand over the token (the connector stops itself without one).
    std::string serial;
    for (int i = 0; i < 200 && serial.empty(); ++i) {
      std::string text = device.Read("etc/zavo-connector/DevSn");
      auto at = text.find("\"DevSn\": \"");
      if (at != std::string::npos) serial = text.substr(at + 10, 32);
      if (serial.empty()) std::this_thread::sleep_for(50ms);
    }
    if (serial.size() != 32) Die("no device serial:\n" + (*connector)->output());
    auto token = zavo::connector::cloudsim::EncodeTerminalToken("bench-token", "bench");
    // Repeat the token until the connector answers (its cloud subscription may not be in place yet).
    bool answered = false;
    for (int i = 0; i < 100 && !answered; ++i) {
      (void)(*sender)->Publish("terminal/" + serial, *token, 1);
      answered = !(*agent)->WaitForMessages("edge/thing/response", 1, 200ms).empty();
    }
    if (!answered) Die("the connector did not answer:\n" + (*connector)->output());

    int pid = (*connector)->pid();
    std::this_thread::sleep_for(500ms);
    long idle_rss = StatusKb(pid, "VmRSS");
    long idle_anon = StatusKb(pid, "RssAnon");
    long idle_pss = PssKb(pid);
    (void)Trip(**sender, "terminal/" + serial, routed_arrivals, 20, serial);  // warm up
    double cpu_before = CpuSeconds(pid);
    auto routed = Trip(**sender, "terminal/" + serial, routed_arrivals, n, serial);
    double cpu_after = CpuSeconds(pid);
    long load_rss = StatusKb(pid, "VmRSS");
    long load_anon = StatusKb(pid, "RssAnon");
    long peak_rss = StatusKb(pid, "VmHWM");

    double d = MedianMicros(direct), r = MedianMicros(routed);
    std::printf("through zavo-connector: median %.1f us over %d messages\n", r, n);
    std::printf("ratio connector/direct: %.2f\n", d > 0 ? r / d : 0.0);
    std::printf("connector CPU time:     %.1f us per routed message\n", (cpu_after - cpu_before) * 1e6 / n);
    std::printf("connector memory:       %ld kB resident idle, %ld kB after load (peak %ld kB)\n", idle_rss,
                load_rss, peak_rss);
    // Most of the resident set is library code shared with every other process that maps it.
    std::printf("  of which private:     %ld kB idle, %ld kB after load; proportional set %ld kB idle\n",
                idle_anon, load_anon, idle_pss);
    (*connector)->Signal(SIGTERM);
    (void)(*connector)->Wait(30s);
  }
  return 0;
}
