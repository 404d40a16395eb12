#include "connector/config/cipher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/base/fs.h"
#include "platform/env/faulty_env.h"
#include "platform/process/runner.h"
#include "platform/tls/load.h"
#include "testing/matchers.h"

namespace zavo::connector {
namespace {

namespace fs = std::filesystem;

const std::string kPassPhrase(kDefaultCipherPassphrase);

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string Encoded(std::string_view raw) { return Base64Encode(B(raw)); }

TEST(Cipher, RoundTrips) {
  const std::string long_text(1000, 'x');
  std::pair<std::string, std::string> last;  // the last text and its encryption
  for (const std::string plain : {"", "a", "0123456789abcde", "0123456789abcdef", "0123456789abcdefg",
                                  "令牌 token \n\t\x01\xff", long_text.c_str()}) {
    auto enc = EncryptAES256CBC(plain, kPassPhrase);
    ASSERT_THAT(enc, IsOk());
    auto raw = Base64Decode(*enc);
    ASSERT_THAT(raw, IsOk());
    EXPECT_EQ(std::string(raw->begin(), raw->begin() + 8), "Salted__");
    EXPECT_EQ(raw->size(), 16 + (plain.size() / 16 + 1) * 16);  // always at least one padding byte
    auto dec = DecryptAES256CBC(*enc, kPassPhrase);
    ASSERT_THAT(dec, IsOk());
    EXPECT_EQ(*dec, plain);
    last = {plain, *enc};
  }
  // A fresh salt each time.
  EXPECT_NE(*EncryptAES256CBC(last.first, kPassPhrase), last.second);
  // Surrounding white space and line breaks inside are accepted.
  const std::string& enc = last.second;
  const std::string wrapped = "  \t" + enc.substr(0, 10) + "\r\n" + enc.substr(10) + "\n";
  EXPECT_THAT(DecryptAES256CBC(wrapped, kPassPhrase), ::testing::Optional(last.first));
}

TEST(Cipher, EmptyPlaintextIsThirtyTwoBytes) {
  auto enc = EncryptAES256CBC("", kPassPhrase);
  ASSERT_THAT(enc, IsOk());
  EXPECT_EQ(Base64Decode(*enc)->size(), 32u);
}

// Without libcrypto the cipher fails with the loader's reason, both ways, instead of ending the process
// at its first call; once the library is there it works.
TEST(Cipher, WithoutLibcryptoFailsWithTheReason) {
  tls::internal::SetLibraryNamesForTesting("libzavo-missing-crypto.so.3", "libssl.so.3");
  const std::string reason =
      "cannot load libcrypto: libzavo-missing-crypto.so.3: cannot open shared object file: No such file or "
      "directory";
  EXPECT_THAT(EncryptAES256CBC("token", kPassPhrase), HasError(reason));
  EXPECT_THAT(DecryptAES256CBC(Encoded("Salted__12345678" + std::string(16, 'x')), kPassPhrase),
              HasError(reason));
  tls::internal::SetLibraryNamesForTesting("libcrypto.so.3", "libssl.so.3");
  auto enc = EncryptAES256CBC("token", kPassPhrase);
  ASSERT_THAT(enc, IsOk());
  auto dec = DecryptAES256CBC(*enc, kPassPhrase);
  ASSERT_THAT(dec, IsOk());
  EXPECT_EQ(*dec, "token");
}

TEST(Cipher, DecryptErrors) {
  const std::string salted = "Salted__" + std::string("12345678");
  const std::string good = *EncryptAES256CBCWithSalt("secret", kPassPhrase, B("abcdefgh"));
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {Encoded(salted), "空数据"},
      {Encoded(salted + std::string(20, 'c')), "密文长度不是块大小的整数倍"},
      {Encoded(salted + std::string(15, 'c')), "密文长度不是块大小的整数倍"},
      {Encoded("Salted_!12345678" + std::string(16, 'c')), "无效的OpenSSL加密格式"},
      {Encoded("Salted__1234567"), "无效的OpenSSL加密格式"},  // 15 bytes
      {Encoded(""), "无效的OpenSSL加密格式"},
      {"", "无效的OpenSSL加密格式"},
      {"not base64!", "illegal base64 data at input byte 3"},
      {good.substr(0, good.size() - 1),
       "illegal base64 data at input byte " + std::to_string(good.size() - 4)},
      {good + "=", "illegal base64 data at input byte " + std::to_string(good.size())},
      {"QQ=A", "illegal base64 data at input byte 2"},
      {"Q===", "illegal base64 data at input byte 1"},
      {"QQ=", "illegal base64 data at input byte 3"},
      {"QQ==QQ==", "illegal base64 data at input byte 4"},
      {"QQ== x", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(DecryptAES256CBC(c.text, kPassPhrase), HasError(c.error));
  }
}

// A wrong pass phrase gives another key, so the last block decrypts to noise: almost always a padding
// error, and now and then (about one text in 256 here) noise that happens to end in a valid padding.
// Fixed salts pick each outcome.
TEST(Cipher, WrongPassPhraseShowsAsPaddingError) {
  const std::string plain = "terminal token";
  struct Case {
    uint8_t salt;       // the salt's last byte, the others 0
    std::string error;  // empty: decrypts, to other text
  } cases[] = {
      {0x01, "无效的填充大小"},  // the last byte is 132, more than the 16 bytes decrypted
      {0x16, "无效的填充大小"},  // the last byte is 0
      {0x10, "无效的填充内容"},  // the last byte is 6, the five before it are not
      {0x3c, ""},                // the last byte is 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.salt});
    const auto enc = EncryptAES256CBCWithSalt(plain, kPassPhrase, {0, 0, 0, 0, 0, 0, 0, c.salt});
    ASSERT_THAT(enc, IsOk());
    const auto dec = DecryptAES256CBC(*enc, "another pass phrase");
    if (c.error.empty()) {
      ASSERT_THAT(dec, IsOk());
      EXPECT_EQ(dec->size(), 15u);
      EXPECT_NE(*dec, plain);
    } else {
      EXPECT_THAT(dec, HasError(c.error));
    }
  }
}

TEST(Cipher, Padding) {
  struct Case {
    std::string in;
    std::string error;  // empty: unpads to want
    std::string want;
  };
  const std::string full16(16, '\x10');
  const Case cases[] = {
      {"", "空数据", ""},
      {"abc\x01", "", "abc"},
      {"ab\x02\x02", "", "ab"},
      {full16, "", ""},
      {std::string("abc\0", 4), "无效的填充大小", ""},  // a padding byte of zero
      {"abc\x05", "无效的填充大小", ""},
      {"ab\x01\x02", "无效的填充内容", ""},
      // Values above the block size are taken as long as they fit in the data.
      {std::string(17, '\x11'), "", ""},
      {"x" + std::string(17, '\x11'), "", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    const auto r = pkcs7Unpad(B(c.in));
    if (c.error.empty()) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(std::string(r->begin(), r->end()), c.want);
    } else {
      EXPECT_THAT(r, HasError(c.error));
    }
  }
  EXPECT_EQ(pkcs7Pad({}), B(full16));
  EXPECT_EQ(pkcs7Pad(B("abc")), B("abc" + std::string(13, '\x0d')));
  EXPECT_EQ(pkcs7Pad(B(std::string(16, 'a'))).size(), 32u);
}

TEST(Cipher, KeyDerivationIsPbkdf2Sha256) {
  // PBKDF2-HMAC-SHA256("password", "salt", 1 round) is a published vector; ours uses 10000 rounds, so
  // check the split instead: 48 bytes, key first.
  const auto k = deriveKeyIV("pass", B("12345678"));
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->key.size(), 32u);
  EXPECT_EQ(k->iv.size(), 16u);
  EXPECT_NE(k->key, deriveKeyIV("pass", B("12345679"))->key);
}

TEST(Base64, EncodeDecode) {
  struct Case {
    std::string raw, text;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"\xff\xfe\xfd", "//79"},
                        {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(B(c.raw)), c.text);
    EXPECT_THAT(Base64Decode(c.text), ::testing::Optional(B(c.raw)));
  }
  EXPECT_THAT(Base64Decode("Zm9v\nYg==\n"), ::testing::Optional(B("foob")));
  EXPECT_THAT(Base64Decode("Zm9vYg"), HasError("illegal base64 data at input byte 4"));
  EXPECT_THAT(Base64Decode("Zm 9v"), HasError("illegal base64 data at input byte 2"));
}

