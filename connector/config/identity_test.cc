/*
 * Checks how a device identity is formed, stored and reused, without touching the real machine.
 * The fixture builds a temporary root directory and points one set of sources at it, together with
 * a table of canned command outputs and a list of interfaces that the tests fill in. The first
 * tests take the parts one at a time: service key, processor and disk identifiers, network
 * addresses. The later ones run GetClientID over all of them and compare both the record handed
 * back and the DevSn file left on disk, since the two differ on purpose.
 */
#include "connector/config/identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/fs.h"
#include "platform/env/faulty_env.h"
#include "testing/matchers.h"

namespace zavo::connector {
namespace {

namespace fs = std::filesystem;
using ::testing::Eq;
using ::testing::Optional;

// Answers commands from a table keyed by the argument list joined with blanks; unknown commands cannot
// be started, as on a machine without the program.
class TableRunner : public process::CommandRunner {
 public:
  // A key must match the joined arguments exactly, for example "lsblk -o SERIAL -dn", so a changed
  // option in the code under test shows up as a program that cannot be started.
  std::map<std::string, process::CommandOutput> outputs;
  Result<process::CommandOutput> Run(const process::Command& c) override {
    std::string key;
    // The blank goes in only once the key has text, so there is none in front of the program name.
    for (const auto& a : c.argv) key += (key.empty() ? "" : " ") + a;
    auto it = outputs.find(key);
    if (it == outputs.end()) return Fail("exec " + c.argv[0] + ": no such file or directory");
    return it->second;
  }
};

// Each test gets its own directory and fresh members, so no DevSn file or command answer passes
// from one test to the next.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/identity-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "etc/zavo-connector");
    sources_.root = root_.string();
    sources_.runner = &runner_;
    // The lambda reads nics_ at the time of each call, so a test can change the list after SetUp
    // and the next call sees it.
    sources_.list_interfaces = [this]() -> Result<std::vector<NetInterface>> { return nics_; };
  }
  void TearDown() override { fs::remove_all(root_); }

  void WriteMoinfo(const std::string& text) {
    ASSERT_THAT(WriteFileAtomic((root_ / "etc/.moinfo").string(), text, 0644), IsOk());
  }
  // A second call with the same key replaces the earlier answer. A nonzero code stands for a
  // program that ran, printed its text and then failed.
  void SetCommand(const std::string& key, std::string out, int code = 0) {
    process::CommandOutput o;
    o.out = std::move(out);
    o.exit_code = code;
    runner_.outputs[key] = o;
  }
  std::string DevSnFile() { return (root_ / "etc/zavo-connector/DevSn").string(); }

  fs::path root_;
  TableRunner runner_;
  std::vector<NetInterface> nics_;
  IdentitySources sources_;
};

TEST_F(IdentityTest, ServiceKeyFromMoinfo) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string want;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, ""},
      {"plain", "[servicekey]\nkey = abc123\n", "abc123"},
      {"among other sections", "; comment\n[other]\nkey=no\n[servicekey]\nname=x\nkey=yes\n", "yes"},
      {"quoted", "[servicekey]\nkey = \"q v\"\n", "q v"},
      {"missing section", "[other]\nkey=abc\n", ""},
      {"missing key", "[servicekey]\nname=abc\n", ""},
      {"unparsable", "[servicekey]\nkey=abc\ngarbage line\n", ""},
  };
  for (const auto& c : cases) {
    // Clears the file of the previous round, which the missing file case depends on. Removing a
    // file that does not exist is not an error here.
    fs::remove(root_ / "etc/.moinfo");
    if (c.file) WriteMoinfo(*c.file);
    EXPECT_EQ(getSN(sources_), c.want) << c.name;
  }
}

