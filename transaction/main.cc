// zavo-transaction: the remote operations agent (reboot, shutdown, wipe, diagnosis, integrity check).
#include "agent/program.h"
#include "agent/run.h"
#include "platform/base/heap.h"
#include "transaction/internal/zavo/feature.h"

namespace {

// The {} in the start message takes the version, as in "Starting zavo transaction
// 1morva.0.3.3.i0". The log path is relative, so it lies under the process's working directory
// unless -logFile names another.
constexpr zavo::agent::ProgramInfo kProgram{"zavo-transaction",
                                            "log/zavo-transaction.log",
                                            "[zavo-transaction]",
                                            20,
                                            "cannot process config",
                                            "Starting zavo transaction {}",
                                            zavo::edge::kAgentKeys.With(zavo::edge::Keys::kServerAddress),
                                            "Could not unmarshal edge transaction"};

}  // namespace

int main(int argc, char** argv) {
  zavo::OneHeapForAllThreads();
  // What Main returns is the exit status: 0 after a stop by SIGTERM, 1 for a failed start, 2 for a
  // bad flag.
  return zavo::agent::Main(
      argc, argv, kProgram,
      [](std::shared_ptr<const zavo::agent::Config>, const std::shared_ptr<zavo::log::Logger>& logger) {
        return std::make_shared<zavo::transaction::Zavo>(logger);
      });
}
