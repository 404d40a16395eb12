/*
 * Checks how the device description is put together, by running the real readers against a
 * scripted host. Each test fills a TestHost with fixture files, program answers and interfaces,
 * turns it into a Host with MakeHost, calls one reader and compares the fields. Besides the
 * values, many tests check the log, because these readers report a broken source there and through
 * placeholders instead of failing. The processor table is shared by the parser test and by the
 * machine information test, so a change to its text affects both.
 */
#include "metrics/internal/metrics/device_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/internal/metrics/test_host.h"

namespace zavo::metrics {
namespace {

using ::testing::ElementsAre;
using testing::FixedInterfaces;
using ::testing::IsEmpty;
using testing::TestHost;
using testing::V4;
using testing::V6;

// The leading tabs matter: fields are indented by one, list entries by two. The text also holds
// traps: a Family line before the first record, an unknown "Extra Line" field after a list, and a
// second processor with few fields and a core count that is a word.
constexpr const char* kTwoProcessors = R"(# dmidecode 3.4
Getting SMBIOS data from sysfs.
SMBIOS 3.2.0 present.
Family: ignored before the first record

Handle 0x0004, DMI type 4, 48 bytes
Processor Information
	Socket Designation: CPU0
	Type: Central Processor
	Family: Core i5
	Manufacturer: Intel(R) Corporation
	ID: EA 06 08 00 FF FB EB BF
	Signature: Type 0, Family 6, Model 142, Stepping 10
	Flags:
		FPU (Floating-point unit on-chip)
		VME (Virtual mode extension)
		DE (Debugging extension)
	Version: Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz
	Voltage: 0.8 V
	External Clock: 100 MHz
	Max Speed: 3400 MHz
	Current Speed: 1600 MHz
	Status: Populated, Enabled
	Upgrade: Other
	L1 Cache Handle: 0x0005
	L2 Cache Handle: 0x0006
	L3 Cache Handle: 0x0007
	Serial Number: To Be Filled By O.E.M.
	Asset Tag: To Be Filled By O.E.M.
	Part Number: To Be Filled By O.E.M.
	Core Count: 4
	Core Enabled: 4
	Thread Count: 8
	Characteristics:
		64-bit capable
		Multi-Core
	Extra Line: not a field

Handle 0x0008, DMI type 4, 48 bytes
Processor Information
	Socket Designation: CPU1
	Manufacturer: AMD
	Core Count: many
)";

// The second processor lacks most fields on purpose. Its empty Flags show that nothing is carried
// over from the first record, while the architecture passed by the caller is written to both.
TEST(ParseCPUOutputTest, ReadsEveryFieldListAndCountOfEachProcessor) {
  const auto cpus = ParseCPUOutput(kTwoProcessors, "x86_64");
  ASSERT_EQ(cpus.size(), 2u);
  const CPUInfo& a = cpus[0];
  EXPECT_EQ(a.SocketDesignation, "CPU0");
  EXPECT_EQ(a.Type, "Central Processor");
  EXPECT_EQ(a.Family, "Core i5");
  EXPECT_EQ(a.Manufacturer, "Intel(R) Corporation");
  EXPECT_EQ(a.Id, "EA 06 08 00 FF FB EB BF");
  EXPECT_EQ(a.Signature, "Type 0, Family 6, Model 142, Stepping 10");
  // The list takes the three indented lines without their tabs and stops at "Version:", which must
  // still be read as a field; the check of Version below would fail if the line that ends a list
  // were swallowed.
  EXPECT_THAT(a.Flags, ElementsAre("FPU (Floating-point unit on-chip)", "VME (Virtual mode extension)",
                                   "DE (Debugging extension)"));
  EXPECT_EQ(a.Version, "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz");
  EXPECT_EQ(a.Voltage, "0.8 V");
  EXPECT_EQ(a.ExternalClock, "100 MHz");
  EXPECT_EQ(a.MaxSpeed, "3400 MHz");
  EXPECT_EQ(a.CurrentSpeed, "1600 MHz");
  EXPECT_EQ(a.Status, "Populated, Enabled");
  EXPECT_EQ(a.Upgrade, "Other");
  EXPECT_EQ(a.L1Cache, "0x0005");
  EXPECT_EQ(a.L2Cache, "0x0006");
  EXPECT_EQ(a.L3Cache, "0x0007");
  EXPECT_EQ(a.SerialNumber, "To Be Filled By O.E.M.");
  EXPECT_EQ(a.AssetTag, "To Be Filled By O.E.M.");
  EXPECT_EQ(a.PartNumber, "To Be Filled By O.E.M.");
  EXPECT_EQ(a.CoreCount, 4);
  EXPECT_EQ(a.CoreEnabled, 4);
  EXPECT_EQ(a.ThreadCount, 8);
  // The list ends at the first line with a colon, which is then read as a field line.
  EXPECT_THAT(a.Characteristics, ElementsAre("64-bit capable", "Multi-Core"));
  EXPECT_EQ(a.Architecture, "x86_64");

  const CPUInfo& b = cpus[1];
  EXPECT_EQ(b.SocketDesignation, "CPU1");
  EXPECT_EQ(b.Manufacturer, "AMD");
  EXPECT_EQ(b.CoreCount, 0) << "a count that is no number stays 0";
  EXPECT_THAT(b.Flags, IsEmpty());
  EXPECT_EQ(b.Architecture, "x86_64");
}

// Field and list lines alone do not open a record. Otherwise the second text would yield a
// processor with manufacturer "X" and the flag "FPU".
TEST(ParseCPUOutputTest, TextWithoutProcessorRecordsGivesNone) {
  EXPECT_THAT(ParseCPUOutput("", "N/A"), IsEmpty());
  EXPECT_THAT(ParseCPUOutput("Manufacturer: X\nFlags:\n  FPU\n", "N/A"), IsEmpty());
}

// PRETTY_NAME and VERSION_ID resemble the wanted keys, but the expected values are those of NAME
// and VERSION. Surrounding quotes are dropped, while a '=' inside a value stays, as in
// "2024.05=rc1".
TEST(OSInfoTest, ReadsReleaseVersionAndBuildFilesAndHostname) {
  TestHost t;
  t.tree.AddAll({
      {"etc/os-release",
       "PRETTY_NAME=\"Morva OS 3 (edge)\"\nNAME=\"Morva OS\"\nVERSION_ID=\"3\"\nVERSION=\"3.3 (edge)\"\n"
       "MORVA_RELEASE_ID=\"first\"\nMORVA_RELEASE_ID=\"1morva.0.3.3\"\nHOME_URL=\"a=b\"\n"},
      {"etc/morva-version/morva-system-version.conf", "base_version = 1\nupdate_version = \"2024.05=rc1\"\n"},
      {"etc/morva-build", "BUILD_ID=\"b-77\"\nVERSION=x=y\nTIME=\n"},
  });
  // Three trailing characters, one CR and two LF, have to go, so removing a single newline would
  // not be enough.
  t.runner->Set("hostname", {"edge-01\r\n\n"});
  const OSInfo os = GetOSInfo(t.MakeHost());
  EXPECT_EQ(os.Name, "Morva OS");
  EXPECT_EQ(os.Version, "3.3 (edge)");
  EXPECT_EQ(os.OSversion, "1morva.0.3.3") << "a later line with the same key wins";
  EXPECT_EQ(os.UpdateVersion, "2024.05=rc1");
  EXPECT_EQ(os.Build.Id, "b-77");
  EXPECT_EQ(os.Build.Version, "x=y") << "everything after the first '=' is kept";
  EXPECT_EQ(os.Build.Time, "");
  EXPECT_EQ(os.Hostname, "edge-01");
  // The failure lines of the file readers contain the word "error", so its absence shows that all
  // three files were found and read.
  EXPECT_FALSE(t.log->Contains("error"));
}

// The fixture tree is left empty, so the three files are missing, while hostname prints a name and
// then exits with status 1.
TEST(OSInfoTest, MissingSourcesLeaveFieldsEmptyAndAreLogged) {
  TestHost t;
  t.runner->Set("hostname", {"half-written\n", 1});
  const OSInfo os = GetOSInfo(t.MakeHost());
  EXPECT_EQ(os.Name, "");
  EXPECT_EQ(os.OSversion, "");
  EXPECT_EQ(os.Hostname, "half-written") << "the output of a failing hostname is still used";
  const auto entries = t.log->entries();
  // Gives the level of the first entry that contains the text, or 0 when there is none. The
  // expected levels below are 1 and 2, so a line that was not logged fails the check as well.
  auto level_of = [&](std::string_view text) {
    for (const auto& e : entries)
      if (e.message.find(text) != std::string::npos) return static_cast<int>(e.level);
    return 0;
  };
  EXPECT_EQ(level_of("read file [/etc/os-release] error: open "), 1);
  // The missing update version file is logged at a different level from the other two files.
  EXPECT_EQ(level_of("read file [/etc/morva-version/morva-system-version.conf] error: "), 2);
  EXPECT_EQ(level_of("read file [/etc/morva-build] error: "), 1);
  EXPECT_EQ(level_of("Error running hostname: exit status 1"), 1);
}

TEST(NetworkInfoTest, SkipsLoopbackKeepsOnlyIPv4AndReadsSysAttributes) {
  TestHost t;
  t.tree.AddAll({
      {"sys/class/net/eth0/address", "00:11:22:33:44:55\n"},
      {"sys/class/net/eth0/operstate", "up\n"},
      {"sys/class/net/eth0/speed", "1000\n"},
      {"sys/class/net/eth0/duplex", "full\n"},
      {"sys/class/net/wlan0/operstate", "down\n"},
      {"sys/class/net/wlan0/speed", "not a number"},
  });
  std::vector<uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10, mapped[13] = 9, mapped[14] = 8, mapped[15] = 7;
  // This is fe80::1, a plain IPv6 address with no IPv4 form.
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0xfe, v6[1] = 0x80, v6[15] = 1;
  InterfaceAddress peer = V4(192, 168, 9, 9);
  peer.with_mask = false;
  auto net = std::make_shared<FixedInterfaces>(std::vector<FixedInterfaces::Entry>{
      {{"lo", 1, 65536}, {V4(127, 0, 0, 1)}},
      {{"eth0", 2, 1500}, {V4(192, 168, 1, 10), V6(v6), V4(127, 0, 0, 2), V4(10, 0, 0, 5), peer}},
      {{"wlan0", 3, 1400}, {V6(mapped)}},
  });
  const auto list = GetNetworkInfo(t.MakeHost(net));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "eth0");
  EXPECT_EQ(list[0].Index, 2);
  EXPECT_EQ(list[0].MTU, 1500);
  EXPECT_EQ(list[0].MacAddress, "00:11:22:33:44:55");
  EXPECT_EQ(list[0].State, "up");
  EXPECT_EQ(list[0].Speed, 1000);
  EXPECT_EQ(list[0].Duplex, "full");
  EXPECT_THAT(list[0].IpV4, ElementsAre("192.168.1.10", "10.0.0.5"));
  // wlan0 has no address and no duplex file, and its speed file holds text. The missing strings
  // become "N/A" and the speed 0.
  EXPECT_EQ(list[1].MacAddress, "N/A");
  EXPECT_EQ(list[1].State, "down");
  EXPECT_EQ(list[1].Speed, 0);
  EXPECT_EQ(list[1].Duplex, "N/A");
  EXPECT_THAT(list[1].IpV4, ElementsAre("10.9.8.7")) << "an IPv4-mapped address counts as IPv4";
  EXPECT_THAT(IPv4List(list), ElementsAre("192.168.1.10", "10.0.0.5", "10.9.8.7"));
  // The line comes from wlan0, since eth0 has a readable address file.
  EXPECT_TRUE(t.log->Contains("Error read mac address: open "));
  EXPECT_FALSE(t.log->Contains("speed")) << "an unreadable speed is not logged";
  EXPECT_FALSE(t.log->Contains("duplex"));
}

