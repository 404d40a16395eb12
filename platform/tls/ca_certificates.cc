#include "platform/tls/ca_certificates.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/base/fs.h"
#include "platform/tls/client_defaults.h"

namespace zavo::tls {
namespace {

// The whole file when it is a regular file within the limit. Opened without waiting (a FIFO that
// appeared after the look must not block) and checked again on the open descriptor.
Result<std::string> ReadRegular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return FailErrno(errno, "open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return FailErrno(e, "stat", path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("open {}: not a regular file", path));
  }
  std::string out;
  auto read = ReadAppend(fd, kMaxCaFileBytes + 1, path, out);
  ::close(fd);
  if (!read) return std::unexpected(read.error());
  if (out.size() > kMaxCaFileBytes)
    return Fail(fmt::format("read {} (limit {} bytes): file too large", path, kMaxCaFileBytes));
  return out;
}

// Adds the PEM certificates and CRLs of the text to the store; how many were added.
Result<int> AddPem(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&::BIO_free)> bio(::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &::BIO_free);
  if (!bio) return Fail(TakeSslError());
  std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)> infos(
      ::PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr),
      [](STACK_OF(X509_INFO) * s) { sk_X509_INFO_pop_free(s, ::X509_INFO_free); });
  if (!infos) return Fail(TakeSslError());
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509 != nullptr) {
      if (::X509_STORE_add_cert(store, info->x509) != 1) return Fail(TakeSslError());
      ++added;
    }
    if (info->crl != nullptr) {
      if (::X509_STORE_add_crl(store, info->crl) != 1) return Fail(TakeSslError());
      ++added;
    }
  }
  return added;
}

std::string FromEnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

Status LoadCaFile(ssl_ctx_st* ctx, const std::string& path) {
  auto pem = ReadRegular(path);
  if (!pem) return Fail(pem.error());
  auto added = AddPem(::SSL_CTX_get_cert_store(ctx), *pem);
  if (!added) return Fail(added.error());
  if (*added == 0) return Fail("no certificate or crl found");
  return kOk;
}

Status LoadSystemCaCertificates(ssl_ctx_st* ctx) {
  X509_STORE* store = ::SSL_CTX_get_cert_store(ctx);
  const std::string file = FromEnvOr(::X509_get_default_cert_file_env(), ::X509_get_default_cert_file());
  if (auto pem = ReadRegular(file)) (void)AddPem(store, *pem);
  ::ERR_clear_error();
  // The directory is searched by subject hash while a chain is verified; only a directory is taken.
  const std::string dir = FromEnvOr(::X509_get_default_cert_dir_env(), ::X509_get_default_cert_dir());
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    X509_LOOKUP* lookup = ::X509_STORE_add_lookup(store, ::X509_LOOKUP_hash_dir());
    if (lookup == nullptr) return Fail(TakeSslError());
    if (::X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM) != 1) return Fail(TakeSslError());
  }
  return kOk;
}

}  // namespace zavo::tls
