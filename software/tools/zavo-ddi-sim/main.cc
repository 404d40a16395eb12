// zavo-ddi-sim: a played device-integration server on loopback for the demo. It offers the tasks
// given on the command line, prints its address, then prints every feedback it receives as one line,
// until SIGINT or SIGTERM.
//
//   zavo-ddi-sim -module application -deployment 7='{"name":"hello","version":"1.0"}'
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/flags/flags.h"
#include "platform/process/signals.h"
#include "testing/ddi_server.h"

int main(int argc, char** argv) {
  if (!zavo::process::BlockSignals({SIGINT, SIGTERM})) return 1;
  zavo::flags::FlagSet set("zavo-ddi-sim");
  std::string* module = set.Text("module", "application", "module type of the offered tasks");
  std::string* deployment = set.Text("deployment", "", "one task offered for deployment: ID=chunk JSON");
  std::string* token = set.Text("token", "", "the Token header every request must carry (\"TargetToken ...\")");
  set.ParseOrExit(argc, argv);
  zavo::testing::DdiServer ddi;
  if (auto s = ddi.Start(); !s) {
    std::fprintf(stderr, "zavo-ddi-sim: %s\n", s.error().message().c_str());
    return 1;
  }
  if (!token->empty()) ddi.RequireToken(*token);
  if (const size_t eq = deployment->find('='); eq != std::string::npos) {
    ddi.OfferDeployment(*module, std::stoll(deployment->substr(0, eq)), deployment->substr(eq + 1));
  }
  std::printf("listening %s\n", ddi.Url().c_str());
  std::fflush(stdout);
  zavo::process::SignalHub hub({SIGINT, SIGTERM});
  size_t shown = 0;
  for (;;) {
    const auto feedback = ddi.Feedbacks();
    for (; shown < feedback.size(); ++shown) {
      const auto& f = feedback[shown];
      std::string details;
      for (const auto& d : f.details) details += (details.empty() ? "" : " | ") + d;
      std::printf("feedback action %lld: %s/%s: %s\n", static_cast<long long>(f.action_id), f.execution.c_str(),
                  f.finished.c_str(), details.c_str());
    }
    std::fflush(stdout);
    if (hub.WaitFor(std::chrono::milliseconds(100))) break;
  }
  ddi.Stop();
  return 0;
}
