// zavo-connector: the device's one link to the cloud hub.
#include <malloc.h>

#include <csignal>
#include <cstdio>

#include "connector/app/app.h"
#include "platform/process/runner.h"
#include "platform/process/signals.h"

int main(int argc, char** argv) {
  // A handful of threads that each allocate a little: one heap arena per thread would only keep
  // memory resident that the next message on another thread cannot reuse.
  mallopt(M_ARENA_MAX, 2);
  // Payload buffers of a large message come from the kernel and go back to it when freed. Left alone,
  // the allocator raises this threshold after the first large buffer it frees and then keeps every
  // later one in a heap, where a burst of 16 MB messages leaves hundreds of megabytes resident.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Before any library starts a thread, so that only the signal hub's thread ever sees these signals.
  if (auto ok = zavo::process::BlockSignals({SIGINT, SIGTERM}); !ok) {
    std::fprintf(stderr, "cannot block signals: %s\n", ok.error().what());
    return 1;
  }
  zavo::process::SignalHub signals({SIGINT, SIGTERM}, 1);
  zavo::connector::AppEnv env;
  env.runner = zavo::process::DefaultRunner();
  env.signals = &signals;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = zavo::connector::RunConnector(args, env);
  signals.Stop();
  return code;
}
