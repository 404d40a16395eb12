// For tests: certificates made in the test process with OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace zavo::testing {

template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;
using OwnedKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using OwnedCert = Owned<X509, X509_free>;

// An extension as openssl's configuration writes it: {NID_basic_constraints, "critical,CA:TRUE"}.
using Extensions = std::vector<std::pair<int, std::string>>;

// A certificate for `key` with common name `cn`, valid from `from` to `till` seconds from now, with the
// given extensions, signed by the issuer (itself when none). Serial numbers count up within the process.
Result<OwnedCert> SignedCertificate(EVP_PKEY* key, const std::string& cn, const Extensions& extensions,
                                    X509* issuer, EVP_PKEY* issuer_key, long from, long till);

}  // namespace zavo::testing
