/*
 * Brings up two brokers, zavo-connector and the test's MQTT clients in the order they depend on
 * each other, and decodes cloud records. Suite::Start runs the set-up step first, because the
 * local broker and the logins come from its files, then the hub, whose CA file the connector's
 * settings and the cloud client need. ConnectorRun remembers a failed write of its files until its
 * own Start. The later Suite methods work from the addresses, logins and serial stored by
 * Suite::Start. DecodeCloudRecord needs no suite: it reads the envelope, then the payload by
 * .proto files loaded at run time.
 */
#include "testing/suite.h"

#include <dirent.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

#include <fmt/format.h>
#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include "api/proto/mqtt/message.pb.h"
#include "connector/config/identity.h"
#include "connector/resources/protobuf/messages/schema.h"
#include "platform/base/fs.h"
#include "testing/wait.h"

namespace zavo::testing {

using namespace std::chrono_literals;

namespace {

// How long the suite waits for each step of bringing it up.
constexpr auto kStepWait = 20s;

// The test's own clients on the local broker: they may read everything and publish nothing. The
// device's broker ties client IDs to users, so each watcher at a time has a user of its own.
constexpr char kWatcher[] = "zavo-test-watcher-";
constexpr char kWatcherPassword[] = "watcher-password";
// The number of watcher users on the local broker; ConnectLocal goes round them, so more than this
// many watchers alive at once would share a user.
constexpr int kWatchers = 8;

// Runs the set-up step from the source tree into root, with the sample settings of the source tree.
Status RunSetUpStep(const std::string& root) {
  ProcessUnderTest::Launch launch;
  launch.program = SourcePath("device/zavo-setup-broker");
  launch.args = {"--root", root, "--samples", SourcePath("device/settings")};
  auto p = ProcessUnderTest::Start(launch);
  if (!p) return WrapErr(p, "cannot run zavo-setup-broker");
  auto status = (*p)->Wait(kStepWait);
  // No status (the wait failed) and a non-zero exit code are both failures; the step's output goes
  // into the message, as it is the only trace of the cause.
  if (!status || status->exit_code != 0) return Fail("zavo-setup-broker failed: " + (*p)->output());
  return kOk;
}

}  // namespace

std::string ExamplesDir() { return SourcePath("connector/resources/examples"); }
std::string ExampleMapperConfig() { return ExamplesDir() + "/zavo-message-mapper.json"; }

// ---- ConnectorRun ----

ConnectorRun::ConnectorRun(const DeviceFiles& device) {
  SetDevice(device);
  Note(root_.MakeDir("etc/zavo-connector"));
}

void ConnectorRun::Note(const Status& s) {
  // Keeps the first failure only, since later ones are often its consequence. Nothing clears it,
  // so a failed write makes each later Start of this object fail, even after a successful rewrite.
  if (!s && setup_) setup_ = s;
}

void ConnectorRun::SetDevice(const DeviceFiles& device) {
  Note(root_.WriteFile("etc/.moinfo", "[servicekey]\nkey = " + device.service_key + "\n"));
  Note(root_.WriteFile("bin/dmidecode", "#!/bin/sh\nprintf '%s' '" + device.cpu_ids + "'\n", 0755));
  Note(root_.WriteFile("bin/lsblk", "#!/bin/sh\nprintf '%s' '" + device.disk_serials + "'\n", 0755));
}

void ConnectorRun::WriteSettings(const std::string& json) { Note(root_.WriteFile("settings.json", json)); }

Status ConnectorRun::Start(const std::vector<std::string>& args) {
  if (!setup_) return WrapErr(setup_, "cannot write the connector's tree");
  // The order matters: the wrapper's own argument, the tree, comes first, then the program to run,
  // then that program's arguments.
  std::vector<std::string> all = {root_.root(), BinPath("zavo-connector")};
  // An empty settings file counts as none, and -configFile is left out.
  if (!root_.Read("settings.json").empty()) {
    all.push_back("-configFile");
    all.push_back(root_.Path("settings.json"));
  }
  all.insert(all.end(), args.begin(), args.end());
  ProcessUnderTest::Launch launch;
  launch.program = SourcePath("connector/tools/with-private-etc");
  launch.args = all;
  const char* path = std::getenv("PATH");
  launch.extra_env = {"PATH=" + root_.Path("bin") + ":" + (path ? path : "/usr/bin:/bin"),
                      "ZAVO_CIPHER_PASSPHRASE_FILE=" + root_.Path("no-passphrase-file")};
  launch.dir = ExamplesDir();
  auto p = ProcessUnderTest::Start(launch);
  if (!p) return WrapErr(p, "cannot start zavo-connector");
  process_ = std::move(*p);
  return {};
}

std::string ConnectorRun::DevSnFile() const { return root_.Read("etc/zavo-connector/DevSn"); }

unsigned ConnectorRun::DevSnMode() const {
  struct stat st{};
  if (stat(root_.Path("etc/zavo-connector/DevSn").c_str(), &st) != 0) return 0;
  // Permission bits only, without the file type: 0100600 gives 0600. A result of 0 can thus mean
  // no file or a file without permissions.
  return st.st_mode & 0777;
}

std::string ConnectorRun::Serial() const {
  // A record that does not decode gives "" just as one without a serial does, so a caller can poll
  // this while the connector is still writing the file.
  auto record = connector::DecodeCustomMetadata(DevSnFile());
  return record ? record->DevSn.value_or("") : "";
}

int ConnectorRun::ExitCode(std::chrono::milliseconds timeout) {
  if (!process_) return -1;
  auto status = process_->Wait(timeout);
  if (!status) return -1;
  return status->exit_code;
}

// ---- Suite ----

Result<std::map<std::string, BrokerLogin>> SetUpDeviceBroker(const std::string& root) {
  ZAVO_RETURN_IF_ERROR(RunSetUpStep(root));
  std::map<std::string, BrokerLogin> logins;
  for (const std::string& program : ShippedPrograms()) {
    // The connector's settings name its login on the local broker localUsername and localPassword;
    // the other programs use the plain names. A missing key gives an empty string here, not an
    // error.
    const bool connector = program == "zavo-connector";
    auto text = ReadFile(root + "/etc/" + program + "/settings.json");
    if (!text) return WrapErr(text, "the set-up step's settings of " + program);
    // Parsing without exceptions yields a discarded value on bad JSON, which the object check
    // below turns into a returned failure.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return Fail("the set-up step's settings of " + program + " are no JSON object");
    logins[program] = {json.value(connector ? "localUsername" : "username", ""),
                       json.value(connector ? "localPassword" : "password", "")};
  }
  return logins;
}

Result<std::unique_ptr<Suite>> Suite::Start(Options options) {
  std::unique_ptr<Suite> s(new Suite());
  // The device's broker: the set-up step's users and password file, the installed settings and ACL.
  auto logins = SetUpDeviceBroker(s->device_root());
  if (!logins) return std::unexpected(logins.error());
  s->credentials_ = std::move(*logins);
  MosquittoBroker::Config device;
  device.mode = MosquittoBroker::Mode::kDevice;
  device.device_root = s->device_root();
  for (int i = 0; i < kWatchers; ++i) {
    // Each watcher needs both a password entry and an ACL section. For i = 0 the section is "user
    // zavo-test-watcher-0" followed by "topic read #", which grants reading and no writing.
    device.users[kWatcher + std::to_string(i)] = kWatcherPassword;
    device.acl += fmt::format("user {}{}\ntopic read #\n", kWatcher, i);
  }
  auto local = MosquittoBroker::Start(device);
  if (!local) return WrapErr(local, "cannot start the local broker");
  s->local_ = std::move(*local);
  // Chosen once here; the connector, the agents and the test's local clients all take the address
  // from this field.
  s->local_address_ = options.over_socket ? "unix://" + s->local_->unix_socket() : s->local_->address();
  MosquittoBroker::Config tls;
  tls.mode = MosquittoBroker::Mode::kTls;
  auto hub = MosquittoBroker::Start(tls);
  if (!hub) return WrapErr(hub, "cannot start the cloud hub");
  s->hub_ = std::move(*hub);
  auto certs = GetTestCertificates();
  if (!certs) return WrapErr(certs, "cannot make the test certificates");
  // Stored before the settings are built and before ConnectHub, which both read it.
  s->ca_file_ = certs->ca_file;

  // The connector reads this file and not the one the set-up step wrote, so its login has to be
  // carried over.
  nlohmann::json settings = {{"TLS", true},
                             {"CaCert", s->ca_file_},
                             {"HttpAddress", "https://ddi.example"},
                             {"LogUploadUrl", "https://upload.example"},
                             {"PrometheusAddress", "https://gateway.example"},
                             {"authId", "auth-1"},
                             {"localUsername", s->CredentialsOf("zavo-connector").username},
                             {"localPassword", s->CredentialsOf("zavo-connector").password}};
  // Replaces whole top-level keys: an object given in the options takes the place of the suite's
  // value and is not merged into it.
  settings.update(options.settings);
  s->connector_.SetDevice(options.device);
  s->connector_.WriteSettings(settings.dump());

  auto cloud = s->ConnectHub();
  if (!cloud) return WrapErr(cloud, "cannot connect the cloud client");
  s->cloud_ = std::move(*cloud);
  // The answer that the token causes shows that the connector holds it.
  auto watcher = s->ConnectLocal();
  if (!watcher) return WrapErr(watcher, "cannot connect to the local broker");
  // Subscribed before the connector starts, so the answer cannot pass unseen.
  if (auto ok = (*watcher)->Subscribe("edge/thing/response"); !ok) return std::unexpected(ok.error());

  std::vector<std::string> args = {"-localAddress",
                                   s->local_address_,
                                   "-address",
                                   "mqtts://localhost:" + std::to_string(s->hub_->port()),
                                   "-logFile",
                                   "",
                                   "-logLevel",
                                   options.log_level,
                                   "-messageMapperConfig",
                                   ExampleMapperConfig()};
  args.insert(args.end(), options.connector_args.begin(), options.connector_args.end());
  if (auto ok = s->connector_.Start(args); !ok) return std::unexpected(ok.error());
  auto& process = s->connector_.process();
  // The identity comes first; the token loop below then covers the router's start, so nothing here
  // depends on the log level.
  if (!WaitUntil([&] { return s->connector_.Serial().size() == 32 || !process.Running(); }, kStepWait) ||
      !process.Running()) {
    return Fail("zavo-connector wrote no device serial:\n" + process.output());
  }
  s->serial_ = s->connector_.Serial();
  if (options.token.empty()) {
    if (!process.WaitForOutput("Message bus router started.", kStepWait)) {
      return Fail("zavo-connector did not start its router:\n" + process.output());
    }
    return s;
  }

  // The router's cloud subscription may be made a little after its start line, and the hub drops a
  // token sent before it: wait until the hub holds it, then hand the token over once.
  if (!s->hub_->WaitForSubscription("terminal/" + s->serial_, kStepWait)) {
    return Fail("zavo-connector did not subscribe its terminal topic on the hub:\n" + process.output());
  }
  if (auto ok = s->SendToken(options.token, options.enterprise); !ok) return std::unexpected(ok.error());
  if (!(*watcher)->WaitForMessages("edge/thing/response", 1, kStepWait).empty()) return s;
  return Fail("zavo-connector did not answer after the terminal token:\n" + process.output());
}

// Waits at most 10 seconds for the connector's orderly end. The members then go in reverse order
// of declaration: the connector before both brokers, and the work tree, which holds the local
// broker's files, last.
Suite::~Suite() {
  // Agents are the caller's; the connector goes before the brokers it is connected to.
  if (connector_.started() && connector_.process().Running()) {
    connector_.process().Signal(SIGTERM);
    (void)connector_.process().Wait(10s);
  }
}

Suite::Credentials Suite::CredentialsOf(const std::string& program) const {
  auto it = credentials_.find(program);
  // A lookup without insertion: an unknown program gets empty credentials, which ConnectLocalAs
  // reports as a failure but BrokerArgs passes on as empty arguments.
  return it == credentials_.end() ? Credentials{} : it->second;
}

std::vector<std::string> Suite::BrokerArgs(const std::string& program) const {
  const Credentials c = CredentialsOf(program);
  return {"-broker", local_address_, "-username", c.username, "-password", c.password};
}

namespace {
Result<std::unique_ptr<MqttTestClient>> ConnectAs(const std::string& address, const std::string& user,
                                                  const std::string& password) {
  return MqttTestClient::Connect(address, "", [&](mqtt::Options& o) {
    o.username = user;
    o.password = password;
  });
}
}  // namespace

Result<std::unique_ptr<MqttTestClient>> Suite::ConnectLocal() {
  // Suite::Start takes number 0 for its own watcher, so the first call from a test gets number 1;
  // the eighth gets number 0 again.
  return ConnectAs(local_address_, kWatcher + std::to_string(watchers_++ % kWatchers), kWatcherPassword);
}

Result<std::unique_ptr<MqttTestClient>> Suite::ConnectLocalAs(const std::string& program) {
  const Credentials c = CredentialsOf(program);
  if (c.username.empty()) return Fail("the set-up step made no user for " + program);
  return ConnectAs(local_address_, c.username, c.password);
}

Result<std::unique_ptr<MqttTestClient>> Suite::ConnectHub() {
  return MqttTestClient::Connect(hub_->address(), "",
                                 [this](mqtt::Options& o) { o.tls = mqtt::TlsOptions{ca_file_}; });
}

Status Suite::SendCommand(connector::cloudsim::CommandSpec command) {
  // Only an empty devsn is filled in. The topic carries the suite's serial either way, so a test
  // can send this connector a record that names another device.
  if (command.devsn.empty()) command.devsn = serial_;
  auto record = connector::cloudsim::EncodeCommand(command);
  if (!record) return std::unexpected(record.error());
  return cloud_->Publish("terminal/" + serial_, *record, 1);
}

Status Suite::SendToken(const std::string& token, const std::string& enterprise) {
  auto record = connector::cloudsim::EncodeTerminalToken(token, enterprise);
  if (!record) return std::unexpected(record.error());
  return cloud_->Publish("terminal/" + serial_, *record, 1);
}

Result<std::unique_ptr<ProcessUnderTest>> Suite::StartAgent(AgentLaunch agent) {
  ProcessUnderTest::Launch launch;
  launch.program = BinPath(agent.program);
  // The login goes by the last part of the path: "/opt/x/zavo-metrics" gives "zavo-metrics".
  // Without a slash rfind returns npos, and npos + 1 is 0, so the whole name is used.
  launch.args = BrokerArgs(agent.program.substr(agent.program.rfind('/') + 1));
  launch.args.insert(launch.args.end(), agent.args.begin(), agent.args.end());
  launch.env = std::move(agent.env);
  launch.extra_env = std::move(agent.extra_env);
  launch.dir = agent.dir;
  if (launch.dir.empty()) {
    // The counter rises only for agents without a directory of their own, so these get agent-1,
    // agent-2 and so on, and no two share one.
    const std::string name = fmt::format("agent-{}", ++agents_);
    if (auto ok = work_.MakeDir(name); !ok) return std::unexpected(ok.error());
    launch.dir = work_.Path(name);
  }
  return ProcessUnderTest::Start(launch);
}

Status Suite::StopConnector(std::chrono::milliseconds timeout) {
  connector_.process().Signal(SIGTERM);
  // The connector must have been started, as process() dereferences it. A time-out comes back as
  // -1 and so fails like any other non-zero code.
  int code = connector_.ExitCode(timeout);
  if (code != 0)
    return Fail(fmt::format("zavo-connector ended with {}:\n{}", code, connector_.process().output()));
  return {};
}

// ---- DecodeCloudRecord ----

namespace {

class CollectErrors : public google::protobuf::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& file, int line, int column, const std::string& message) override {
    // The importer counts lines and columns from 0, while editors count from 1. Errors are
    // gathered in one string, and an empty one means that no file had any.
    text += fmt::format("{}:{}:{}: {}; ", file, line + 1, column + 1, message);
  }
  std::string text;
};

}  // namespace

