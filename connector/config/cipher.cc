/*
 * Turns text into salted, base64-wrapped AES-256-CBC messages and back, and finds the pass phrase
 * for them. Encryption derives key and IV from pass phrase and salt, pads, runs the cipher, puts
 * magic and salt in front and encodes; decryption undoes those steps in reverse, checking the
 * layout before any key is derived. The encrypt and decrypt entry points load libcrypto before
 * their first call into it, while deriveKeyIV does not do so itself. Failures travel back as error
 * results.
 */
#include "connector/config/cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

#include "platform/base/base64.h"
#include "platform/base/text.h"
#include "platform/settings/file.h"
#include "platform/tls/load.h"

namespace zavo::connector {

namespace {

constexpr std::string_view kMagic = "Salted__";
constexpr int kIterations = 10000;
// Together with the 8 bytes of kMagic this makes the 16-byte header that DecryptAES256CBC cuts off
// at fixed offsets, so the sizes must change together.
constexpr size_t kSaltLen = 8;
constexpr size_t kBlock = 16;

std::string OpensslError(std::string_view what) {
  // Takes the oldest queued error for the text; the rest of this thread's queue is dropped below,
  // so a later failure cannot report a stale cause.
  const unsigned long e = ERR_get_error();
  std::string text(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256-CBC without padding; data is a whole number of blocks.
Result<Bytes> Crypt(const KeyIV& k, const uint8_t* data, size_t len, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(OpensslError("crypto/aes: cannot create cipher"));
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k.key.data(), k.iv.data(), encrypt ? 1 : 0) !=
      1)
    return Fail(OpensslError("crypto/aes: cannot initialise cipher"));
  // pkcs7Pad and pkcs7Unpad handle the padding. Left on, OpenSSL would add a second padding when
  // encrypting and strip it itself when decrypting, bypassing the fixed error texts of pkcs7Unpad.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One spare block, as EVP asks of output buffers; the resize below cuts it to the bytes really
  // written.
  Bytes out(len + kBlock);
  int n = 0, m = 0;
  // A message with nothing after its header arrives with len 0 and leaves as an empty result,
  // which pkcs7Unpad then rejects.
  if (len > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &n, data, static_cast<int>(len)) != 1)
    return Fail(OpensslError("crypto/aes: cipher failed"));
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
    return Fail(OpensslError("crypto/aes: cipher failed"));
  out.resize(static_cast<size_t>(n + m));
  return out;
}

}  // namespace

std::string Base64Encode(const Bytes& data) {
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<Bytes> Base64Decode(std::string_view text) {
  // Trimming comes first, so the byte position in a decoding error counts from the first character
  // that is not white space.
  auto raw = DecodeBase64(TrimSpace(text));
  if (!raw) return std::unexpected(raw.error());
  return Bytes(raw->begin(), raw->end());
}

std::optional<KeyIV> deriveKeyIV(std::string_view passphrase, const Bytes& salt) {
  uint8_t buf[48];
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), kIterations, EVP_sha256(), sizeof buf, buf) != 1) {
    // The caller gets only nullopt, so the queue is emptied here to keep this failure out of a
    // later OpensslError text.
    ERR_clear_error();
    return std::nullopt;
  }
  KeyIV k;
  // One 48-byte derivation supplies both parts: bytes 0-31 are the key, 32-47 the IV. Swapping
  // them would break exchange with the openssl tool.
  k.key.assign(buf, buf + 32);
  k.iv.assign(buf + 32, buf + 48);
  // Wipes the stack copy in a way the compiler may not optimise out; the copies in k live on with
  // the caller.
  OPENSSL_cleanse(buf, sizeof buf);
  return k;
}

Bytes pkcs7Pad(const Bytes& data) {
  // n runs from 1 to 16, never 0: 3 bytes get 13 bytes of value 13, and 16 bytes get a whole extra
  // block of value 16, so unpadding always finds a count.
  const size_t n = kBlock - data.size() % kBlock;
  Bytes out = data;
  out.insert(out.end(), n, static_cast<uint8_t>(n));
  return out;
}

