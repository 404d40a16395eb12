// The netlink-based network collectors against the real kernel inside a network namespace that the test
// creates and removes: a veth pair with traffic, a bond, a qdisc, a multipath route, a permanent neighbour
// and a listening socket; and the /sys/class/net and /proc/net collectors on the namespace's own files.
// Samples are compared with what ip, tc, ss and the files report in the namespace, and every
// exposition is checked with promtool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <set>

#include "metrics/internal/collector/network/arp.h"
#include "metrics/internal/collector/network/bonding.h"
#include "metrics/internal/collector/network/netclass.h"
#include "metrics/internal/collector/network/netdev.h"
#include "metrics/internal/collector/network/protostat.h"
#include "metrics/internal/collector/network/routing.h"
#include "metrics/internal/collector/testing/collector_test.h"
#include "platform/base/text.h"
#include "platform/base/unique_fd.h"
#include "platform/prom/registry.h"
#include "platform/prom/text.h"
#include "testing/netns.h"

namespace zavo::collector::network {
namespace {

using testing::CollectorUnderTest;
using testing::FixtureTree;
using zavo::testing::NetNamespace;
using Entries = std::vector<testing::FixtureEntry>;
using testing::PromtoolAccepts;

class NetworkLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zavo::testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root and the ip tool";
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    ASSERT_TRUE(ns_->AddVethPair());
  }
  nlohmann::json Json(const std::vector<std::string>& argv) {
    auto out = ns_->Exec(argv);
    EXPECT_TRUE(out && out->ok()) << argv[0];
    return nlohmann::json::parse(out && out->ok() ? out->out : "[]");
  }
  // Builds the collector and runs one Update and one gather on a thread inside the namespace.
  std::pair<testing::UpdateRun, std::string> RunInside(const Factory& f, std::shared_ptr<FileSystem> fs) {
    testing::UpdateRun run;
    std::string text;
    EXPECT_TRUE(ns_->InNamespace([&] {
      CollectorUnderTest c(f, fs);
      ASSERT_TRUE(c.built()) << c.built().error().message();
      run = c.Update();
      auto t = c.GatherText("network");
      ASSERT_TRUE(t);
      text = *t;
    }));
    return {std::move(run), std::move(text)};
  }
  std::unique_ptr<NetNamespace> ns_;
  FixtureTree tree_{Entries{{"proc/net/tcp6", ""}, {"sys/class/net", "", false, true}}};
};

TEST_F(NetworkLive, NetdevCountersMatchIpLink) {
  ASSERT_TRUE(ns_->SendOverThePair());
  auto [run, text] = RunInside(NetDevFactory({}), tree_.fs());
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_TRUE(PromtoolAccepts(text));
  for (const auto& link : Json({"ip", "-j", "-s", "link", "show"})) {
    const std::string dev = link["ifname"];
    auto rx = run.Value("node_network_receive_packets_total", {dev});
    auto tx = run.Value("node_network_transmit_bytes_total", {dev});
    ASSERT_TRUE(rx && tx) << dev;
    EXPECT_LE(*rx, link["stats64"]["rx"]["packets"].get<double>()) << dev;
    EXPECT_LE(*tx, link["stats64"]["tx"]["bytes"].get<double>()) << dev;
    EXPECT_EQ(run.Value("node_network_receive_drop_total", {dev}),
              link["stats64"]["rx"]["dropped"].get<double>() + link["stats64"]["rx"].value("missed", 0.0));
  }
  EXPECT_GT(*run.Value("node_network_transmit_packets_total", {"va"}), 0);
}

