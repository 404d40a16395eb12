// The connector's own work per routed message, without the brokers: decodes, maps and encodes N
// telemetry messages (as connector_latency sends them) and N cloud commands through the handlers with
// the example message mapper, and prints the CPU time per message of each path. Steady enough under
// valgrind --tool=callgrind to compare instruction counts of two builds.
//
//   route_work [messages] [value bytes]   (run from the source tree or anywhere: paths are absolute)
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "connector/routing/message/handlers/command/command_handler.h"
#include "connector/routing/message/handlers/telemetry/telemetry_handler.h"
#include "connector/tools/zavo-cloud-sim/records.h"
#include "testing/paths.h"

namespace {

using namespace zavo;
using namespace zavo::connector;

[[noreturn]] void Die(const std::string& why) {
  fmt::print(stderr, "route_work: {}\n", why);
  std::exit(1);
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const size_t bytes = argc > 2 ? static_cast<size_t>(std::atoll(argv[2])) : 0;
  const std::string examples = testing::SourcePath("connector/resources/examples");
  if (chdir(examples.c_str()) != 0) Die("cannot enter " + examples);
  auto config = message::LoadMessageMapperConfig("zavo-message-mapper.json");
  if (!config) Die(config.error().message());
  const std::string serial(32, 'a');
  CloudSettings settings;
  settings.hub.clientId = serial;

  message::thingsTelemetryHandler telemetry(*config,
                                            std::make_shared<message::jsonProtobufMarshaller>(*config));
  if (auto ok = telemetry.Init(settings); !ok) Die(ok.error().message());
  const std::string up =
      fmt::format(R"({{"topic":"zavo/{}/things/live/messages/diagnosis","headers":{{"content-type":)"
                  R"("application/json"}},"path":"/features/transaction/outbox/messages/diagnosis",)"
                  R"("value":{{"req_id":"r","result":"{}"}}}})",
                  serial, bytes ? std::string(bytes, 'x') : std::string("ok"));

  message::thingsCommandHandler commands(*config, std::make_shared<message::TokenStore>());
  if (auto ok = commands.Init(settings); !ok) Die(ok.error().message());
  auto down = cloudsim::EncodeCommand(
      {"DOWNLOAD", "TERMINAL_DIAGNOSTICS",
       bytes ? fmt::format(R"({{"req_id":"bench","pad":"{}"}})", std::string(bytes, 'x'))
             : std::string(R"({"req_id":"bench"})"),
       "b1", 1700000000000, serial});
  if (!down) Die(down.error().message());

  size_t out_bytes = 0;
  const auto run = [&](const char* name, auto&& route) {
    const double start = CpuSeconds();
    for (int i = 0; i < n; ++i) out_bytes += route();
    const double took = CpuSeconds() - start;
    fmt::print("{:<10} {:8.2f} us CPU per message ({} messages)\n", name, took * 1e6 / n, n);
  };
  run("telemetry", [&] {
    RouterMessage m;
    m.Topic = "e";
    m.Payload = up;
    auto out = telemetry.HandleMessage(std::move(m));
    if (!out || out->size() != 1) Die(out ? "no record" : out.error().message());
    return (*out)[0].Payload.size();
  });
  run("command", [&] {
    RouterMessage m;
    m.Topic = "terminal/" + serial;
    m.Payload = *down;
    auto out = commands.HandleTaking(m);
    if (!out || out->size() != 1) Die(out ? "no envelope" : out.error().message());
    return (*out)[0].Payload.size();
  });
  fmt::print("({} bytes out)\n", out_bytes);
  return 0;
}