Result<Bytes> pkcs7Unpad(const Bytes& data) {
  if (data.empty()) return Fail("空数据");
  const size_t n = data.back();
  // The limit is the data size, not kBlock: 17 bytes of value 17 unpad to nothing. It also keeps
  // the loop's start index from wrapping below zero.
  if (n == 0 || n > data.size()) return Fail("无效的填充大小");
  for (size_t i = data.size() - n; i < data.size(); ++i)
    if (data[i] != n) return Fail("无效的填充内容");
  return Bytes(data.begin(), data.end() - static_cast<std::ptrdiff_t>(n));
}

Result<std::string> EncryptAES256CBCWithSalt(std::string_view plaintext, std::string_view passphrase,
                                             const Bytes& salt) {
  ZAVO_RETURN_IF_ERROR(tls::LoadCrypto());
  const auto k = deriveKeyIV(passphrase, salt);
  if (!k) return Fail("密钥派生失败");
  const Bytes padded = pkcs7Pad(Bytes(plaintext.begin(), plaintext.end()));
  auto ct = Crypt(*k, padded.data(), padded.size(), true);
  if (!ct) return Fail(ct.error());
  Bytes all(kMagic.begin(), kMagic.end());
  // The salt must be 8 bytes long, since decryption takes exactly that many after the magic.
  all.insert(all.end(), salt.begin(), salt.end());
  all.insert(all.end(), ct->begin(), ct->end());
  return Base64Encode(all);
}

Result<std::string> EncryptAES256CBC(std::string_view plaintext, std::string_view passphrase) {
  // Needed here as well, because RAND_bytes runs before EncryptAES256CBCWithSalt makes its own
  // check.
  ZAVO_RETURN_IF_ERROR(tls::LoadCrypto());
  Bytes salt(kSaltLen);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    return Fail(OpensslError("crypto/rand: cannot read random bytes"));
  return EncryptAES256CBCWithSalt(plaintext, passphrase, salt);
}

Result<std::string> DecryptAES256CBC(std::string_view encrypted, std::string_view passphrase) {
  ZAVO_RETURN_IF_ERROR(tls::LoadCrypto());
  auto raw = Base64Decode(encrypted);
  if (!raw) return Fail(raw.error());
  // The size test must stay first: it keeps the 8-byte view and the salt range below inside the
  // buffer.
  if (raw->size() < 16 || std::string_view(reinterpret_cast<const char*>(raw->data()), 8) != kMagic)
    return Fail("无效的OpenSSL加密格式");
  const Bytes salt(raw->begin() + 8, raw->begin() + 16);
  const auto k = deriveKeyIV(passphrase, salt);
  if (!k) return Fail("crypto/aes: invalid key size 0");
  const size_t len = raw->size() - 16;
  // Crypt needs whole blocks: 20 bytes after the header leave a remainder of 4 and stop here,
  // while 0 bytes pass and fail later in pkcs7Unpad.
  if (len % kBlock != 0) return Fail("密文长度不是块大小的整数倍");
  auto plain = Crypt(*k, raw->data() + 16, len, false);
  if (!plain) return Fail(plain.error());
  auto unpadded = pkcs7Unpad(*plain);
  if (!unpadded) return Fail(unpadded.error());
  return std::string(unpadded->begin(), unpadded->end());
}

Result<std::string> LoadCipherPassphraseFrom(const std::string& path, Env& env) {
  auto st = env.StatIfExists(path);
  if (!st) return std::unexpected(st.error());
  // Only a missing file selects the default; a failed stat has already returned its error above.
  if (!*st) return std::string(kDefaultCipherPassphrase);
  if ((*st)->is_dir) return Fail("cipher pass phrase file " + path + " is a directory");
  auto text = settings::ReadSettingsText(env, path);
  if (!text) return WrapErr(text, "cannot read cipher pass phrase file");
  std::string_view first = *text;
  // The cut comes before the trim, so a blank first line is an error; trimming first would let the
  // second line move up and be used.
  if (const size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  first = TrimSpace(first);
  if (first.empty()) return Fail("cipher pass phrase file " + path + " holds no pass phrase");
  return std::string(first);
}

Result<std::string> LoadCipherPassphrase(Env& env) {
  const char* file = std::getenv(kCipherPassphraseFileEnv);
  // A variable set to the empty string counts as unset.
  return LoadCipherPassphraseFrom(file != nullptr && *file != '\0' ? file : kDefaultCipherPassphraseFile,
                                  env);
}

}  // namespace zavo::connector