// Breaks one attribute at a time and checks that only its own field falls back, while the other
// three and the address list keep their values.
TEST(NetworkInfoTest, UnreadableAttributesGiveTheirPlaceholders) {
  struct Case {
    const char* attr;
    int errnum;
    const char* log;  // the line logged, or nullptr for none
  } cases[] = {
      {"address", EACCES, "Error read mac address: open /sys/class/net/eth0/address: Permission denied"},
      {"operstate", EIO, "Error read operstate: open /sys/class/net/eth0/operstate: Input/output error"},
      {"speed", EINVAL, nullptr},  // what the kernel answers for a link that is down
      {"duplex", EIO, nullptr},
  };
  for (const auto& c : cases) {
    // A new host for each case keeps the injected fault and the log lines of one case out of the
    // next.
    TestHost t;
    t.tree.AddAll({{"sys/class/net/eth0/address", "00:11:22:33:44:55\n"},
                   {"sys/class/net/eth0/operstate", "up\n"},
                   {"sys/class/net/eth0/speed", "1000\n"},
                   {"sys/class/net/eth0/duplex", "full\n"}});
    // The fault is set on the absolute device path, although the fixture tree names the same file
    // without the leading slash.
    t.faults->FailRead(std::string("/sys/class/net/eth0/") + c.attr, c.errnum);
    auto net = std::make_shared<FixedInterfaces>(
        std::vector<FixedInterfaces::Entry>{{{"eth0", 2, 1500}, {V4(10, 0, 0, 5)}}});
    const auto list = GetNetworkInfo(t.MakeHost(net));
    ASSERT_EQ(list.size(), 1u) << c.attr;
    const NetInfo& n = list[0];
    const std::string_view attr = c.attr;
    EXPECT_EQ(n.MacAddress, attr == "address" ? "N/A" : "00:11:22:33:44:55") << c.attr;
    EXPECT_EQ(n.State, attr == "operstate" ? "N/A" : "up") << c.attr;
    EXPECT_EQ(n.Speed, attr == "speed" ? 0 : 1000) << c.attr;
    EXPECT_EQ(n.Duplex, attr == "duplex" ? "N/A" : "full") << c.attr;
    EXPECT_THAT(n.IpV4, ElementsAre("10.0.0.5")) << c.attr;
    if (c.log) {
      EXPECT_TRUE(t.log->Contains(c.log)) << c.attr;
    } else {
      // Demands an empty log, not just the absence of one text, so any line about a bad speed or
      // duplex would fail here.
      EXPECT_THAT(t.log->entries(), IsEmpty()) << c.attr;
    }
  }
}

