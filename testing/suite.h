// The suite on loopback for end-to-end tests and benchmarks: the local broker as a device runs it, a TLS
// broker playing the cloud hub, the real zavo-connector between them, and agent programs on the local
// broker.
//
// The local broker is the device's (device/broker: anonymous clients refused, the ACL): the suite runs
// the set-up step zavo-setup-broker into its work tree first, and every program connects under the user
// and password that the step wrote into its settings file. The test's own clients (ConnectLocal) are a
// watcher that may read everything and publish nothing; ConnectLocalAs speaks as one of the programs.
//
// ConnectorRun starts the zavo-connector binary on its real fixed paths inside a private view of /etc
// (connector/tools/with-private-etc; needs root or unprivileged overlay mounts), with stand-ins for
// dmidecode and lsblk first on its PATH and no cipher pass-phrase file (the built-in default applies).
//
// Suite brings everything up in one call: both brokers, the connector with the example mapper
// configuration (connector/resources/examples, whose .proto files are found from there), and the cloud's
// terminal token, so that the connector answers edge-configuration requests from then on. Agents are
// then started with StartAgent against the local broker.
//
//   auto suite = testing::Suite::Start();
//   ASSERT_THAT(suite, IsOk());
//   testing::Suite::AgentLaunch agent_launch;   // (field by field: g++ 12 warns on partial designated lists)
//   agent_launch.program = "zavo-transaction";
//   agent_launch.env = std::vector<std::string>{"PATH=" + standin_bin};
//   auto agent = (*suite)->StartAgent(agent_launch);
//   ASSERT_THAT((*suite)->cloud().Subscribe("terminal/"), IsOk());
//   ASSERT_THAT((*suite)->SendCommand({"DOWNLOAD", "TERMINAL_DIAGNOSTICS", json, "m-1"}), IsOk());
//   auto got = (*suite)->cloud().WaitForMessages("terminal/", 1, 20s);
//   auto record = testing::DecodeCloudRecord(got[0].payload);   // payload read with telemetry.proto
//
// Nothing here uses GoogleTest: failures are returned, so benchmarks can use it as well.
// Thread-safety: a Suite and a ConnectorRun belong to the test's thread; the MQTT clients they hand out
// are thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connector/tools/zavo-cloud-sim/records.h"
#include "platform/base/error.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/paths.h"
#include "testing/process.h"
#include "testing/temp_tree.h"

namespace zavo::testing {

// connector/resources/examples and the mapper configuration in it.
[[nodiscard]] std::string ExamplesDir();
[[nodiscard]] std::string ExampleMapperConfig();

// The device the connector believes it runs on.
struct DeviceFiles {
  std::string service_key = "svc-key-1";
  std::string cpu_ids = "Handle 0x0004\n\tID: 57 06 05 00 FF FB EB BF\n";
  std::string disk_serials = "DISK-A\nDISK-B\n";
};

// One zavo-connector process. Its tree root() holds etc/ (laid over /etc), bin/ (the stand-ins) and the
// settings file.
class ConnectorRun {
 public:
  explicit ConnectorRun(const DeviceFiles& device = {});
  // Rewrites the device files; a failure is reported by the next Start.
  void SetDevice(const DeviceFiles& device);
  // Writes the settings file handed over with -configFile; a failure is reported by the next Start.
  void WriteSettings(const std::string& json);

  // Starts zavo-connector with the settings file (when written) and the arguments, in the examples
  // directory.
  [[nodiscard]] Status Start(const std::vector<std::string>& args);

  [[nodiscard]] ProcessUnderTest& process() { return *process_; }
  [[nodiscard]] bool started() const { return process_ != nullptr; }
  [[nodiscard]] std::string DevSnFile() const;
  [[nodiscard]] unsigned DevSnMode() const;
  // The serial from the DevSn file ("" while there is none).
  [[nodiscard]] std::string Serial() const;
  // Waits for the end and returns the exit code (-1 on a time-out or a signal).
  [[nodiscard]] int ExitCode(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  [[nodiscard]] TempTree& root() { return root_; }

 private:
  void Note(const Status& s);

  TempTree root_;
  Status setup_;  // the first failure of writing the tree
  std::unique_ptr<ProcessUnderTest> process_;
};

// A program's user on the local broker, as the set-up step wrote it into the program's settings file.
struct BrokerLogin {
  std::string username;
  std::string password;
};
// Runs the set-up step device/zavo-setup-broker into root (the broker's password file and each
// program's settings file below root/etc) and returns each program's user from its settings file.
[[nodiscard]] Result<std::map<std::string, BrokerLogin>> SetUpDeviceBroker(const std::string& root);

class Suite {
 public:
  struct Options {
    DeviceFiles device;
    // Keys laid over the connector's settings file (TLS to the hub with the test CA, the example
    // addresses "https://ddi.example", "https://upload.example", "https://gateway.example", authId).
    nlohmann::json settings = nlohmann::json::object();
    std::string log_level = "DEBUG";
    // The terminal token the cloud sends at start; none when empty (Start then returns once the router
    // has started, which needs INFO lines in the log; the connector stops itself 5 seconds later).
    std::string token = "suite-terminal-token";
    std::string enterprise = "suite-enterprise";
    std::vector<std::string> connector_args;  // added after the suite's own
    // The connector, the agents and the test's clients reach the local broker on its Unix socket, as on
    // a device, instead of its TCP port.
    bool over_socket = false;
  };