TEST_F(NetworkLive, NetclassNetlinkPathMatchesIpLink) {
  ASSERT_TRUE(ns_->Run({"ip", "link", "set", "va", "alias", "uplink"}));
  NetClassOptions o;
  o.netlink = true;
  o.fixed_class_dir = tree_.root() + "/none";  // the attribute files of the namespace are not read here
  auto [run, text] = RunInside(NetClassFactory(o), tree_.fs());
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_TRUE(PromtoolAccepts(text));
  for (const auto& link : Json({"ip", "-j", "link", "show"})) {
    const std::string dev = link["ifname"];
    EXPECT_EQ(run.Value("node_network_mtu_bytes", {dev}), link["mtu"].get<double>()) << dev;
    EXPECT_EQ(run.Value("node_network_iface_id", {dev}), link["ifindex"].get<double>()) << dev;
    EXPECT_EQ(run.Value("node_network_up", {dev}), link["operstate"] == "UP" ? 1 : 0) << dev;
  }
  // veth reports its speed through the ethtool family.
  auto speed = run.Value("node_network_speed_bytes", {"va"});
  if (speed) {
    EXPECT_EQ(*speed, 10000.0 * 1000000 / 8);
  }
  bool alias = false;
  for (const auto& m : run.Named("node_network_info"))
    if (m.label_values[0] == "va" && m.label_values[5] == "uplink") alias = true;
  EXPECT_TRUE(alias);
}

TEST_F(NetworkLive, ArpRoutesAndQdiscs) {
  ASSERT_TRUE(ns_->Run(
      {"ip", "neigh", "add", "10.77.0.9", "lladdr", "02:00:00:00:00:09", "nud", "permanent", "dev", "va"}));
  ASSERT_TRUE(ns_->Run({"ip", "route",   "add", "10.99.0.0/16", "proto", "static", "metric",
                        "7",  "nexthop", "via", "10.77.0.2",    "dev",   "va",     "weight",
                        "2",  "nexthop", "via", "10.77.0.1",    "dev",   "vb"}));
  ASSERT_TRUE(ns_->Run({"tc", "qdisc", "add", "dev", "va", "root", "handle", "1:", "tbf", "rate", "1mbit",
                        "burst", "32kbit", "latency", "400ms"}));
  // A neighbour entry the kernel learns on va beside the permanent one (traffic to vb's own address would
  // stay on lo).
  ASSERT_TRUE(ns_->SendOverThePair());

  auto [arp, arpText] = RunInside(ARPFactory({}), tree_.fs());
  ASSERT_TRUE(arp.status) << arp.status.error().message();
  size_t vaNeigh = 0;
  for (const auto& n : Json({"ip", "-j", "-4", "neigh", "show", "dev", "va"})) {
    const auto& st = n["state"];
    if (std::find(st.begin(), st.end(), "NOARP") == st.end()) ++vaNeigh;
  }
  EXPECT_EQ(vaNeigh, 2u) << "the permanent entry and the one learned";
  EXPECT_EQ(arp.Value("node_arp_entries", {"va"}), static_cast<double>(vaNeigh));
  EXPECT_TRUE(PromtoolAccepts(arpText));

  auto [route, routeText] = RunInside(NetworkRouteFactory(RealNetlink()), tree_.fs());
  ASSERT_TRUE(route.status) << route.status.error().message();
  EXPECT_TRUE(PromtoolAccepts(routeText));
  EXPECT_EQ(
      route.Value("node_network_route_info", {"va", "", "10.99.0.0/16", "10.77.0.2", "7", "static", "2"}), 1);
  EXPECT_EQ(
      route.Value("node_network_route_info", {"vb", "", "10.99.0.0/16", "10.77.0.1", "7", "static", "1"}), 1);
  size_t unicast = 0;
  for (const auto& r : Json({"ip", "-j", "-4", "route", "show", "table", "all"})) {
    if (r.value("type", "unicast") != "unicast") continue;
    unicast += r.contains("nexthops") ? r["nexthops"].size() : 1;
  }
  for (const auto& r : Json({"ip", "-j", "-6", "route", "show", "table", "all"})) {
    if (r.value("type", "unicast") != "unicast") continue;
    unicast += r.contains("nexthops") ? r["nexthops"].size() : 1;
  }
  EXPECT_EQ(route.Named("node_network_route_info").size(), unicast);

  auto [qd, qdText] = RunInside(QdiscFactory({}), tree_.fs());
  ASSERT_TRUE(qd.status) << qd.status.error().message();
  EXPECT_TRUE(PromtoolAccepts(qdText));
  auto tc = Json({"tc", "-j", "-s", "qdisc", "show", "dev", "va"});
  ASSERT_FALSE(tc.empty());
  auto bytes = qd.Value("node_qdisc_bytes_total", {"va", "tbf"});
  ASSERT_TRUE(bytes);
  EXPECT_LE(*bytes, tc[0]["bytes"].get<double>());
}

