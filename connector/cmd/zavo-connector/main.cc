// zavo-connector: the device's one link to the cloud hub.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "connector/app/app.h"
#include "platform/base/heap.h"
#include "platform/log/journal.h"
#include "platform/process/runner.h"
#include "platform/process/signals.h"

int main(int argc, char** argv) {
  // A handful of threads that each allocate a little, and one heap for all of them: a large message's
  // buffers are freed on other threads than the ones that made them, and a second arena's heaps (64 MB
  // each, unmapped once empty) would hand their pages back between the messages of a burst.
  zavo::OneHeapForAllThreads();
  // The buffers of a large message (up to 16 MB of payload, copied a few times on its way) come from
  // the heap, and freeing one leaves its pages resident for the next copy: taking fresh pages from the
  // kernel for every copy and handing them back at once cost more CPU than the copying itself. The
  // connections give the free pages back once a burst of large messages is over (malloc_trim), so
  // nothing is kept beyond it.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
  // Before any library starts a thread, so that only the signal hub's thread ever sees these signals.
  if (auto ok = zavo::process::BlockSignals({SIGINT, SIGTERM}); !ok) {
    (void)zavo::log::WriteStderr(std::string("cannot block signals: ") + ok.error().what() + "\n",
                                 zavo::log::kPriorityErr);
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
