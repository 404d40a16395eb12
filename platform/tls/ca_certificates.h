// The CA certificates a client verifies its servers with: a file an operator names, or the system's
// (the bundle file and the directory of certificates named by subject hash). A chain is verified against
// only the certificates it needs: those whose subject issued one of the chain's certificates, and the
// ones that issued those, read while the chain is verified. So a handshake with the system's roots costs
// about as much as one with a single CA, and no connection holds the whole bundle: the context keeps just
// the few roots its server's chain named. What a bundle holds (each certificate's subject hash and place
// in the file) is remembered per file for the process, and learnt again when the file changes: an
// unchanged bundle is not read again, and a handshake reads from it only the certificates its chain
// names. A certificate that the hashed directory holds again (Debian's layout) is parsed once.
//
// Every file is read only when it is a regular file (a FIFO, a device or a socket would block the dial
// or never end), and at most kMaxCaFileBytes of it, so loading always ends soon and within the dial's
// deadline; a directory entry that is not a regular file is passed over.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.h"

struct ssl_ctx_st;

namespace zavo::tls {

// Far above any real bundle (the system's holds about 150 certificates in 200 kB).
inline constexpr size_t kMaxCaFileBytes = 16 * 1024 * 1024;

class TrustedCas {
 public:
  // Every PEM certificate of the file. Fails with the reason ("open <path>: not a regular file", "open
  // <path>: No such file or directory", "read <path> (limit ... bytes): file too large", "no certificate
  // or crl found", "no certificate found, only revocation lists") when the file cannot be read or holds
  // no certificate.
  [[nodiscard]] static Result<TrustedCas> FromFile(const std::string& path);

  // The system's CA certificates, where OpenSSL's defaults put them: the bundle file (SSL_CERT_FILE when
  // set) and the hashed directory (SSL_CERT_DIR when set). A bundle that is missing, not a regular file
  // or unreadable adds nothing, as with OpenSSL's own default paths: the server's chain then fails to
  // verify.
  [[nodiscard]] static TrustedCas System();

  TrustedCas(TrustedCas&&) noexcept;
  TrustedCas& operator=(TrustedCas&&) noexcept;
  ~TrustedCas();

  // Makes the context verify each server chain against these certificates, adding to the context's
  // store those the chain needs. The TrustedCas (or the one it is moved to) must live until Detach or
  // the context's end; a context verifies with one TrustedCas at a time.
  void Attach(ssl_ctx_st* ctx) const;
  // After the handshake: the context verifies with what its store took in, and reads nothing more.
  static void Detach(ssl_ctx_st* ctx);

  struct State;  // what was read, for the verification (ca_certificates.cc)

 private:
  TrustedCas();
  std::unique_ptr<State> state_;
};

// What the CA sources cost this process so far, for tests and benchmarks: CA files read whole, and
// certificates parsed (while indexing a bundle and while looking issuers up).
struct CaCounts {
  uint64_t files_read = 0;
  uint64_t certificates_parsed = 0;
};
[[nodiscard]] CaCounts CaCountsSoFar();

}  // namespace zavo::tls