// Failing to list the interfaces gives an empty result, but failing to read the addresses of one
// interface keeps that interface with an empty list. Both halves share one log, so each looks for
// its own text.
TEST(NetworkInfoTest, FailuresOfTheSystemAreLoggedAndLeaveEmptyLists) {
  TestHost t;
  auto failing = std::make_shared<FixedInterfaces>(std::vector<FixedInterfaces::Entry>{}, true);
  EXPECT_THAT(GetNetworkInfo(t.MakeHost(failing)), IsEmpty());
  EXPECT_TRUE(t.log->Contains("Error get Interfaces: "));

  auto no_addrs = std::make_shared<FixedInterfaces>(
      std::vector<FixedInterfaces::Entry>{{{"eth1", 4, 1500}, {}, /*addrs_fail=*/true}});
  const auto list = GetNetworkInfo(t.MakeHost(no_addrs));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_THAT(list[0].IpV4, IsEmpty());
  EXPECT_TRUE(t.log->Contains("Error get addrs: "));
}

// Comparing the dumped text instead of single fields also pins the key order. The release ID
// becomes the version, the first of the two processors supplies the manufacturer, and the client
// ID becomes deviceName while sn stays empty. The addresses of both interfaces are joined by
// commas without spaces.
TEST(DeviceInfoTest, MachineInformationFromAllSourcesInWireOrder) {
  TestHost t;
  t.tree.AddAll({{"etc/os-release", "NAME=Morva\nMORVA_RELEASE_ID=1morva.0.3.3\n"}});
  t.runner->Set("hostname", {"edge\n"});
  t.runner->Set("dmidecode -t processor", {kTwoProcessors});
  t.runner->Set("uname -i", {"x86_64\n"});
  auto net = std::make_shared<FixedInterfaces>(std::vector<FixedInterfaces::Entry>{
      {{"eth0", 2, 1500}, {V4(192, 168, 1, 10), V4(192, 168, 1, 11)}},
      {{"eth1", 3, 1500}, {V4(10, 0, 0, 1)}},
  });
  const DeviceInfo info = BuildDeviceInfo(t.MakeHost(net), "zavo:SN123", "SN123");
  EXPECT_EQ(ToJson(info).dump(),
            R"({"version":"1morva.0.3.3","systemId":"","sn":"","deviceId":"zavo:SN123","deviceName":"SN123",)"
            R"("deviceBrand":"","manufacturer":"Intel(R) Corporation","socModel":"x86_64",)"
            R"("ipv4":"192.168.1.10,192.168.1.11,10.0.0.1"})");
}

