// Test support: a network namespace of its own for one test, removed when the object goes (also when the
// test fails), so live tests never see or touch the host's interfaces and traffic stays inside.
//
//   auto ns = NetNamespace::Create();          // "zavo-t<pid>-<n>"
//   ns->Run({"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"});
//   auto links = ns->InNamespace([] { ... open a netlink socket, dump ... });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/process/command.h"

namespace zavo::testing {

class NetNamespace {
 public:
  // Needs root (CAP_SYS_ADMIN); fails with the ip command's output otherwise.
  [[nodiscard]] static Result<std::unique_ptr<NetNamespace>> Create();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  // Runs argv inside the namespace (ip netns exec), with /sys of the namespace mounted for it.
  [[nodiscard]] Result<process::CommandOutput> Exec(const std::vector<std::string>& argv) const;
  // Exec that must succeed: a failure carries the command and its standard error.
  [[nodiscard]] Status Run(const std::vector<std::string>& argv) const;
  // Runs fn on a thread that joined the namespace: sockets opened there (netlink included) belong to it.
  [[nodiscard]] Status InNamespace(const std::function<void()>& fn) const;
  // InNamespace with the namespace's own sysfs mounted at the directory `sysfs_at` for fn, as
  // `ip netns exec` mounts /sys: the thread also gets a private mount namespace, so the mount is seen by
  // nobody else and goes with the thread. /proc/thread-self/net and /proc/sys/net are the namespace's
  // on that thread.
  [[nodiscard]] Status InNamespaceWithSysfs(const std::string& sysfs_at,
                                            const std::function<void()>& fn) const;
  // The pair the live tests start from: veth va (10.77.0.1/24) and vb (10.77.0.2/24), both up.
  [[nodiscard]] Status AddVethPair() const;
  // Sends a datagram to 10.77.0.3, an address of va's network that nobody holds, so the kernel's address
  // queries leave through va and arrive on vb; returns once va counts a transmitted packet. (Traffic to
  // vb's own address never crosses the pair: it is local to the namespace and goes through lo.)
  [[nodiscard]] Status SendOverThePair() const;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  Status Join(const std::string* sysfs_at, const std::function<void()>& fn) const;
  std::string name_;
};

// Whether this process may create namespaces (root with the ip tool); live tests skip otherwise.
[[nodiscard]] bool CanCreateNamespaces();

}  // namespace zavo::testing