TEST_F(IdentityTest, HardwareParts) {
  // Only lines whose trimmed label is exactly ID count: "Socket Designation" and "CPUID" must not
  // slip in, and the blanks around "A1 B2" are dropped.
  SetCommand("dmidecode -t processor",
             "# dmidecode 3.4\nHandle 0x0004\n\tSocket Designation: CPU0\n\tID: 57 06 05 00 FF FB EB BF\n"
             "\tVersion: x\nHandle 0x0005\n\tID:   A1 B2  \n\tCPUID: no\n");
  SetCommand("lsblk -o SERIAL -dn", "S1\n  S2  \n");
  EXPECT_EQ(getCPUId(sources_), "57 06 05 00 FF FB EB BF, A1 B2");
  // Disk serials are each followed by a comma and a blank, the last one too, while processor IDs
  // have them only in between. Both forms go into the serial, so evening them out would change the
  // identity of existing devices.
  EXPECT_EQ(getDiskId(sources_), "S1, S2, ");

  // A failing command contributes nothing, as does one that cannot start.
  SetCommand("lsblk -o SERIAL -dn", "S1\n", 1);
  // The output still holds S1, but the exit code of 1 discards it.
  EXPECT_EQ(getDiskId(sources_), "");
  runner_.outputs.clear();
  EXPECT_EQ(getCPUId(sources_), "");
  sources_.runner = nullptr;
  EXPECT_EQ(getDiskId(sources_), "");
}

TEST_F(IdentityTest, MacListSkipsLoopbackVirtualAndAddressless) {
  nics_ = {
      {"lo", {0, 0, 0, 0, 0, 0}, true},
      {"eth0", {0xAA, 0xBB, 0x0C, 0x0D, 0x0E, 0x0F}, false},
      {"vbox", {0x08, 0x00, 0x27, 0x01, 0x02, 0x03}, false},
      {"tun0", {}, false},
      {"eth1", {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}, false},
  };
  // Two of the five remain, in list order and in lower case. The loopback goes by its flag, vbox
  // by its prefix 08:00:27 and tun0 for lack of an address; 02:42 is not a virtual prefix here, so
  // eth1 stays.
  EXPECT_EQ(getNetworkMac(sources_), "aa:bb:0c:0d:0e:0f, 02:42:ac:11:00:02");
  nics_ = {{"lo", {0, 0, 0, 0, 0, 0}, true}, {"vbox", {0x08, 0x00, 0x27, 1, 2, 3}, false}};
  EXPECT_EQ(getNetworkMac(sources_), "");
  // A failed listing gives an empty part and not an error, so the other hardware parts can still
  // form an identity.
  sources_.list_interfaces = []() -> Result<std::vector<NetInterface>> { return Fail("netlink down"); };
  EXPECT_EQ(getNetworkMac(sources_), "");
}

