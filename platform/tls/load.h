// Loading OpenSSL, which the suite's code reaches only through libraries opened at their first use
// (openssl_on_demand.cc). A process whose OpenSSL is missing or lacks a function the suite calls learns
// it here as an error, where it can fail one exchange or one start with the reason, rather than at the
// first call, which would end the process.
//
// Thread-safe.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace zavo::tls {

// Opens libcrypto and libssl (TLS needs both) once for the process and finds each of their functions
// the suite calls. Fails with the loader's reason ("cannot load libssl: libssl.so.3: cannot open shared
// object file: No such file or directory", "libcrypto lacks a function: ..."); a failed load is tried again
// at the next call. Cheap once it has succeeded.
[[nodiscard]] Status Load();
// The same for libcrypto alone, for code that digests, ciphers or draws random bytes without TLS (and
// must not load libssl).
[[nodiscard]] Status LoadCrypto();

namespace internal {
// For tests: the file names the next load opens, in place of libcrypto.so.3 and libssl.so.3. Functions
// found before keep working.
void SetLibraryNamesForTesting(std::string crypto, std::string ssl);
}  // namespace internal

}  // namespace zavo::tls
