// The PEM files of a broker connection's TLS settings, read and checked before the connection is made,
// so that a missing or broken file is reported at start-up whatever the broker's scheme.
//
// Thread-safe: no state.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace zavo::agent::link {

// The number of PEM certificates in the text; blocks of other kinds are passed over.
[[nodiscard]] int CountCertificates(std::string_view pem);

// Reads the client certificate (the first certificate of the file is the client's) and its unencrypted
// private key and checks that they belong together. Fails with the read error ("open <path>: ..."),
// "failed to find any PEM data in certificate input", "failed to find any PEM data in key input" or
// "private key does not match public key".
[[nodiscard]] Status CheckKeyPair(const std::string& cert_file, const std::string& key_file);

}  // namespace zavo::agent::link