TEST_F(NetworkLive, TcpStatesMatchSs) {
  UniqueFd fd;
  auto [run, text] = [&] {
    std::pair<testing::UpdateRun, std::string> out;
    EXPECT_TRUE(ns_->InNamespace([&] {
      fd.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(40123);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      ASSERT_EQ(listen(fd.get(), 4), 0);
      CollectorUnderTest c(TCPStatFactory(RealNetlink()), tree_.fs());
      out.first = c.Update();
      auto t = c.GatherText("tcpstat");
      ASSERT_TRUE(t);
      out.second = *t;
    }));
    return out;
  }();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_TRUE(PromtoolAccepts(text));
  auto ss = ns_->Exec({"ss", "-H", "-t", "-l", "-n"});
  ASSERT_TRUE(ss && ss->ok());
  size_t listeners = 0;
  for (auto line : Split(ss->out, '\n'))
    if (!TrimSpace(line).empty()) ++listeners;
  fd.Reset();
  EXPECT_EQ(run.Value("node_tcp_connection_states", {"listen"}), static_cast<double>(listeners));
  EXPECT_EQ(run.Value("node_tcp_connection_states", {"rx_queued_bytes"}), 0);
}

TEST_F(NetworkLive, BondSlavesThroughTheClassDirectory) {
  // Sysfs follows the namespace only for a process that mounts it there: the bond is read through
  // `ip netns exec`, which does, by listing the files the bonding collector reads.
  if (!ns_->Run({"ip", "link", "add", "bond0", "type", "bond", "mode", "active-backup"}) ||
      !ns_->Run({"ip", "link", "add", "d0", "type", "dummy"})) {
    GTEST_SKIP() << "this kernel has no bonding or dummy devices";
  }
  ASSERT_TRUE(ns_->Run({"ip", "link", "set", "d0", "master", "bond0"}));
  auto masters = ns_->Exec({"cat", "/sys/class/net/bonding_masters"});
  ASSERT_TRUE(masters && masters->ok());
  auto slaves = ns_->Exec({"cat", "/sys/class/net/bond0/bonding/slaves"});
  auto mii = ns_->Exec({"cat", "/sys/class/net/bond0/lower_d0/bonding_slave/mii_status"});
  ASSERT_TRUE(slaves && slaves->ok() && mii && mii->ok());
  FixtureTree copy(Entries{{"sys/class/net/bonding_masters", masters->out},
                           {"sys/class/net/bond0/bonding/slaves", slaves->out},
                           {"sys/class/net/bond0/lower_d0/bonding_slave/mii_status", mii->out}});
  CollectorUnderTest c(NewBondingCollector, copy.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_bonding_slaves", {"bond0"}), 1);
  EXPECT_EQ(run.Value("node_bonding_active", {"bond0"}), TrimSpace(mii->out) == "up" ? 1 : 0);
}

// The collectors that read /sys/class/net and /proc/net, run on a thread inside the namespace: its
// sysfs is mounted at the tree's sys directory for that thread alone, and the tree's proc/net and
// proc/sys lead to the thread's own (/proc/thread-self/net, /proc/sys), so the files read are the
// namespace's and not the host's.
class ClassAndProcNetLive : public NetworkLive {
 protected:
  // Runs each collector once inside the namespace, after `inside` (sockets opened there belong to the
  // namespace and stay open until the runs are done).
  std::vector<testing::UpdateRun> RunAllInside(const std::vector<Factory>& factories,
                                               const std::function<void()>& inside = {}) {
    std::vector<testing::UpdateRun> runs;
    auto s = ns_->InNamespaceWithSysfs(live_.root() + "/sys", [&] {
      if (inside) inside();
      for (const auto& f : factories) {
        CollectorUnderTest c(f, live_.fs());
        ASSERT_TRUE(c.built()) << c.built().error().message();
        runs.push_back(c.Update());
      }
    });
    EXPECT_TRUE(s) << s.error().message();
    return runs;
  }
  // A number file of the namespace's /sys, as the class reader parses it.
  std::optional<double> SysOfNamespace(const std::string& path) {
    auto out = ns_->Exec({"cat", path});
    if (!out || !out->ok()) return std::nullopt;
    return static_cast<double>(ParseSysfsNumber(TrimSpace(out->out)));
  }
  // One counter of a /proc/net/snmp-style file of the namespace ("Udp", "OutDatagrams").
  double NamespaceCounter(const std::string& file, const std::string& protocol, const std::string& field) {
    auto out = ns_->Exec({"cat", file});
    EXPECT_TRUE(out && out->ok()) << file;
    std::string_view rest = out ? std::string_view(out->out) : std::string_view(), names, values;
    while (NextLine(rest, names) && NextLine(rest, values)) {
      const auto n = Fields(names), v = Fields(values);
      if (n.empty() || n[0] != protocol + ":" || n.size() != v.size()) continue;
      for (size_t i = 1; i < n.size(); ++i)
        if (n[i] == field) return *ParseDouble(v[i]);
    }
    ADD_FAILURE() << protocol << " " << field << " not in " << file;
    return -1;
  }
  // The exposition of the runs, as one gather would write it.
  static std::string Exposition(const std::vector<testing::UpdateRun>& runs) {
    struct Replay final : prom::Collector {
      std::vector<prom::Metric> metrics;
      void Describe(prom::DescChannel&) override {}
      void Collect(prom::MetricChannel& ch) override {
        for (const auto& m : metrics) ch.Send(prom::Metric(m));
      }
    };
    auto replay = std::make_shared<Replay>();
    for (const auto& r : runs)
      replay->metrics.insert(replay->metrics.end(), r.metrics.begin(), r.metrics.end());
    prom::Registry registry;
    EXPECT_TRUE(registry.Register(replay));
    auto gathered = registry.Gather();
    EXPECT_FALSE(gathered.error);
    return prom::FormatText(gathered.families);
  }
  FixtureTree live_{Entries{{"sys", "", false, true},
                            {"proc/net", "/proc/thread-self/net", true},
                            {"proc/sys", "/proc/sys", true}}};
};

TEST_F(ClassAndProcNetLive, ClassDirectoryMatchesIpLinkAndSysOfTheNamespace) {
  ASSERT_TRUE(ns_->Run({"ip", "link", "set", "va", "alias", "uplink"}));
  ASSERT_TRUE(ns_->Run({"ip", "link", "set", "vb", "mtu", "1400"}));
  const bool dummy = ns_->Run({"ip", "link", "add", "d0", "type", "dummy"}).has_value();
  auto runs = RunAllInside({NetClassFactory({})});
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_TRUE(PromtoolAccepts(Exposition(runs)));
  std::set<std::string> expected, seen;
  for (const auto& link : Json({"ip", "-j", "link", "show"})) {
    const std::string dev = link["ifname"];
    expected.insert(dev);
    EXPECT_EQ(run.Value("node_network_mtu_bytes", {dev}), link["mtu"].get<double>()) << dev;
    EXPECT_EQ(run.Value("node_network_iface_id", {dev}), link["ifindex"].get<double>()) << dev;
    EXPECT_EQ(run.Value("node_network_flags", {dev}), SysOfNamespace("/sys/class/net/" + dev + "/flags"))
        << dev;
    EXPECT_EQ(run.Value("node_network_transmit_queue_length", {dev}),
              SysOfNamespace("/sys/class/net/" + dev + "/tx_queue_len"))
        << dev;
  }
  for (const auto& m : run.Named("node_network_info")) {
    const std::string dev(m.label_values[0]);
    seen.insert(dev);
    auto link = Json({"ip", "-j", "link", "show", "dev", dev});
    ASSERT_EQ(link.size(), 1u) << dev;
    EXPECT_EQ(m.label_values[1], link[0].value("address", "")) << dev;
    EXPECT_EQ(m.label_values[4], ToLower(link[0]["operstate"].get<std::string>())) << dev;
    EXPECT_EQ(m.label_values[6], link[0].value("ifalias", "")) << dev;
  }
  // Exactly the namespace's devices: the host's own never show.
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(expected.contains("va") && expected.contains("vb") && expected.contains("lo"));
  EXPECT_EQ(expected.contains("d0"), dummy);
  EXPECT_EQ(run.Value("node_network_mtu_bytes", {"vb"}), 1400);
}

// The class directory read with the link dump's help gives, byte for byte, the exposition of reading every
// attribute file, on devices where the dump and the files put things differently: up, up without a carrier
// and down, without a hardware address (lo), promiscuous and all-multicast (the dump's flags differ from the
// file's), an alias with blanks around it and one longer than the file's read, the largest group. Between two
// reads of every file that agree, so a device settling meanwhile cannot pass for a difference.
TEST_F(ClassAndProcNetLive, ClassDirectoryWithTheLinkDumpGivesTheSameBytes) {
  ASSERT_TRUE(ns_->Run({"ip", "link", "set", "va", "alias", "  uplink  ", "promisc", "on"}));
  ASSERT_TRUE(ns_->Run({"ip", "link", "set", "vb", "allmulticast", "on", "group", "2147483647", "txqueuelen",
                        "5000", "alias", std::string(200, 'a') + " tail"}));
  // A pair with one end down and the other up without a carrier.
  ASSERT_TRUE(ns_->Run({"ip", "link", "add", "w0", "type", "veth", "peer", "name", "w1"}));
  ASSERT_TRUE(ns_->Run({"ip", "link", "set", "w1", "up", "mtu", "9000"}));
  // Counts the attribute files read, so the test knows the dump was used.
  struct Counting final : EnvWrapper {
    explicit Counting(std::shared_ptr<Env> base) : EnvWrapper(std::move(base)) {}
    Result<std::unique_ptr<Dir>> OpenDir(const std::string& path) override {
      auto d = base().OpenDir(path);
      if (!d) return d;
      return std::unique_ptr<Dir>(std::make_unique<CountingDir>(*this, std::move(*d)));
    }
    struct CountingDir final : Dir {
      CountingDir(Counting& env, std::unique_ptr<Dir> dir) : env_(env), dir_(std::move(dir)) {}
      Result<std::string> ReadFile(std::string_view name, size_t max) override {
        ++env_.reads;
        return dir_->ReadFile(name, max);
      }
      Counting& env_;
      std::unique_ptr<Dir> dir_;
    };
    std::atomic<int> reads{0};
  };
  auto counting = std::make_shared<Counting>(live_.fs());
  NetClassOptions withDump;
  withDump.class_from_link_dump = true;
  const Factory fromDump = [&](const CollectorEnv& env) {
    return NetClassFactory(withDump)(CollectorEnv{env.logger, counting});
  };
  bool compared = false;
  for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
    auto runs = RunAllInside({NetClassFactory({}), fromDump, NetClassFactory({})});
    ASSERT_EQ(runs.size(), 3u);
    for (const auto& r : runs) ASSERT_TRUE(r.status) << r.status.error().message();
    const std::string files = Exposition({runs[0]});
    if (files != Exposition({runs[2]})) continue;
    compared = true;
    EXPECT_EQ(Exposition({runs[1]}), files);
    EXPECT_THAT(files, ::testing::HasSubstr("ifalias=\"uplink\""));
    EXPECT_THAT(files, ::testing::HasSubstr("node_network_net_dev_group{device=\"vb\"} 2.147483647e+09"));
    const size_t devices = runs[0].Named("node_network_info").size();
    EXPECT_EQ(devices, 5u);
    EXPECT_LE(counting->reads.load(), static_cast<int>(6 * devices));
  }
  EXPECT_TRUE(compared) << "the namespace's devices kept changing";
}

