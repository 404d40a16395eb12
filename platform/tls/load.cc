#include "platform/tls/load.h"

#include <atomic>

namespace zavo::tls {

namespace internal {
// In openssl_on_demand.cc: empty when the libraries (libcrypto, and libssl when asked) and each of their
// functions were found, else the reason.
std::string LoadOpenSsl(bool with_ssl);
void SetOpenSslNamesForTesting(std::string crypto, std::string ssl);
}  // namespace internal

namespace {

std::atomic<bool> crypto_loaded{false};
std::atomic<bool> both_loaded{false};

Status LoadOnce(std::atomic<bool>& loaded, bool with_ssl) {
  if (loaded.load(std::memory_order_acquire)) return kOk;
  std::string reason = internal::LoadOpenSsl(with_ssl);
  if (!reason.empty()) return Fail(std::move(reason));
  loaded.store(true, std::memory_order_release);
  return kOk;
}

}  // namespace

Status Load() { return LoadOnce(both_loaded, true); }

Status LoadCrypto() { return LoadOnce(crypto_loaded, false); }

void internal::SetLibraryNamesForTesting(std::string crypto, std::string ssl) {
  crypto_loaded.store(false, std::memory_order_release);
  both_loaded.store(false, std::memory_order_release);
  SetOpenSslNamesForTesting(std::move(crypto), std::move(ssl));
}

}  // namespace zavo::tls
