// The CA certificates a client verifies its servers with: a file an operator names, or the system's
// bundle. Either is read only when it is a regular file (a FIFO, a device or a socket would block the
// dial or never end), and at most kMaxCaFileBytes of it, so loading always ends soon and within the
// dial's deadline.
//
// Thread-safe; nothing here holds state.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/error.h"

struct ssl_ctx_st;

namespace zavo::tls {

// Far above any real bundle (the system's holds about 150 certificates in 200 kB).
inline constexpr size_t kMaxCaFileBytes = 16 * 1024 * 1024;

// Adds every PEM certificate and CRL of the file to the context's trust store. Fails with the reason
// ("open <path>: not a regular file", "open <path>: No such file or directory", "read <path> (limit
// ... bytes): file too large", "no certificate or crl found") when the file cannot be read or holds none.
[[nodiscard]] Status LoadCaFile(ssl_ctx_st* ctx, const std::string& path);

// The system's CA certificates, where OpenSSL's defaults put them: the bundle file (SSL_CERT_FILE when
// set) and the hashed directory (SSL_CERT_DIR when set). A bundle that is missing, not a regular file or
// unreadable adds nothing, as with OpenSSL's own default paths: the server's chain then fails to verify.
// Fails only when OpenSSL cannot set up the directory lookup.
[[nodiscard]] Status LoadSystemCaCertificates(ssl_ctx_st* ctx);

}  // namespace zavo::tls