// Byte compatibility with the openssl command line, both ways.
class OpensslCompat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!process::LookPath("openssl")) GTEST_SKIP() << "openssl not installed";
  }
  Result<process::CommandOutput> Openssl(std::vector<std::string> args, std::string input) {
    std::vector<std::string> argv = {"openssl", "enc",   "-aes-256-cbc", "-pbkdf2",
                                     "-iter",   "10000", "-md",          "sha256"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runner_.Run({.argv = argv, .stdin_text = input});
  }
  process::RealRunner runner_;
};

TEST_F(OpensslCompat, SameBytesForTheSameSalt) {
  for (const std::string plain : {"", "hello", "0123456789abcdef", "a longer terminal token value 42"}) {
    auto out = Openssl({"-S", "0102030405060708", "-pass", "pass:" + kPassPhrase}, plain);
    ASSERT_THAT(out, IsOk());
    ASSERT_TRUE(out->ok()) << out->err;
    const auto ours = EncryptAES256CBCWithSalt(plain, kPassPhrase, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_THAT(ours, IsOk());
    const Bytes raw = *Base64Decode(*ours);
    EXPECT_EQ(std::string(raw.begin() + 8, raw.begin() + 16), "\x01\x02\x03\x04\x05\x06\x07\x08");
    // openssl leaves out the "Salted__" header when the salt is given on the command line.
    const std::string tail(raw.begin() + 16, raw.end());
    EXPECT_EQ(tail, out->out) << plain;
  }
}

TEST_F(OpensslCompat, OpensslDecryptsOursAndWeDecryptTheirs) {
  const std::string plain = "edge token \xe4\xbb\xa4\xe7\x89\x8c";
  auto ours = EncryptAES256CBC(plain, kPassPhrase);
  ASSERT_THAT(ours, IsOk());
  auto dec = Openssl({"-d", "-a", "-A", "-pass", "pass:" + kPassPhrase}, *ours + "\n");
  ASSERT_THAT(dec, IsOk());
  ASSERT_TRUE(dec->ok()) << dec->err;
  EXPECT_EQ(dec->out, plain);

  auto theirs = Openssl({"-a", "-pass", "pass:" + kPassPhrase}, plain);
  ASSERT_THAT(theirs, IsOk());
  ASSERT_TRUE(theirs->ok()) << theirs->err;
  EXPECT_THAT(DecryptAES256CBC(theirs->out, kPassPhrase), ::testing::Optional(plain));
}

class PassphraseFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/passphrase-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::unsetenv(kCipherPassphraseFileEnv);
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(PassphraseFile, FirstLineTrimmedOrDefault) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::string want;                    // empty: error
  };
  const Case cases[] = {
      {std::nullopt, kPassPhrase},
      {"  site secret \nsecond line\n", "site secret"},
      {"one", "one"},
      {"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ + "/pass";
    fs::remove(path);
    if (c.content) {
      ASSERT_THAT(WriteFileAtomic(path, *c.content, 0600), IsOk());
    }
    ::setenv(kCipherPassphraseFileEnv, path.c_str(), 1);
    const auto r = LoadCipherPassphrase();
    if (c.want.empty()) {
      EXPECT_THAT(r, HasError("cipher pass phrase file " + path + " holds no pass phrase"));
    } else {
      EXPECT_THAT(r, ::testing::Optional(c.want));
    }
  }
  EXPECT_THAT(LoadCipherPassphraseFrom(dir_),
              HasError("cipher pass phrase file " + dir_ + " is a directory"));
  EXPECT_THAT(LoadCipherPassphraseFrom(dir_ + "/missing/dir/file"), ::testing::Optional(kPassPhrase));
}

// A file that is there but cannot be looked at or read never lets the built-in pass phrase stand in.
TEST_F(PassphraseFile, UnreadableFileIsAnError) {
  const std::string path = dir_ + "/pass";
  ASSERT_THAT(WriteFileAtomic(path, "site secret\n", 0600), IsOk());
  struct Case {
    bool fail_stat;
    int errnum;
    std::string error;
  } cases[] = {
      {true, EACCES, "stat " + path + ": Permission denied"},
      {true, ELOOP, "stat " + path + ": Too many levels of symbolic links"},
      {false, EACCES, "cannot read cipher pass phrase file: open " + path + ": Permission denied"},
      {false, EIO, "cannot read cipher pass phrase file: open " + path + ": Input/output error"},
  };
  for (const auto& c : cases) {
    zavo::testing::FaultyEnv env(DefaultEnv());
    if (c.fail_stat) {
      env.FailStat(path, c.errnum);
    } else {
      env.FailRead(path, c.errnum);
    }
    EXPECT_THAT(LoadCipherPassphraseFrom(path, env), HasError(c.error)) << c.error;
  }
}

}  // namespace
}  // namespace zavo::connector