// The architecture is available from uname here, yet SocModel is "N/A": it is taken from a
// processor record, and a failing dmidecode gives none. Without a usable interface, Ipv4 is empty
// and not "N/A".
TEST(DeviceInfoTest, MachineWithoutToolsOrInterfacesSendsPlaceholders) {
  TestHost t;
  t.runner->Set("hostname", {"edge\n"});
  t.runner->Set("dmidecode -t processor", {"", 1});  // not permitted
  t.runner->Set("uname -i", {"x86_64\n"});
  auto only_lo = std::make_shared<FixedInterfaces>(
      std::vector<FixedInterfaces::Entry>{{{"lo", 1, 65536}, {V4(127, 0, 0, 1)}}});
  const DeviceInfo info = BuildDeviceInfo(t.MakeHost(only_lo), "zavo:SN1", "SN1");
  EXPECT_EQ(info.Version, "") << "no release ID line";
  EXPECT_EQ(info.Manufacturer, "N/A");
  EXPECT_EQ(info.SocModel, "N/A");
  EXPECT_EQ(info.Ipv4, "");
  EXPECT_TRUE(t.log->Contains("Error running dmidecode -t processor: exit status 1"));
}

// Blanks are removed on both sides, so "  x86_64 \n" gives "x86_64", and an empty output is
// treated like a failed run.
TEST(CpuArchitectureTest, OutputFailureAndEmptyOutput) {
  struct Case {
    const char* name;
    testing::ScriptedRunner::Answer answer;
    const char* want;
  } cases[] = {
      {"trimmed", {"  x86_64 \n"}, "x86_64"},
      {"empty", {""}, "N/A"},
      {"fails", {"", 0, true}, "N/A"},
  };
  for (const auto& c : cases) {
    TestHost t;
    t.runner->Set("uname -i", c.answer);
    EXPECT_EQ(GetCpuArchitecture(t.MakeHost()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zavo::metrics