Result<CloudRecord> DecodeCloudRecord(std::string_view bytes, const std::string& proto_dir_arg) {
  const std::string proto_dir = proto_dir_arg.empty() ? ExamplesDir() : proto_dir_arg;
  ::proto::MessageInfo info;
  if (!info.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return Fail("not a MessageInfo record");
  CloudRecord out;
  out.type = connector::cloud::TypeName(info.type());
  // A type without a known name is shown as its number, so the record can still be examined.
  if (out.type.empty()) out.type = std::to_string(static_cast<int>(info.type()));
  out.msg_id = info.msg_id();
  out.msg_time = info.msg_time();
  out.devsn = info.devsn();
  out.type_url = info.data().type_url();

  google::protobuf::compiler::DiskSourceTree tree;
  // Maps the root of the import paths to the directory: files are imported by their bare names,
  // and what they import is looked up below the same directory.
  tree.MapPath("", proto_dir);
  CollectErrors errors;
  google::protobuf::compiler::Importer importer(&tree, &errors);
  if (DIR* d = opendir(proto_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // The result can be ignored because errors collects the failures. One broken .proto file
      // therefore fails the decoding, even when the payload's type is in another file.
      if (name.ends_with(".proto")) (void)importer.Import(name);
    }
    closedir(d);
  }
  if (!errors.text.empty()) return Fail("cannot read the .proto files of " + proto_dir + ": " + errors.text);
  // The type name follows the last slash: "type.googleapis.com/a.B" gives "a.B". An empty URL
  // gives an empty name, which the lookup below does not find.
  const std::string full_name = out.type_url.substr(out.type_url.rfind('/') + 1);
  const auto* desc = importer.pool()->FindMessageTypeByName(full_name);
  if (desc == nullptr)
    return Fail(fmt::format("no message {} in the .proto files of {}", full_name, proto_dir));
  // Declared after the importer and before the payload, so it is destroyed between them: the
  // message relies on the factory, and the factory on the importer's pool.
  google::protobuf::DynamicMessageFactory factory(importer.pool());
  std::unique_ptr<google::protobuf::Message> payload(factory.GetPrototype(desc)->New());
  if (!payload->ParseFromString(info.data().value())) return Fail("the payload is not a " + full_name);
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  // Without this, fields holding 0, false or "" would be missing from the JSON, and a test could
  // not compare them. 64-bit integers appear as strings, as protobuf's JSON format has them.
  options.always_print_primitive_fields = true;
  std::string json;
  if (auto st = google::protobuf::util::MessageToJsonString(*payload, &json, options); !st.ok()) {
    return Fail("cannot show the payload as JSON: " + st.ToString());
  }
  out.payload = nlohmann::json::parse(json, nullptr, false);
  return out;
}

}  // namespace zavo::testing
