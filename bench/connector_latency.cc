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
#include "bench/process_probe.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/process.h"
#include "testing/temp_tree.h"

namespace {

using namespace std::chrono_literals;
using Clock = zavo::bench::Clock;
using zavo::bench::Arrivals;
using zavo::bench::CpuSeconds;
using zavo::bench::MedianMicros;
using zavo::bench::Memory;
using zavo::bench::ReadMemory;
using zavo::bench::ProcValue;
using zavo::testing::MosquittoBroker;
using zavo::testing::MqttTestClient;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "connector_latency: %s\n", what.c_str());
  std::exit(1);
}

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
    zavo::testing::ProcessUnderTest::Launch launch;
    launch.program = source + "/connector/tools/with-private-etc";
    launch.args = {device.root(),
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
    launch.extra_env = {"PATH=" + device.Path("bin") + ":" + (path ? path : "/usr/bin:/bin"),
                      "ZAVO_CIPHER_PASSPHRASE_FILE=" + device.Path("none")};
    launch.dir = source + "/connector/resources/examples";
    auto connector = zavo::testing::ProcessUnderTest::Start(launch);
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
    const Memory idle = ReadMemory(pid);
    (void)Trip(**sender, "terminal/" + serial, routed_arrivals, 20, serial);  // warm up
    double cpu_before = CpuSeconds(pid);
    auto routed = Trip(**sender, "terminal/" + serial, routed_arrivals, n, serial);
    double cpu_after = CpuSeconds(pid);
    const Memory load = ReadMemory(pid);
    long peak_rss = ProcValue(pid, "status", "VmHWM");

    double d = MedianMicros(direct), r = MedianMicros(routed);
    std::printf("through zavo-connector: median %.1f us over %d messages\n", r, n);
    std::printf("ratio connector/direct: %.2f\n", d > 0 ? r / d : 0.0);
    std::printf("connector CPU time:     %.1f us per routed message\n", (cpu_after - cpu_before) * 1e6 / n);
    std::printf("connector memory:       RSS %ld kB idle, %ld kB after load (peak %ld kB)\n", idle.rss_kb,
                load.rss_kb, peak_rss);
    // Most of the resident set is library code shared with every other process that maps it.
    std::printf("                        PSS %ld kB idle, %ld kB after load\n", idle.pss_kb, load.pss_kb);
    std::printf("                        private (USS) %ld kB idle, %ld kB after load\n", idle.uss_kb,
                load.uss_kb);
    (*connector)->Signal(SIGTERM);
    (void)(*connector)->Wait(30s);
  }
  return 0;
}
