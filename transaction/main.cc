// zavo-transaction: the remote operations agent (reboot, shutdown, wipe, diagnosis, integrity check).
#include "agent/program.h"
#include "agent/run.h"
#include "transaction/internal/zavo/feature.h"

int main(int argc, char** argv) {
  return zavo::agent::Main(argc, argv, zavo::agent::kZavoTransactionProgram,
                           [](std::shared_ptr<const zavo::agent::Config>,
                              const std::shared_ptr<zavo::log::Logger>& logger) {
                             return std::make_shared<zavo::transaction::Zavo>(logger);
                           });
}