TEST_F(ClassAndProcNetLive, ProcNetCountersMatchTheNamespace) {
  ASSERT_TRUE(ns_->Run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.77.0.2"}));
  constexpr int kDatagrams = 5;
  UniqueFd listener, receiver, sender;
  auto runs = RunAllInside(
      {NetStatFactory(std::string(kDefaultNetstatFields)), SockStatFactory(4096), NewUDPqueuesCollector,
       NewConntrackCollector},
      [&] {
        // One listening TCP socket, and datagrams queued on a UDP socket that never reads them.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x0a4d0001);  // 10.77.0.1
        listener.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener.get(), 1), 0);
        receiver.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(bind(receiver.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
        sender.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        for (int i = 0; i < kDatagrams; ++i) {
          ASSERT_EQ(sendto(sender.get(), "zavo", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 4);
        }
      });
  ASSERT_EQ(runs.size(), 4u);
  const auto &netstat = runs[0], &sockstat = runs[1], &udp = runs[2], &conntrack = runs[3];
  ASSERT_TRUE(netstat.status) << netstat.status.error().message();
  ASSERT_TRUE(sockstat.status) << sockstat.status.error().message();
  ASSERT_TRUE(udp.status) << udp.status.error().message();
  EXPECT_TRUE(PromtoolAccepts(Exposition(runs), {"camelCase"}));  // the kernel's field names

  // A fresh namespace: its counters are what the test did there, and equal what its files say now.
  EXPECT_EQ(netstat.Value("node_netstat_Udp_OutDatagrams"), kDatagrams);
  for (const auto& [protocol, field] :
       std::vector<std::pair<std::string, std::string>>{{"Udp", "OutDatagrams"},
                                                        {"Icmp", "OutMsgs"},
                                                        {"Icmp", "InMsgs"},
                                                        {"Ip", "Forwarding"},
                                                        {"Tcp", "CurrEstab"}}) {
    EXPECT_EQ(netstat.Value("node_netstat_" + protocol + "_" + field),
              NamespaceCounter("/proc/net/snmp", protocol, field))
        << protocol << field;
  }
  EXPECT_EQ(sockstat.Value("node_sockstat_TCP_inuse"), 1);
  EXPECT_EQ(sockstat.Value("node_sockstat_UDP_inuse"), 2);
  // Each queued datagram holds kernel memory on the receiving socket; nothing else queues here.
  auto rx = udp.Value("node_udp_queues", {"rx", "v4"});
  ASSERT_TRUE(rx);
  EXPECT_GT(*rx, 0);
  auto table = ns_->Exec({"cat", "/proc/net/udp"});
  ASSERT_TRUE(table && table->ok());
  auto queues = parseUdpQueues(table->out);
  ASSERT_TRUE(queues);
  EXPECT_EQ(*rx, static_cast<double>(queues->rx));
  EXPECT_EQ(udp.Value("node_udp_queues", {"tx", "v4"}), static_cast<double>(queues->tx));
  // Connection tracking counts per namespace where the kernel has it loaded.
  if (auto count = ns_->Exec({"cat", "/proc/sys/net/netfilter/nf_conntrack_count"}); count && count->ok()) {
    ASSERT_TRUE(conntrack.status) << conntrack.status.error().message();
    EXPECT_EQ(conntrack.Value("node_nf_conntrack_entries"), *ParseDouble(TrimSpace(count->out)));
  }
}

}  // namespace
}  // namespace zavo::collector::network
