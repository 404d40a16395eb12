// The storage on fixture trees: layout, installed dependencies, operation records, archived modules,
// module progress and decryption (against `openssl enc`).
#include "software/internal/storage/storage.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "platform/base/fs.h"
#include "testing/artifact_server.h"
#include "testing/matchers.h"
#include "testing/temp_tree.h"

namespace zavo::software::storage {
namespace {

using zavo::testing::TempTree;

// Each test gets its own temporary tree and a storage rooted at "store" in it; Path and Write add
// that prefix, so tests name files relative to the storage location. The tree is declared first
// and therefore destroyed last, after the storage that works in it. The in-memory logger lets a
// test search what was logged.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Storage::New(dir_.Path("store"), logger_);
    ASSERT_THAT(s, IsOk());
    store_ = *s;
  }
  std::string Path(const std::string& rel) const { return dir_.Path("store/" + rel); }
  Status Write(const std::string& rel, const std::string& content) {
    return dir_.WriteFile("store/" + rel, content);
  }

  TempTree dir_;
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
  std::shared_ptr<Storage> store_;
};

TEST_F(StorageTest, LoadsDescriptionsTwoLevelsDeepRegularFilesOnly) {
  for (const char* d : {"download", "installed-deps", "modules"})
    EXPECT_TRUE(std::filesystem::is_directory(Path(d))) << d;
  // The value starts after the first "=", so "version=1=2" gives "1=2". The carriage returns must
  // not end up in the values, and "noise", which has no "=", must be passed over without failing
  // the file.
  ASSERT_THAT(Write("installed-deps/a.prs", "group=g\r\nname=a\nversion=1=2\ntype=t\nnoise\n"), IsOk());
  ASSERT_THAT(Write("installed-deps/sub/b.prs", "group=g\nname=b\nversion=2\n"), IsOk());
  // This file is two directories below installed-deps, one deeper than the walk goes, so it must
  // be missing from the result.
  ASSERT_THAT(Write("installed-deps/sub/deeper/c.prs", "group=g\nname=c\nversion=3\n"), IsOk());
  // The suffix match is case-sensitive: ".PRS" is not picked up.
  ASSERT_THAT(Write("installed-deps/UPPER.PRS", "group=g\nname=u\nversion=1\n"), IsOk());
  // If links were followed, a.prs would be listed twice.
  ASSERT_THAT(dir_.Symlink("store/installed-deps/link.prs", Path("installed-deps/a.prs")), IsOk());
  // Opening a pipe for reading normally blocks until a writer appears, and none does here.
  ASSERT_EQ(::mkfifo(Path("installed-deps/pipe.prs").c_str(), 0644), 0);  // must not hang the load
  auto [deps, status] = store_->LoadInstalledDeps();
  ASSERT_THAT(status, IsOk());
  // The names "a.prs", "link.prs", "pipe.prs" and "sub" sort in that order, so the entry from sub
  // comes last. A description without a type loads with an empty one.
  EXPECT_EQ(deps, (std::vector<DependencyDescription>{{"g", "a", "1=2", "t"}, {"g", "b", "2", ""}}));

  // "m.prs" sorts after "a.prs" and before "sub", so the walk stops before it reaches b.prs and
  // the partial list holds one entry, not two.
  ASSERT_THAT(Write("installed-deps/m.prs", "name =x\nname=m\nversion=1\n"), IsOk());  // no group
  auto [partial, failed] = store_->LoadInstalledDeps();
  EXPECT_THAT(failed, HasError("missing mandatory field in installed dependency file: " +
                               Path("installed-deps/m.prs")));
  EXPECT_EQ(partial.size(), 1u);  // a.prs came before it
}

