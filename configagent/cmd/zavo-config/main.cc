// zavo-config: the configuration agent (environment, files, INI keys, documents, APT sources, registry
// mirrors and SSH, pulled from the device-integration server).
#include <cstdlib>

#include "agent/program.h"
#include "agent/run.h"
#include "configagent/internal/zavo/feature.h"
#include "platform/base/heap.h"
#include "platform/log/line_logger.h"

namespace {

constexpr zavo::agent::ProgramInfo kProgram{"zavo-config",
                                            "log/zavo-config.log",
                                            "[zavo-config]",
                                            15,
                                            "cannot process config",
                                            "Starting zavo config {}",
                                            zavo::edge::kAgentKeys.With(zavo::edge::Keys::kServerAddress),
                                            "Could not unmarshal edge configuration"};

}  // namespace

int main(int argc, char** argv) {
  // Every command reaches the agent, large ones for other features too: on heaps of their own the
  // message tasks' threads would keep what large ones took once the burst is over (see
  // OneHeapForAllThreads).
  zavo::OneHeapForAllThreads();
  return zavo::agent::Main(argc, argv, kProgram,
                           [](std::shared_ptr<const zavo::agent::Config> config,
                              const std::shared_ptr<zavo::log::Logger>& logger) {
                             zavo::configagent::ZavoOptions o;
                             // A store that cannot be opened or read ends the agent: it would otherwise
                             // apply tasks it cannot remember.
                             o.fatal = [logger, config](const zavo::Error& error) {
                               zavo::log::WriteStderrBesideLog(config->log.LogFile, error.message());
                               if (auto* agent_log = dynamic_cast<zavo::log::AgentLogger*>(logger.get())) {
                                 zavo::log::Fatallnf(*agent_log, error.message());
                               }
                               logger->Errorf("{}", error.message());
                               std::_Exit(1);
                             };
                             return std::make_shared<zavo::configagent::Zavo>(logger, std::move(o));
                           });
}
