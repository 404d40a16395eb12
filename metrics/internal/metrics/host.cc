/*
 * Implements the host services of the metrics agent on top of the kernel and the environment's
 * program runner. Interfaces are listed first, and the index found there is then used to pick out
 * their addresses. Addresses stay raw bytes until IPv4Text and IsLoopback classify them by length
 * and content.
 */
#include "metrics/internal/metrics/host.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/unique_fd.h"

namespace zavo::metrics {
namespace {

// Long enough for any healthy dmidecode, systemctl or pgrep; short enough that a hung one frees its task.
constexpr std::chrono::seconds kProgramTimeout{60};

class KernelInterfaces final : public NetworkInterfaces {
 public:
  Result<std::vector<NetworkInterface>> List() override {
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) return FailErrno(errno, "route", "ip+net");
    std::vector<NetworkInterface> out;
    // Needed just for the MTU query. If it cannot be opened, the interfaces are still listed with
    // an MTU of 0.
    const UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The array ends with an entry of index 0 and a null name.
    for (auto* p = list; p->if_index != 0 && p->if_name != nullptr; ++p) {
      NetworkInterface iface;
      iface.name = p->if_name;
      iface.index = static_cast<int>(p->if_index);
      if (sock.valid()) {
        struct ifreq req{};
        // Copies at most IFNAMSIZ - 1 bytes into the zeroed request, so the name stays terminated.
        std::strncpy(req.ifr_name, p->if_name, IFNAMSIZ - 1);
        if (::ioctl(sock.get(), SIOCGIFMTU, &req) == 0) iface.mtu = req.ifr_mtu;
      }
      out.push_back(std::move(iface));
    }
    ::if_freenameindex(list);
    return out;
  }

  Result<std::vector<InterfaceAddress>> Addresses(const NetworkInterface& iface) override {
    struct ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return FailErrno(errno, "route", "ip+net");
    std::vector<InterfaceAddress> out;
    for (auto* a = all; a != nullptr; a = a->ifa_next) {
      // getifaddrs may report an interface entry without an address; reading its family would
      // dereference null.
      if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
      // Alias labels ("eth0:1") belong to their device: match by index, not by name.
      if (static_cast<int>(::if_nametoindex(a->ifa_name)) != iface.index) continue;
      InterfaceAddress addr;
      addr.with_mask = a->ifa_netmask != nullptr;
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        addr.ip.assign(b, b + 4);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
        addr.ip.assign(b, b + 16);
      } else {
        // Other families, such as the link-layer entries, carry no IP address.
        continue;
      }
      out.push_back(std::move(addr));
    }
    ::freeifaddrs(all);
    return out;
  }
};

}  // namespace

std::shared_ptr<NetworkInterfaces> SystemNetworkInterfaces() { return std::make_shared<KernelInterfaces>(); }

Host Host::System(std::shared_ptr<Env> env, std::shared_ptr<log::Logger> log) {
  Host h;
  h.env = std::move(env);
  h.net = SystemNetworkInterfaces();
  h.log = std::move(log);
  return h;
}

ProgramResult RunProgram(const Host& host, std::vector<std::string> argv) {
  process::Command cmd;
  cmd.argv = std::move(argv);
  cmd.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProgramTimeout);
  ProgramResult result;
  auto run = host.env->Runner().Run(cmd);
  if (!run) {
    result.error = run.error();
    return result;
  }
  // Taken before the exit is judged, so callers get the output of a failed program too.
  result.out = std::move(run->out);
  // A time-out is tested first so that its error names the limit, "(no end after 60s)", besides
  // the exit text.
  if (run->timed_out) {
    result.error =
        Error(fmt::format("{} (no end after {}s)", process::ExitText(*run), kProgramTimeout.count()));
  } else if (!run->ok()) {
    result.error = Error(process::ExitText(*run));
  }
  return result;
}

std::optional<std::string> IPv4Text(const std::vector<uint8_t>& ip) {
  const uint8_t* b = nullptr;
  if (ip.size() == 4) {
    b = ip.data();
  } else if (ip.size() == 16) {
    for (int i = 0; i < 10; ++i)
      if (ip[i] != 0) return std::nullopt;
    if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
    b = ip.data() + 12;
  } else {
    return std::nullopt;
  }
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

bool IsLoopback(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() == 16) {
    // For a mapped address byte 12 is the first IPv4 byte. ::1 is not mapped and goes on to the
    // test below.
    if (IPv4Text(ip)) return ip[12] == 127;
    for (int i = 0; i < 15; ++i)
      if (ip[i] != 0) return false;
    return ip[15] == 1;
  }
  return false;
}

}  // namespace zavo::metrics