  // Starts both brokers and the connector, and hands over the token: returns once the connector has
  // answered the edge-configuration request that the token causes.
  [[nodiscard]] static Result<std::unique_ptr<Suite>> Start(Options options);
  [[nodiscard]] static Result<std::unique_ptr<Suite>> Start() { return Start(Options{}); }
  ~Suite();
  Suite(const Suite&) = delete;
  Suite& operator=(const Suite&) = delete;

  [[nodiscard]] MosquittoBroker& local() { return *local_; }
  [[nodiscard]] MosquittoBroker& hub() { return *hub_; }
  [[nodiscard]] ConnectorRun& connector() { return connector_; }
  // The device serial (32 hex digits) and thing ID ("zavo:" + serial).
  [[nodiscard]] const std::string& serial() const { return serial_; }
  [[nodiscard]] std::string thing_id() const { return "zavo:" + serial_; }
  [[nodiscard]] const std::string& ca_file() const { return ca_file_; }
  // The suite's own client on the hub: the cloud. Subscribe to "terminal/" here to see what the
  // connector sends.
  [[nodiscard]] MqttTestClient& cloud() { return *cloud_; }
  // A work directory that lives as long as the suite.
  [[nodiscard]] TempTree& work() { return work_; }

  using Credentials = BrokerLogin;
  // The program's (e.g. "zavo-metrics"); empty when the set-up step made none for it.
  [[nodiscard]] Credentials CredentialsOf(const std::string& program) const;
  // The address the suite's programs and clients reach the local broker at (Options::over_socket).
  [[nodiscard]] const std::string& local_address() const { return local_address_; }
  // The local broker's address and the program's user: "-broker", address, "-username", ..., "-password", ...
  [[nodiscard]] std::vector<std::string> BrokerArgs(const std::string& program) const;
  // The root below which the set-up step wrote the broker's password file and the settings files.
  [[nodiscard]] std::string device_root() const { return work_.Path("device"); }

  // New clients of the local broker and of the hub. ConnectLocal's client receives everything and may
  // publish nothing (the broker drops what it publishes); ConnectLocalAs's has the program's rights.
  [[nodiscard]] Result<std::unique_ptr<MqttTestClient>> ConnectLocal();
  [[nodiscard]] Result<std::unique_ptr<MqttTestClient>> ConnectLocalAs(const std::string& program);
  [[nodiscard]] Result<std::unique_ptr<MqttTestClient>> ConnectHub();

  // Publishes a cloud command on the device's terminal topic from the cloud client (msg_time now,
  // devsn the serial when command.devsn is empty).
  [[nodiscard]] Status SendCommand(connector::cloudsim::CommandSpec command);
  [[nodiscard]] Status SendToken(const std::string& token, const std::string& enterprise);

  struct AgentLaunch {
    std::string program;            // a program of the build (e.g. "zavo-transaction") or a path
    std::vector<std::string> args;  // after BrokerArgs of the program (named by the path's last part)
    // The whole environment; the test's own when unset. Agents that run system programs get a PATH
    // naming a stand-in directory only.
    std::optional<std::vector<std::string>> env;
    std::vector<std::string> extra_env;
    std::string dir;  // working directory; a fresh one below work() when empty
  };
  // Starts an agent against the local broker. The process is the caller's; it is killed when dropped.
  [[nodiscard]] Result<std::unique_ptr<ProcessUnderTest>> StartAgent(AgentLaunch launch);

  // Stops the connector with SIGTERM; fails unless it ends with 0 within the time-out.
  [[nodiscard]] Status StopConnector(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  Suite() = default;

  TempTree work_;
  std::unique_ptr<MosquittoBroker> local_;
  std::string local_address_;
  std::unique_ptr<MosquittoBroker> hub_;
  std::string ca_file_;
  ConnectorRun connector_;
  std::string serial_;
  std::map<std::string, Credentials> credentials_;  // per program, from the set-up step's settings files
  std::unique_ptr<MqttTestClient> cloud_;
  int agents_ = 0;
  int watchers_ = 0;
};

// A MessageInfo record as the cloud receives it, its payload read with the .proto files of a directory
// (by default the examples directory, whose telemetry.proto the example mapper names).
struct CloudRecord {
  std::string type;  // MessageType name
  std::string msg_id;
  int64_t msg_time = 0;
  std::string devsn;
  std::string type_url;
  nlohmann::json payload;  // the payload message as JSON, field names as in the .proto file
};
[[nodiscard]] Result<CloudRecord> DecodeCloudRecord(std::string_view bytes,
                                                    const std::string& proto_dir = "");

}  // namespace zavo::testing
