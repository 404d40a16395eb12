// The connector benchmarks' rig: a plain local broker and a TLS cloud hub on loopback, the real
// zavo-connector between them (device files in a private /etc overlay), and one client on each broker.
// Start returns once the connector holds a terminal token and has answered the edge configuration
// request it causes, so routes in both directions are open. Needs root (mount namespace), like the
// end-to-end tests.
//
// The connector reaches the local broker on its Unix socket, as installed. Every TCP socket of the
// brokers has Nagle's algorithm off (set_tcp_nodelay): with mosquitto's default a small write that
// follows another one unanswered waits for the peer's delayed acknowledgement (about 40 ms), which the
// installed broker's Unix socket never does, and which a benchmark would count as the connector's.
#pragma once

#include <cerrno>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/process_probe.h"
#include "connector/tools/zavo-cloud-sim/records.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/paths.h"
#include "testing/process.h"
#include "testing/temp_tree.h"

namespace zavo::bench {

// For every broker of the rig (before any bridge section of its configuration).
inline constexpr const char* kNoDelay = "set_tcp_nodelay true\n";

struct ConnectorRig {
  // Lines added to the local broker's configuration (the hub's port and CA file are known by then).
  using LocalExtra = std::string (*)(int hub_port, const std::string& ca_file);

  std::unique_ptr<testing::MosquittoBroker> hub;
  std::unique_ptr<testing::MosquittoBroker> local;
  std::string ca_file;
  testing::TempTree device;
  std::unique_ptr<testing::ProcessUnderTest> connector;
  std::unique_ptr<testing::MqttTestClient> cloud;  // a client of the hub
  std::unique_ptr<testing::MqttTestClient> agent;  // a client of the local broker
  std::string serial;
  Clock::duration startup{};  // from starting the connector to its first edge configuration answer

  std::function<void(mqtt::Options&)> HubOptions() const {
    return [ca = ca_file](mqtt::Options& o) { o.tls = mqtt::TlsOptions{ca}; };
  }
  [[nodiscard]] int pid() const { return connector->pid(); }

