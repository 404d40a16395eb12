// processes-bench: what the Metrics feature's "processes" answer (metrics::GetProcesses) costs as the
// machine grows in processes and in sockets.
//
//   processes-bench [--processes N,...] [--sockets N,...] [--runs N]
//       (default: 1000 processes; 10 and 10000 sockets; 5 runs of each case)
//
// Each case runs in a PID and network namespace of its own (run as root), so the answer sees exactly
// the case's processes and sockets: the namespace's first process forks N - 1 sleeping processes, then
// opens the sockets (TCP listeners on loopback, every tenth of them a bound UDP socket instead), and
// takes the answer. Printed per case: the medians of the answer's wall and CPU time (of the whole
// process: the kernel's work reading /proc is most of it), and at the end the ratio of each case to the
// one with the fewest sockets at the same number of processes. A socket table's read walks the kernel's
// whole hash table (its size is set by the machine's memory), so the figures belong to the machine.
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "metrics/internal/metrics/host.h"
#include "metrics/internal/metrics/process_info.h"
#include "platform/env/env.h"
#include "platform/log/logger.h"

namespace {

struct Figures {
  double wall_ms = 0, cpu_ms = 0;
  size_t listed = 0;
};

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "processes-bench: %s: %s\n", what.c_str(), std::strerror(errno));
  _exit(1);
}

void LoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Die("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) Die("SIOCGIFFLAGS lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) Die("SIOCSIFFLAGS lo");
  close(fd);
}

void OpenSockets(int count) {
  for (int i = 0; i < count; ++i) {
    const bool udp = i % 10 == 9;
    const int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0) Die("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(10000 + i));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
    if (!udp && listen(fd, 1) != 0) Die("listen");
  }
}

// The namespace's first process: makes the case and writes its figures to `out`.
[[noreturn]] void RunCase(int processes, int sockets, int runs, int out) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("mount --make-rprivate /");
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) Die("mount /proc");
  LoopbackUp();
  for (int i = 1; i < processes; ++i) {
    const pid_t pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) pause();
    }
  }
  const rlimit files{static_cast<rlim_t>(sockets + 1024), static_cast<rlim_t>(sockets + 1024)};
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) Die("setrlimit");
  OpenSockets(sockets);

  auto host = zavo::metrics::Host::System(zavo::DefaultEnv(), std::make_shared<zavo::log::NullLogger>());
  std::vector<double> wall, cpu;
  size_t listed = 0;
  for (int r = 0; r <= runs; ++r) {  // the first run warms the caches and is not counted
    const auto w0 = std::chrono::steady_clock::now();
    const double c0 = CpuSeconds();
    auto list = zavo::metrics::GetProcesses(host);
    const double c1 = CpuSeconds();
    const auto w1 = std::chrono::steady_clock::now();
    if (!list) {
      std::fprintf(stderr, "processes-bench: %s\n", list.error().message().c_str());
      _exit(1);
    }
    listed = list->size();
    if (r == 0) continue;
    wall.push_back(std::chrono::duration<double, std::milli>(w1 - w0).count());
    cpu.push_back((c1 - c0) * 1e3);
  }
  const Figures f{Median(wall), Median(cpu), listed};
  if (write(out, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) Die("write");
  _exit(0);
}

Figures Case(int processes, int sockets, int runs) {
  int p[2];
  if (pipe(p) != 0) Die("pipe");
  const pid_t outer = fork();
  if (outer < 0) Die("fork");
  if (outer == 0) {
    close(p[0]);
    if (unshare(CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWNS) != 0) Die("unshare (run as root)");
    const pid_t first = fork();  // PID 1 of the new namespace
    if (first < 0) Die("fork");
    if (first == 0) RunCase(processes, sockets, runs, p[1]);
    int status = 0;
    waitpid(first, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  close(p[1]);
  Figures f;
  const bool got = read(p[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  close(p[0]);
  int status = 0;
  waitpid(outer, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "processes-bench: the case %d x %d failed\n", processes, sockets);
    std::exit(1);
  }
  return f;
}

std::vector<int> Numbers(std::string_view text) {
  std::vector<int> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string piece(text.substr(0, comma));
    const int v = std::atoi(piece.c_str());
    if (v <= 0) return {};
    out.push_back(v);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

int Usage() {
  std::fprintf(stderr, "usage: processes-bench [--processes N,...] [--sockets N,...] [--runs N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> processes{1000}, sockets{10, 10000};
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--processes" && i + 1 < argc) {
      processes = Numbers(argv[++i]);
      if (processes.empty()) return Usage();
    } else if (a == "--sockets" && i + 1 < argc) {
      sockets = Numbers(argv[++i]);
      if (sockets.empty()) return Usage();
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
      if (runs <= 0) return Usage();
    } else {
      return Usage();
    }
  }
  std::sort(sockets.begin(), sockets.end());
  std::printf("%10s %10s %8s %12s %12s %10s\n", "processes", "sockets", "listed", "wall ms", "cpu ms",
              "cpu ratio");
  for (int n : processes) {
    double base = 0;
    for (int s : sockets) {
      const Figures f = Case(n, s, runs);
      if (base == 0) base = f.cpu_ms;
      std::printf("%10d %10d %8zu %12.1f %12.1f %10.2f\n", n, s, f.listed, f.wall_ms, f.cpu_ms,
                  base > 0 ? f.cpu_ms / base : 0.0);
      std::fflush(stdout);
    }
  }
  return 0;
}
