// The link dump that the collectors of one gather share: netdev, arp and netclass (netlink path) gathered
// together on a kernel that answers by request type and counts the link dumps it is asked for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "metrics/internal/collector/framework/registry.h"
#include "metrics/internal/collector/network/arp.h"
#include "metrics/internal/collector/network/netclass.h"
#include "metrics/internal/collector/network/netdev.h"
#include "metrics/internal/collector/testing/channel.h"
#include "metrics/internal/collector/testing/collector_test.h"
#include "metrics/internal/collector/testing/network.h"
#include "platform/exec/executor.h"

namespace zavo::collector::network {
namespace {

using testing::FixtureTree;
using testing::RecordingChannel;

// Answers link dumps (or fails them with `link_errno`) and IPv4 neighbour dumps on every connection it
// opens; the generic-netlink family lookup is refused, so netclass goes without link modes.
struct CountingKernel {
  std::atomic<int> link_dumps{0};
  int link_errno = 0;

  NetlinkOpener Opener() {
    return [this](int protocol) -> Result<netlink::Conn> {
      if (protocol != NETLINK_ROUTE) return FailErrno(ENOENT, "netlink open");
      return netlink::Conn(std::make_unique<Transport>(*this));
    };
  }

  class Transport final : public netlink::Transport {
   public:
    explicit Transport(CountingKernel& k) : k_(k) {}
    Status Send(std::string_view message) override {
      std::memcpy(&last_, message.data(), sizeof(last_));
      return kOk;
    }
    Result<netlink::Datagram> Receive() override {
      const uint32_t seq = last_.nlmsg_seq;
      if (last_.nlmsg_type == RTM_GETLINK) {
        ++k_.link_dumps;
        if (k_.link_errno != 0)
          return netlink::testing::FromKernel(netlink::testing::ErrorReply(seq, k_.link_errno));
        return nltest::DumpOf(nltest::TwoLinks(), nltest::LinkBytes)(seq);
      }
      return nltest::NeighDump({{2, NUD_REACHABLE}, {2, NUD_STALE}})(seq);
    }
    uint32_t LocalPort() const override { return netlink::testing::kFakeLocalPort; }

   private:
    CountingKernel& k_;
    nlmsghdr last_{};
  };
};

class SharedLinkDump : public ::testing::Test {
 protected:
  std::shared_ptr<Collector> Build(const Factory& f) {
    auto c = f(testing::EnvOf(tree_.fs()));
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
  void SetUp() override {
    NetDevOptions nd;
    nd.open_netlink = kernel_.Opener();
    ArpOptions arp;
    arp.open_netlink = kernel_.Opener();
    NetClassOptions nc;
    nc.netlink = true;
    nc.open_netlink = kernel_.Opener();
    nc.fixed_class_dir = "/sys/class/net";
    collectors_ = {{"arp", Build(ARPFactory(arp))},
                   {"netclass", Build(NetClassFactory(nc))},
                   {"netdev", Build(NetDevFactory(nd))}};
  }
  // One gather of the three on a pool of four, so they may ask for the links at the same time.
  void Gather(RecordingChannel& ch) {
    NodeCollector node(collectors_, std::make_shared<log::MemoryLogger>(), pool_);
    node.Collect(ch);
  }

  CountingKernel kernel_;
  FixtureTree tree_{std::vector<testing::FixtureEntry>{{"proc/net/placeholder", ""},
                                                       {"sys/class/net/eth0/dev_id", "0x0\n"}}};
  std::shared_ptr<exec::Executor> pool_ = std::make_shared<exec::Executor>(4, "test-gather");
  std::map<std::string, std::shared_ptr<Collector>> collectors_;
};

TEST_F(SharedLinkDump, OneDumpPerGatherForEveryCollectorThatNeedsIt) {
  for (int gather = 1; gather <= 3; ++gather) {
    RecordingChannel ch;
    Gather(ch);
    EXPECT_EQ(kernel_.link_dumps, gather);
    for (const char* name : {"arp", "netclass", "netdev"}) {
      EXPECT_EQ(ch.Value("node_scrape_collector_success", {name}), 1) << name;
    }
    EXPECT_EQ(ch.Value("node_arp_entries", {"eth0"}), 2);
    EXPECT_EQ(ch.Value("node_network_iface_id", {"eth0"}), 2);
    EXPECT_EQ(ch.Value("node_network_device_id", {"eth0"}), 0);
    EXPECT_EQ(ch.Named("node_network_up").size(), 2u);
  }
  // Alone, outside a gather, each makes its own.
  for (const auto& [name, c] : collectors_) {
    const int before = kernel_.link_dumps;
    RecordingChannel ch;
    EXPECT_TRUE(c->Update(ch)) << name;
    EXPECT_EQ(kernel_.link_dumps, before + 1) << name;
  }
}

TEST_F(SharedLinkDump, AFailedDumpFailsEachCollectorWithItsOwnContext) {
  kernel_.link_errno = EBUSY;
  RecordingChannel ch;
  Gather(ch);
  EXPECT_EQ(kernel_.link_dumps, 1);
  for (const char* name : {"arp", "netclass", "netdev"}) {
    EXPECT_EQ(ch.Value("node_scrape_collector_success", {name}), 0) << name;
  }
  struct Case {
    const char* name;
    const char* error;
  };
  for (const Case& k : {Case{"arp", "could not get ARP entries: netlink "},
                        Case{"netclass", "could not get net class info: netlink "},
                        Case{"netdev", "couldn't get netstats: netlink "}}) {
    RecordingChannel alone;
    auto st = collectors_.at(k.name)->Update(alone);
    ASSERT_FALSE(st) << k.name;
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(k.error)) << k.name;
    EXPECT_THAT(st.error().message(), ::testing::HasSubstr("Device or resource busy")) << k.name;
  }
}

// The class directory path takes what the link dump carries only when the dump lists exactly the devices
// of the class directory; otherwise, and for what the dump lacks (here the MTU), the files answer.
TEST(NetClassFromLinkDump, OnlyWhenTheDumpListsTheSameDevices) {
  CountingKernel kernel;  // lo (index 1) and eth0 (index 2), without an MTU
  for (const bool same : {true, false}) {
    std::vector<testing::FixtureEntry> entries{{"sys/class/net/eth0/ifindex", "7\n"},
                                               {"sys/class/net/eth0/flags", "0x1003\n"},
                                               {"sys/class/net/eth0/mtu", "1400\n"}};
    if (same) entries.push_back({"sys/class/net/lo/flags", "0x9\n"});
    FixtureTree tree(entries);
    NetClassOptions o;
    o.class_from_link_dump = true;
    o.open_netlink = kernel.Opener();
    auto c = NetClassFactory(o)(testing::EnvOf(tree.fs()));
    ASSERT_TRUE(c) << c.error().message();
    RecordingChannel ch;
    ASSERT_TRUE((*c)->Update(ch)) << same;
    EXPECT_EQ(ch.Value("node_network_iface_id", {"eth0"}), same ? 2 : 7) << same;
    EXPECT_EQ(ch.Value("node_network_mtu_bytes", {"eth0"}), 1400) << same;
    EXPECT_EQ(ch.Named("node_network_up").size(), same ? 2u : 1u) << same;
  }
}

}  // namespace
}  // namespace zavo::collector::network