TEST(IsVirtualByMAC, Prefixes) {
  struct Case {
    const char* mac;
    bool want;
  };
  // The first three bytes decide: 52:54:00 is virtual and 52:54:01 is not. Letter case and
  // separators do not matter, as "00:0C:29" and "080027" show, but five digits as in "08:00:2" are
  // too few.
  const Case cases[] = {
      {"00:05:69:00:00:01", true},
      {"00:0C:29:aa:bb:cc", true},
      {"00:50:56:00:00:00", true},
      {"00:1c:42:00:00:00", true},
      {"00:03:ff:00:00:00", true},
      {"08:00:27:12:34:56", true},
      {"0a:00:27:00:00:00", true},
      {"52:54:00:12:34:56", true},
      {"52:54:01:12:34:56", false},
      {"aa:bb:cc:dd:ee:ff", false},
      {"08:00:2", false},
      {"", false},
      {"080027", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isVirtualByMAC(c.mac), c.want) << c.mac;
}

TEST_F(IdentityTest, SerialIsMd5OfServiceKeyThenHardware) {
  WriteMoinfo("[servicekey]\nkey=sk-1\n");
  SetCommand("dmidecode -t processor", "ID: CPU1\nID: CPU2\n");
  SetCommand("lsblk -o SERIAL -dn", "S1\nS2\n");
  nics_ = {{"eth0", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, false}};

  auto id = GetClientID(sources_);
  ASSERT_TRUE(id.has_value());
  EXPECT_THAT(id->DevSn, Optional(Eq("fbd924076abaa1fafcd0d12f7a0f143d")));
  // The parts are joined with nothing between them: "CPU1, CPU2", then "S1, S2, ", then the
  // address. Hence CPU2S1 runs together while the address follows a comma.
  EXPECT_THAT(id->Device, Optional(Eq("CPU1, CPU2S1, S2, aa:bb:cc:dd:ee:ff")));
  EXPECT_FALSE(id->Servicekey.has_value());
  EXPECT_EQ(EncodeCustomMetadata(*id),
            R"({"DevSn":"fbd924076abaa1fafcd0d12f7a0f143d","Device":"CPU1, CPU2S1, S2, aa:bb:cc:dd:ee:ff"})");

  // Unlike the returned record, the file keeps the service key, because a later start compares it
  // with the current one.
  auto stored = ReadFile(DevSnFile());
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(*stored,
            "{\n  \"DevSn\": \"fbd924076abaa1fafcd0d12f7a0f143d\",\n"
            "  \"Device\": \"CPU1, CPU2S1, S2, aa:bb:cc:dd:ee:ff\",\n  \"Servicekey\": \"sk-1\"\n}");
  struct stat st{};
  ASSERT_EQ(stat(DevSnFile().c_str(), &st), 0);
  // The mask leaves only the permission bits. The file holds the service key, so only its owner
  // may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IdentityTest, NoIdentityWithoutServiceKeyOrHardware) {
  // The error says what was looked for, as a machine may lack any of it.
  const std::string moinfo = (root_ / "etc/.moinfo").string();
  // With a disk serial available, the next two failures can come only from the service key.
  SetCommand("lsblk -o SERIAL -dn", "S1\n");
  EXPECT_THAT(GetClientID(sources_),
              HasError("no service key: open " + moinfo + ": No such file or directory"));
  WriteMoinfo("[other]\nkey=k\n");
  EXPECT_THAT(GetClientID(sources_),
              HasError("no service key (the key of the [servicekey] section of " + moinfo + ")"));
  WriteMoinfo("[servicekey]\nkey=k\n");
  // Now the key is there and the disk serial is gone. Both interfaces are left out as well, one as
  // loopback and one for its prefix 52:54:00.
  runner_.outputs.clear();
  nics_ = {{"lo", {}, true}, {"vm", {0x52, 0x54, 0x00, 1, 2, 3}, false}};
  EXPECT_THAT(GetClientID(sources_),
              HasError("no hardware identifier: no processor ID (dmidecode -t processor: the firmware's DMI "
                       "tables), no disk serial (lsblk -o SERIAL -dn) and no network interface with an "
                       "address of its own (loopback and virtual machines' addresses left out)"));
  // None of the three failed calls may leave a file behind.
  EXPECT_FALSE(fs::exists(DevSnFile()));
}

TEST_F(IdentityTest, StoredSerialFollowsTheServiceKeyOnly) {
  WriteMoinfo("[servicekey]\nkey=key\n");
  nics_ = {{"eth0", {0x02, 0, 0, 0, 0, 1}, false}};
  struct Case {
    const char* name;
    std::string file;
    std::string want_sn;
    std::string want_device;
  };
  // An empty want_sn means that a new serial is expected, formed from the current hardware, whose
  // only part is the address of eth0.
  const Case cases[] = {
      {"same key, other hardware: kept",
       R"({"DevSn":"0123456789abcdef0123456789abcdef","Device":"old-disk","Servicekey":"key","x":1})",
       "0123456789abcdef0123456789abcdef", "old-disk"},
      {"key matched without letter case", R"({"devsn":"stored","servicekey":"key"})", "stored", ""},
      {"other key: replaced", R"({"DevSn":"0123","Device":"d","Servicekey":"other"})", "",
       "02:00:00:00:00:01"},
      {"no Servicekey: replaced", R"({"DevSn":"0123","Device":"d"})", "", "02:00:00:00:00:01"},
      {"no DevSn: replaced", R"({"Device":"d","Servicekey":"key"})", "", "02:00:00:00:00:01"},
      {"damaged: replaced", R"({"DevSn":"0123")", "", "02:00:00:00:00:01"},
      {"wrong type: replaced", R"({"DevSn":5,"Servicekey":"key"})", "", "02:00:00:00:00:01"},
  };
  for (const auto& c : cases) {
    ASSERT_THAT(WriteFileAtomic(DevSnFile(), c.file, 0600), IsOk());
    auto id = GetClientID(sources_);
    ASSERT_TRUE(id.has_value()) << c.name;
    EXPECT_FALSE(id->Servicekey.has_value()) << c.name;
    if (c.want_sn.empty()) {
      EXPECT_EQ(id->DevSn.value_or("").size(), 32u) << c.name;
      EXPECT_THAT(id->Device, Optional(Eq(c.want_device))) << c.name;
      // An unreadable file becomes an empty text, which is no JSON object, so the assertion below
      // catches that too.
      auto stored = DecodeCustomMetadata(ReadFile(DevSnFile()).value_or(""));
      ASSERT_THAT(stored, IsOk()) << c.name;
      EXPECT_EQ(stored->DevSn, id->DevSn) << c.name;
      EXPECT_THAT(stored->Servicekey, Optional(Eq("key"))) << c.name;
    } else {
      EXPECT_THAT(id->DevSn, Optional(Eq(c.want_sn))) << c.name;
      // The stored hardware string comes back even though it differs from the current one. In the
      // second case the file has no Device, which counts as empty here.
      EXPECT_EQ(id->Device.value_or(""), c.want_device) << c.name;
      // A file in use is not rewritten.
      EXPECT_EQ(ReadFile(DevSnFile()).value_or(""), c.file) << c.name;
    }
  }
}

// The identity files are read only as regular files: a FIFO is not waited on, and a file that cannot be
// read counts as missing (the seam fails it also for root).
TEST_F(IdentityTest, OddOrUnreadableFilesCountAsUnreadable) {
  WriteMoinfo("[servicekey]\nkey=key\n");
  nics_ = {{"eth0", {0x02, 0, 0, 0, 0, 1}, false}};
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(DevSnFile().c_str(), 0600), 0);
  auto id = GetClientID(sources_);
  ASSERT_TRUE(id.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(DevSnFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "a new record replaces the FIFO";

  auto faulty = std::make_shared<zavo::testing::FaultyEnv>(DefaultEnv());
  sources_.env = faulty;
  ASSERT_THAT(WriteFileAtomic(DevSnFile(), R"({"DevSn":"stored","Servicekey":"key"})", 0600), IsOk());
  // The stored serial is "stored", so getting the first serial again below proves that the file
  // was not used.
  faulty->FailRead(DevSnFile(), EACCES);
  auto regenerated = GetClientID(sources_);
  ASSERT_TRUE(regenerated.has_value());
  EXPECT_EQ(regenerated->DevSn, id->DevSn) << "formed again from the same key and hardware";
  // Without a readable service key there is no identity, whatever the DevSn file holds.
  faulty->FailRead((root_ / "etc/.moinfo").string(), EACCES);
  EXPECT_FALSE(GetClientID(sources_).has_value());
}

TEST_F(IdentityTest, MissingDirectoryStoresNothingButStillForms) {
  fs::remove_all(root_ / "etc/zavo-connector");
  WriteMoinfo("[servicekey]\nkey=key\n");
  SetCommand("lsblk -o SERIAL -dn", "hw\n");
  auto first = GetClientID(sources_);
  auto second = GetClientID(sources_);
  ASSERT_TRUE(first && second);
  // Nothing could be stored, so the second call forms the serial anew, and equal inputs must give
  // an equal result.
  EXPECT_EQ(first->DevSn, second->DevSn);
  // The directory must not be created as a side effect of trying to write.
  EXPECT_FALSE(fs::exists(root_ / "etc/zavo-connector"));
}

}  // namespace
}  // namespace zavo::connector
