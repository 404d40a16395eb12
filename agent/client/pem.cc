/*
 * Runs OpenSSL's PEM readers over text held in memory, to count certificates and to check that a
 * certificate file and a key file make a pair. After parsing, both public functions clear the
 * thread's OpenSSL error queue, so that a failed read here is not taken for the failure of a later
 * OpenSSL call.
 */
#include "agent/client/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/base/fs.h"

namespace zavo::agent::link {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// An encrypted key is refused rather than asked for a pass phrase on the terminal.
int NoPassPhrase(char*, int, int, void*) { return 0; }

// The BIO reads the text in place, so the text must outlive it.
Bio MemoryBio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

}  // namespace

int CountCertificates(std::string_view pem) {
  Bio bio = MemoryBio(pem);
  int n = 0;
  // The end of the text is itself a failed read that queues an error. A certificate that cannot be
  // decoded ends the count too.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  ERR_clear_error();
  return n;
}

Status CheckKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert_pem = ReadFile(cert_file);
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = ReadFile(key_file);
  if (!key_pem) return Fail(key_pem.error());
  Bio cert_bio = MemoryBio(*cert_pem);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
  Bio key_bio = MemoryBio(*key_pem);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassPhrase, nullptr), EVP_PKEY_free);
  ERR_clear_error();
  if (!cert) return Fail("failed to find any PEM data in certificate input");
  // A null key also stands for a block that is present but cannot be decoded.
  if (!key) return Fail("failed to find any PEM data in key input");
  const bool pair = X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  if (!pair) return Fail("private key does not match public key");
  return kOk;
}

}  // namespace zavo::agent::link