// The record is compared as text, so a changed key order, added white space or an empty optional
// key would fail the test. The path "ignored" must not appear in it. The directory download/42
// does not exist beforehand, so saving has to create it.
TEST_F(StorageTest, OperationRecordIsExact) {
  SoftwareModuleAction action;
  action.SoftwareModule = {"pkg", "1.0.0", "ignored"};
  auto u = store_->SaveSoftwareUpdatable("install", "42", Path("download/42/updatable.json"), {action});
  ASSERT_THAT(u, IsOk());
  EXPECT_EQ(
      dir_.Read("store/download/42/updatable.json"),
      R"({"operation":"install","correlationId":"42","softwareModules":[{"name":"pkg","version":"1.0.0"}]})");
  struct stat st{};
  ASSERT_EQ(::stat(Path("download/42/updatable.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A module is recognised by the first line of its internal-status file, trimmed and compared with
// "name:version". Here "  agent:2.1  " matches name "agent" and version "2.1", while "other:1" in
// m1 does not, so m1 must stay where it is.
TEST_F(StorageTest, ArchivedModuleIsTakenOver) {
  ASSERT_THAT(Write("modules/m1/internal-status", "other:1\n"), IsOk());
  ASSERT_THAT(Write("modules/m2/internal-status", "  agent:2.1  \nmore\n"), IsOk());
  ASSERT_THAT(Write("modules/m2/bin/tool", "new"), IsOk());
  ASSERT_THAT(Write("modules/m2/file", "new file"), IsOk());
  // The target already holds a file of the same name, so the move has to replace it rather than
  // keep the old content.
  ASSERT_THAT(Write("download/7/0/file", "old file"), IsOk());
  Module m;
  m.Name = "agent";
  m.Version = "2.1";
  std::vector<int> seen;
  ModuleDownload d;
  d.progress = [&](int p) { seen.push_back(p); };
  ASSERT_THAT(store_->DownloadModule(Path("download/7/0"), m, d), IsOk());
  EXPECT_EQ(dir_.Read("store/download/7/0/file"), "new file");
  EXPECT_EQ(dir_.Read("store/download/7/0/bin/tool"), "new");
  EXPECT_FALSE(FileExists(Path("download/7/0/internal-status")));
  EXPECT_FALSE(std::filesystem::exists(Path("modules/m2")));
  EXPECT_TRUE(std::filesystem::exists(Path("modules/m1")));
  EXPECT_EQ(seen, std::vector<int>{100});  // nothing fetched
}

// Progress is weighted by artifact size: 300 of 1000 bytes gives 30 after the first file, and the
// second completes 100. The second half checks that a key without an initialization vector is
// refused before anything is requested.
TEST_F(StorageTest, ProgressInWholePercentsAndAMissingIvStopsFirst) {
  zavo::testing::ArtifactServer server;
  ASSERT_THAT(server.Start(), IsOk());
  const std::string a(300, 'a'), b(700, 'b');
  server.Put("/a", a);
  server.Put("/b", b);
  // Gives the SHA-256 as lower-case hexadecimal, two digits for each byte; without the zero
  // padding, bytes below 16 would shorten the text.
  auto digest = [](const std::string& s) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), out, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
  };
  Module m;
  m.Name = "two";
  m.Artifacts = {{"a", 300, "SHA256", digest(a), server.Url("/a"), false, false},
                 {"b", 700, "SHA256", digest(b), server.Url("/b"), false, false}};
  std::vector<int> seen;
  ModuleDownload d;
  d.progress = [&](int p) { seen.push_back(p); };
  ASSERT_THAT(store_->DownloadModule(Path("download/1/0"), m, d), IsOk());
  EXPECT_EQ(seen, (std::vector<int>{30, 100}));

  m.Metadata["AES256.key"] = "a2V5";
  // A different target directory is used, so files left by the first download play no part in the
  // outcome.
  EXPECT_THAT(
      store_->DownloadModule(Path("download/2/0"), m, d),
      HasError(
          "AES256 key is provided, but initialization vector is missing. Only CBC encryption is supported"));
  // The two requests are those of the first download; the refused one added none.
  EXPECT_EQ(server.http().RequestCount(), 2u);
  EXPECT_FALSE(logger_->Contains("a2V5"));
}

// The decryption of every key size against `openssl enc` output, in both text formats.
TEST(DecryptTest, MatchesOpensslEnc) {
  TempTree dir;
  const std::string plain = "0123456789abcdef0123456789ABCDEF";  // two whole blocks
  ASSERT_THAT(dir.WriteFile("plain", plain), IsOk());
  const std::string iv = "000102030405060708090a0b0c0d0e0f";
  for (int bits : {128, 192, 256}) {
    SCOPED_TRACE(bits);
    // A hexadecimal digit carries four bits, so the key has bits / 4 digits: 32, 48 or 64.
    // Replacing two characters with two keeps that length. The metadata names stay the same for
    // each size, so the length of the key is what tells the sizes apart.
    const std::string key = std::string(static_cast<size_t>(bits / 4), 'a').replace(0, 2, "1f");
    // The plain text is exactly 32 bytes, so -nopad works and the decrypted file can equal it byte
    // for byte.
    const std::string cmd = fmt::format("openssl enc -aes-{}-cbc -nopad -K {} -iv {} -in {} -out {}", bits,
                                        key, iv, dir.Path("plain"), dir.Path("cipher"));
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string cipher = dir.Read("cipher");
    // Hexadecimal format.
    std::string hex;
    // The unsigned type matters: a negative char would be formatted with a minus sign.
    for (unsigned char c : cipher) hex += fmt::format("{:02x}", c);
    // The trailing newline and the upper-case "HEX" below check that neither the end of the text
    // nor the letter case of the format name disturbs decoding.
    ASSERT_THAT(dir.WriteFile("art", hex + "\n"), IsOk());
    ASSERT_THAT(
        DecryptArtifact(dir.Path("art"), {{"AES256.key", key}, {"AES256.iv", iv}, {"AES256.format", "HEX"}}),
        IsOk());
    EXPECT_EQ(dir.Read("art"), plain);
  }
  // Base64 (the default format), padding kept in the output.
  const std::string cmd = fmt::format(
      "printf 'short' | openssl enc -aes-128-cbc -K 00112233445566778899aabbccddeeff -iv {} -base64 -A -out "
      "{}",
      iv, dir.Path("b64"));
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The same key and vector as in the command above, written in base64. No format entry is given,
  // which selects base64 for the artifact too.
  const std::map<std::string, std::string> md{{"AES256.key", "ABEiM0RVZneImaq7zN3u/w=="},
                                              {"AES256.iv", "AAECAwQFBgcICQoLDA0ODw"}};  // IV without padding
  ASSERT_THAT(DecryptArtifact(dir.Path("b64"), md), IsOk());
  // "short" has 5 bytes, so the padding to a 16-byte block is 11 bytes of value 11 (0x0b), and
  // these stay in the file.
  EXPECT_EQ(dir.Read("b64"), std::string("short") + std::string(11, '\x0b'));
  // Four base64 characters decode to three bytes, which is not a multiple of the 16-byte block.
  ASSERT_THAT(dir.WriteFile("bad", "AAAA"), IsOk());
  EXPECT_THAT(DecryptArtifact(dir.Path("bad"), md),
              HasError("error during decryption crypto/cipher: input not full blocks"));
}

TEST(ToModuleTest, LinksHashesAndCopies) {
  log::MemoryLogger logger;
  SoftwareModuleAction a;
  a.SoftwareModule = {"m", "1", "p"};
  a.Metadata = {{"copy-artifacts", "x.bin:y.bin"}};
  a.Artifacts = {{"x.bin",
                  {{"FILE", {"/opt/x.bin", ""}}, {"HTTP", {"http://h/x", ""}}},
                  {{"MD5", "aa"}, {"SHA1", "bb"}},
                  5},
                 {"z.bin", {{"HTTPS", {"https://h/z", ""}}}, {{"SHA256", "cc"}}, 6}};
  auto m = ToModule(a, logger);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->Path, "");
  EXPECT_EQ(m->Artifacts[0].Link, "http://h/x");
  EXPECT_FALSE(m->Artifacts[0].Local);
  EXPECT_EQ(m->Artifacts[0].HashType, "SHA1");
  EXPECT_TRUE(m->Artifacts[0].Copy);
  EXPECT_FALSE(m->Artifacts[1].Copy);
  // One artifact without a checksum fails the whole conversion, although the first artifact is
  // still valid.
  a.Artifacts[1].Checksums.clear();
  EXPECT_THAT(ToModule(a, logger), HasError("unknown or missing hash information for artifact z.bin"));
  // The separators cut this into "", "a", "", "b" and ""; only the two non-empty pieces remain.
  EXPECT_EQ(SplitArtifacts(",a::b,"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace zavo::software::storage
