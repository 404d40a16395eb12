/*
 * Gives a test its own network namespace by driving the ip tool, and acts inside it in two ways.
 * Exec and Run start commands through ip netns exec, while Join moves a short-lived thread into
 * the namespace and calls a function there. Create adds the namespace and brings up lo before
 * handing out the object, and the destructor deletes it. SendOverThePair reads va's counters, so
 * AddVethPair has to succeed first.
 */
#include "testing/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/base/unique_fd.h"
#include "platform/process/runner.h"

namespace zavo::testing {

namespace {

// Commands given to Exec pass through here too, so each has 30 seconds. Callers check two levels:
// an error Result means there is no command output at all, while output that is not ok() comes
// from a command that failed.
Result<process::CommandOutput> RunIp(const std::vector<std::string>& argv) {
  process::RealRunner runner;
  process::Command c;
  c.argv = argv;
  c.timeout = std::chrono::milliseconds(30000);
  return runner.Run(c);
}

// For error messages only: arguments are joined without quoting, so {"ip", "link"} reads "ip link"
// and an argument with a space looks like two.
std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

bool CanCreateNamespaces() { return geteuid() == 0 && process::LookPath("ip").has_value(); }

Result<std::unique_ptr<NetNamespace>> NetNamespace::Create() {
  static std::atomic<int> counter{0};
  // The process ID keeps parallel test processes apart, and the counter keeps namespaces within
  // one process apart.
  const std::string name = fmt::format("zavo-t{}-{}", getpid(), counter++);
  auto out = RunIp({"ip", "netns", "add", name});
  if (!out) return Fail(out.error());
  if (!out->ok()) return Fail(fmt::format("ip netns add {}: {}", name, out->err));
  // The object owns the namespace from here on, so if bringing up lo fails, the return destroys it
  // and the namespace is deleted again.
  auto ns = std::unique_ptr<NetNamespace>(new NetNamespace(name));
  if (auto s = ns->Run({"ip", "link", "set", "lo", "up"}); !s) return Fail(s.error());
  return ns;
}

// The result is dropped because a destructor has nobody to report it to. A process still running
// inside keeps the namespace itself alive after its name is gone.
NetNamespace::~NetNamespace() { (void)RunIp({"ip", "netns", "delete", name_}); }

Result<process::CommandOutput> NetNamespace::Exec(const std::vector<std::string>& argv) const {
  // {"cat", "f"} becomes {"ip", "netns", "exec", name_, "cat", "f"}; no shell is involved, so
  // arguments need no quoting.
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunIp(full);
}

Status NetNamespace::Run(const std::vector<std::string>& argv) const {
  auto out = Exec(argv);
  if (!out) return Fail(out.error());
  if (!out->ok()) return Fail(fmt::format("{}: exit {}: {}", Joined(argv), out->exit_code, out->err));
  return kOk;
}

Status NetNamespace::AddVethPair() const {
  // The order matters: the link must exist before it gets addresses. The first failure ends the
  // setup and leaves the earlier steps in place until the namespace goes; a second call fails at
  // the first command, since va already exists.
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"},
           {"ip", "addr", "add", "10.77.0.1/24", "dev", "va"},
           {"ip", "addr", "add", "10.77.0.2/24", "dev", "vb"},
           {"ip", "link", "set", "va", "up"},
           {"ip", "link", "set", "vb", "up"},
       }) {
    if (auto s = Run(cmd); !s) return s;
  }
  // A veth end reports its carrier a moment after both ends are up; traffic sent before that is dropped,
  // so the pair is ready only once both ends say UP.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool up = true;
    for (const char* dev : {"va", "vb"}) {
      auto out = Exec({"ip", "-o", "link", "show", dev});
      // A failed ip command counts as "not up yet" and is tried again until the deadline. One end
      // that is down is enough to make the round fail.
      up = up && out && out->ok() && out->out.find("state UP") != std::string::npos;
    }
    if (up) return kOk;
    if (std::chrono::steady_clock::now() >= deadline) return Fail("the veth pair va/vb did not come up");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status NetNamespace::SendOverThePair() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool sent = false;
    const Status joined = InNamespace([&sent] {
      UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      // The bytes 0x0A, 0x4D, 0x00, 0x03 are 10, 77, 0, 3; htonl puts them in network order.
      to.sin_addr.s_addr = htonl(0x0A4D0003);  // 10.77.0.3
      sent =
          fd.valid() && ::sendto(fd.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1;
    });
    if (!joined) return joined;
    if (!sent) return Fail(fmt::format("send to 10.77.0.3 in {}: {}", name_, std::strerror(errno)));
    // A successful sendto only means that the kernel took the datagram, so va's own counter
    // decides. Until it is above zero, each round sends another datagram.
    auto out = Exec({"cat", "/sys/class/net/va/statistics/tx_packets"});
    if (out && out->ok() && std::strtoull(out->out.c_str(), nullptr, 10) > 0) return kOk;
    if (std::chrono::steady_clock::now() >= deadline) return Fail("va transmitted nothing");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Status NetNamespace::InNamespace(const std::function<void()>& fn) const { return Join(nullptr, fn); }

Status NetNamespace::InNamespaceWithSysfs(const std::string& sysfs_at,
                                          const std::function<void()>& fn) const {
  return Join(&sysfs_at, fn);
}

// The status tells whether the thread got as far as calling fn, not how fn fared; fn reports
// through what it captures. An exception leaving fn would end the process, as it would leave a
// thread function.
Status NetNamespace::Join(const std::string* sysfs_at, const std::function<void()>& fn) const {
  Status result = kOk;
  std::thread t([&] {
    const std::string path = "/run/netns/" + name_;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      result = FailErrno(errno, "open", path);
      return;
    }
    // setns on this thread alone: the rest of the test process stays in the host namespace.
    if (setns(fd.get(), CLONE_NEWNET) != 0) {
      result = FailErrno(errno, "setns", path);
      return;
    }
    // The thread's membership now holds the namespace, so the descriptor is not needed while fn
    // runs.
    fd.Reset();
    if (sysfs_at != nullptr) {
      // A mount namespace of this thread alone (unsharing it also unshares the thread's fs attributes);
      // private first, so nothing mounted here propagates back to the host.
      if (unshare(CLONE_NEWNS) != 0) {
        result = FailErrno(errno, "unshare", "mount namespace");
        return;
      }
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        result = FailErrno(errno, "mount", "/ (private)");
        return;
      }
      // A sysfs mounted from inside a network namespace shows that namespace's devices.
      if (mount("sysfs", sysfs_at->c_str(), "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        result = FailErrno(errno, "mount sysfs", *sysfs_at);
        return;
      }
    }
    fn();
  });
  // Joining before the return keeps the captured references valid and makes result readable
  // without a lock.
  t.join();
  return result;
}

}  // namespace zavo::testing
