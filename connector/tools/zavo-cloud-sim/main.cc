// zavo-cloud-sim: plays the cloud's part against zavo-connector in the demo.
//
//   zavo-cloud-sim encode -type DOWNLOAD -event TERMINAL_DIAGNOSTICS -json '{"req_id":"1"}' -msgid c1 -out f
//   zavo-cloud-sim token -token T -enterprise E -out f
//   zavo-cloud-sim decode -in f            (one JSON line per record; "-" or no -in: standard input)
//
// encode and token write the binary MessageInfo record (to standard output without -out), for
// mosquitto_pub -f; decode reads what the connector sent to the hub (mosquitto_sub -N).
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "connector/tools/zavo-cloud-sim/records.h"
#include "platform/base/fs.h"
#include "platform/flags/flags.h"

namespace {

int Usage() {
  std::fputs("usage: zavo-cloud-sim encode|token|decode [flags]; -h after the command lists its flags\n",
             stderr);
  return 2;
}

int Write(const std::string& path, const std::string& bytes) {
  if (path.empty() || path == "-") {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (auto ok = zavo::WriteFileAtomic(path, bytes, 0644); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  zavo::flags::FlagSet set("zavo-cloud-sim " + command);
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "encode") {
    auto* type = set.Text("type", "DOWNLOAD", "MessageType `name`");
    auto* event = set.Text("event", "", "EventType `name` of the payload");
    auto* json = set.Text("json", "", "the payload's json_str `text`");
    auto* msgid = set.Text("msgid", "", "message `ID` (the correlation ID)");
    auto* devsn = set.Text("devsn", "", "device `serial`");
    auto* time = set.Int64("time", 0, "Unix `milliseconds`; 0 for now");
    auto* out = set.Text("out", "", "output `file`; standard output when empty");
    set.ParseOrExit(args);
    zavo::connector::cloudsim::CommandSpec spec{*type, *event, *json, *msgid, *time, *devsn};
    auto bytes = zavo::connector::cloudsim::EncodeCommand(spec);
    if (!bytes) {
      std::fprintf(stderr, "%s\n", bytes.error().what());
      return 1;
    }
    return Write(*out, *bytes);
  }
  if (command == "token") {
    auto* token = set.Text("token", "", "terminal `token`");
    auto* enterprise = set.Text("enterprise", "", "`enterprise` of the token");
    auto* msgid = set.Text("msgid", "token-1", "message `ID`");
    auto* out = set.Text("out", "", "output `file`; standard output when empty");
    set.ParseOrExit(args);
    auto bytes = zavo::connector::cloudsim::EncodeTerminalToken(*token, *enterprise, *msgid);
    if (!bytes) {
      std::fprintf(stderr, "%s\n", bytes.error().what());
      return 1;
    }
    return Write(*out, *bytes);
  }
  if (command == "decode") {
    auto* in = set.Text("in", "", "input `file`; standard input when empty");
    set.ParseOrExit(args);
    std::string bytes;
    if (in->empty() || *in == "-") {
      bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else if (auto text = zavo::ReadFile(*in)) {
      bytes = *text;
    } else {
      std::fprintf(stderr, "%s\n", text.error().what());
      return 1;
    }
    auto line = zavo::connector::cloudsim::DescribeRecord(bytes);
    if (!line) {
      std::fprintf(stderr, "%s\n", line.error().what());
      return 1;
    }
    std::printf("%s\n", line->c_str());
    return 0;
  }
  return Usage();
}
