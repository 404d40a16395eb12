// The credential cipher: AES-256-CBC with key and IV from PBKDF2-HMAC-SHA-256 over one suite-wide pass
// phrase and a per-message salt, in the salted text form of `openssl enc -aes-256-cbc -pbkdf2 -iter 10000
// -md sha256 -a`: base64 of "Salted__", 8 salt bytes and the ciphertext.
//
// It protects the hub credentials in the connector's settings and the terminal token handed to the
// agents. All functions are pure and may run on any thread at once. Errors carry fixed texts that
// other programs of the suite compare against; nothing here logs, and the pass phrase never appears in an
// error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/env/env.h"

namespace zavo::connector {

using Bytes = std::vector<uint8_t>;

struct KeyIV {
  Bytes key;  // 32 bytes
  Bytes iv;   // 16 bytes
};

// The pass phrase every program uses unless the installation sets another.
inline constexpr std::string_view kDefaultCipherPassphrase = "QuillMarshVantaRiverly";
// Environment variable naming the pass-phrase file, and the file used when it is unset.
inline constexpr char kCipherPassphraseFileEnv[] = "ZAVO_CIPHER_PASSPHRASE_FILE";
inline constexpr char kDefaultCipherPassphraseFile[] = "/etc/zavo/cipher-passphrase";

// The suite's pass phrase: the first line, trimmed, of the file named by ZAVO_CIPHER_PASSPHRASE_FILE (or
// the default file); the built-in default when that file does not exist. A file that exists but cannot
// be read, or whose first line is empty, is an error (the texts name the file, never its content). The
// file is looked at and read through `env`.
[[nodiscard]] Result<std::string> LoadCipherPassphrase(Env& env = *DefaultEnv());
[[nodiscard]] Result<std::string> LoadCipherPassphraseFrom(const std::string& path, Env& env = *DefaultEnv());

// Encrypts with a fresh random salt; two calls on the same text give different results.
[[nodiscard]] Result<std::string> EncryptAES256CBC(std::string_view plaintext, std::string_view passphrase);
// The same with a given 8-byte salt (for compatibility checks against the openssl tool).
[[nodiscard]] Result<std::string> EncryptAES256CBCWithSalt(std::string_view plaintext,
                                                           std::string_view passphrase, const Bytes& salt);
// Decrypts the text form; white space around it and line breaks inside it are accepted.
[[nodiscard]] Result<std::string> DecryptAES256CBC(std::string_view encrypted, std::string_view passphrase);

[[nodiscard]] std::optional<KeyIV> deriveKeyIV(std::string_view passphrase, const Bytes& salt);
[[nodiscard]] Bytes pkcs7Pad(const Bytes& data);
[[nodiscard]] Result<Bytes> pkcs7Unpad(const Bytes& data);

// Standard base64 with "=" padding, no line breaks.
[[nodiscard]] std::string Base64Encode(const Bytes& data);
// Strict standard base64: white space at both ends is trimmed and "\r" / "\n" inside are skipped;
// anything else outside the alphabet, missing or misplaced padding fails with
// "illegal base64 data at input byte N".
[[nodiscard]] Result<Bytes> Base64Decode(std::string_view text);

}  // namespace zavo::connector
