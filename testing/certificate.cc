/*
 * Builds an X.509 certificate in memory and signs it with SHA-256, by the given issuer or by
 * itself. Subject, key and issuer go in before the extensions, since some extension values are
 * worked out from the certificates in the context, and the signature comes last because it covers
 * all the rest.
 */
#include "testing/certificate.h"

#include <openssl/x509v3.h>

#include <atomic>

namespace zavo::testing {

Result<OwnedCert> SignedCertificate(EVP_PKEY* key, const std::string& cn, const Extensions& extensions,
                                    X509* issuer, EVP_PKEY* issuer_key, long from, long till) {
  OwnedCert cert(X509_new());
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  static std::atomic<long> serial{4242};
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), till);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  if (issuer == nullptr) {
    issuer = cert.get();
    issuer_key = key;
  }
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    // X509_add_ext stores a copy, so this one is still ours to free.
    Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1)
      return Fail("cannot add " + value + " to " + cn);
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return Fail("cannot sign " + cn);
  return cert;
}

}  // namespace zavo::testing