  // Starts the brokers and the connector (logging at `log_level`) and hands over a token.
  static std::unique_ptr<ConnectorRig> Start(LocalExtra local_extra = nullptr,
                                             const std::string& log_level = "ERROR") {
    using namespace std::chrono_literals;
    auto rig = std::make_unique<ConnectorRig>();
    auto certs = testing::GetTestCertificates();
    if (!certs) Die(certs.error().message());
    rig->ca_file = certs->ca_file;
    testing::MosquittoBroker::Config tls;
    tls.mode = testing::MosquittoBroker::Mode::kTls;
    tls.extra = kNoDelay;
    auto hub = testing::MosquittoBroker::Start(tls);
    if (!hub) Die(hub.error().message());
    rig->hub = std::move(*hub);
    testing::MosquittoBroker::Config plain;
    plain.unix_socket = true;
    plain.extra = kNoDelay;
    if (local_extra) plain.extra += local_extra(rig->hub->port(), rig->ca_file);
    auto local = testing::MosquittoBroker::Start(plain);
    if (!local) Die(local.error().message());
    rig->local = std::move(*local);

    auto& device = rig->device;
    if (!device.WriteFile("etc/.moinfo", "[servicekey]\nkey=bench\n") ||
        !device.MakeDir("etc/zavo-connector") ||
        !device.WriteFile("bin/lsblk", "#!/bin/sh\necho BENCH-DISK\n", 0755) ||
        !device.WriteFile("bin/dmidecode", "#!/bin/sh\nexit 1\n", 0755) ||
        !device.WriteFile(
            "settings.json",
            fmt::format(R"({{"TLS":true,"CaCert":"{}","LogUploadUrl":"u","PrometheusAddress":"p",)"
                        R"("logFile":"","logLevel":"{}"}})",
                        rig->ca_file, log_level))) {
      Die("cannot write the device tree");
    }
    // The clients first, so that the start-up figure holds the connector's work only.
    auto cloud = testing::MqttTestClient::Connect(rig->hub->address(), "", rig->HubOptions());
    auto agent = testing::MqttTestClient::Connect(rig->local->address());
    if (!cloud || !agent) Die("cannot connect to the brokers");
    rig->cloud = std::move(*cloud);
    rig->agent = std::move(*agent);
    if (auto ok = rig->agent->Subscribe("edge/thing/response", 1); !ok) Die(ok.error().message());

    testing::ProcessUnderTest::Launch launch;
    launch.program = testing::SourcePath("connector/tools/with-private-etc");
    launch.args = {device.root(),
                   testing::BinPath("zavo-connector"),
                   "-configFile",
                   device.Path("settings.json"),
                   "-localAddress",
                   "unix://" + rig->local->unix_socket(),
                   "-address",
                   "mqtts://localhost:" + std::to_string(rig->hub->port()),
                   "-messageMapperConfig",
                   testing::SourcePath("connector/resources/examples/zavo-message-mapper.json")};
    const char* path = std::getenv("PATH");
    launch.extra_env = {"PATH=" + device.Path("bin") + ":" + (path ? path : "/usr/bin:/bin"),
                        "ZAVO_CIPHER_PASSPHRASE_FILE=" + device.Path("none")};
    launch.dir = testing::SourcePath("connector/resources/examples");
    const auto started = Clock::now();
    auto connector = testing::ProcessUnderTest::Start(launch);
    if (!connector) Die(connector.error().message());
    rig->connector = std::move(*connector);

    // Wait for the DevSn file, then hand over the token (the connector stops itself without one).
    for (int i = 0; i < 2000 && rig->serial.empty(); ++i) {
      std::string text = device.Read("etc/zavo-connector/DevSn");
      auto at = text.find("\"DevSn\": \"");
      if (at != std::string::npos) rig->serial = text.substr(at + 10, 32);
      if (rig->serial.empty()) std::this_thread::sleep_for(5ms);
    }
    if (rig->serial.size() != 32) Die("no device serial:\n" + rig->connector->output());
    auto token = connector::cloudsim::EncodeTerminalToken("bench-token", "bench");
    if (!token) Die(token.error().message());
    // Repeat the token until the connector answers (its cloud subscription may not be in place yet).
    bool answered = false;
    // Often, so that the start-up figure is the connector's and not this loop's.
    for (int i = 0; i < 1000 && !answered; ++i) {
      (void)rig->cloud->Publish("terminal/" + rig->serial, *token, 1);
      answered = !rig->agent->WaitForMessages("edge/thing/response", 1, 20ms).empty();
    }
    if (!answered) Die("the connector did not answer:\n" + rig->connector->output());
    rig->startup = Clock::now() - started;
    return rig;
  }

  // A cloud command record for the device, `n` its correlation ID, with a value of `value_bytes`.
  [[nodiscard]] std::string Command(int n, size_t value_bytes = 0) const {
    std::string value = value_bytes
                            ? fmt::format(R"({{"req_id":"bench","pad":"{}"}})", std::string(value_bytes, 'x'))
                            : std::string(R"({"req_id":"bench"})");
    auto record = connector::cloudsim::EncodeCommand(
        {"DOWNLOAD", "TERMINAL_DIAGNOSTICS", value, fmt::format("b{}", n), 0, serial});
    if (!record) Die(record.error().message());
    return std::move(*record);
  }
  // A Ditto telemetry message as an agent sends it on "e", with a value of `value_bytes`.
  [[nodiscard]] std::string Telemetry(size_t value_bytes = 0) const {
    return fmt::format(R"({{"topic":"zavo/{}/things/live/messages/diagnosis","headers":{{"content-type":)"
                       R"("application/json"}},"path":"/features/transaction/outbox/messages/diagnosis",)"
                       R"("value":{{"req_id":"r","result":"{}"}}}})",
                       serial, value_bytes ? std::string(value_bytes, 'x') : std::string("ok"));
  }

  void Stop() {
    using namespace std::chrono_literals;
    connector->Signal(SIGTERM);
    (void)connector->Wait(30s);
  }
};

}  // namespace zavo::bench
