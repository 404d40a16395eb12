// The OpenSSL functions the suite calls, each loading libcrypto (or libssl) the first time the process
// calls one of them, instead of the program loading them when it starts: each process that loads them
// holds some 450 kB of their relocated data privately, and some programs use TLS, digests or the cipher
// only on a rare command or for a connection their settings may never ask for (a broker reached over TLS,
// an upload). The suite's programs and layers link this library instead of OpenSSL's own; tests that
// speak TLS themselves still link OpenSSL directly, and both reach the same loaded library.
//
// Each function here has the header's own declaration and hands its arguments on unchanged to the
// library's function of the same name, found once. The definitions are hidden: each binary that links
// this library has its own copy, and none exports them, so the OpenSSL that a test loads never
// binds to them. tls::Load (platform/tls/load.h) opens both libraries and finds every function listed
// here, and reports what is missing as an error: code that can fail cleanly (the TLS handshake, an
// upload) calls it first. A call of a function here in a process without the library (or with one that
// lacks the function) cannot go on: it writes "cannot load <library>: <the loader's reason>" to stderr
// and aborts, as a program linked with the library would have failed to start.
//
// To call a function of OpenSSL not listed here, add it below (with its library); a program that calls
// one missing here fails to link.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#pragma GCC visibility push(hidden)
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace {

enum Library { kCrypto, kSsl };

// The libraries' names, the handles of those opened so far, and the lock over both (the dynamic loader
// serialises the opens of several threads, but not this bookkeeping).
struct Libraries {
  std::mutex mu;
  std::string names[2] = {"libcrypto.so.3", "libssl.so.3"};
  void* handles[2] = {nullptr, nullptr};
};

Libraries& Libs() {
  static Libraries* const libs = new Libraries;  // never destroyed: forwards may run during exit
  return *libs;
}

const char* Short(Library library) { return library == kSsl ? "libssl" : "libcrypto"; }

// The library's handle, opened when it is not yet; null when it cannot be, with the reason. Called with
// the lock held.
void* OpenLocked(Libraries& libs, Library library, std::string& reason) {
  if (libs.handles[library] != nullptr) return libs.handles[library];
  void* h = ::dlopen(libs.names[library].c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    reason = std::string("cannot load ") + Short(library) + ": " + (why != nullptr ? why : "unknown reason");
    return nullptr;
  }
  if (library == kCrypto) {
    // No clean-up at exit, which the process's end does anyway: OpenSSL's own frees its shared state
    // while other threads may still hold parts of it (their random generators), which then read as
    // memory lost. Asked first, before anything sets the library up.
    using Init = int (*)(uint64_t, const OPENSSL_INIT_SETTINGS*);
    if (auto init = reinterpret_cast<Init>(::dlsym(h, "OPENSSL_init_crypto")); init != nullptr)
      (void)init(OPENSSL_INIT_NO_ATEXIT, nullptr);
  }
  libs.handles[library] = h;
  return h;
}

// The function of the library; null when it has none, with the reason.
void* Symbol(void* handle, Library library, const char* symbol, std::string& reason) {
  void* const fn = ::dlsym(handle, symbol);
  if (fn == nullptr) {
    const char* why = ::dlerror();
    reason = std::string(Short(library)) + " lacks a function: " + (why != nullptr ? why : symbol);
  }
  return fn;
}

[[noreturn]] void Unusable(const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  std::abort();
}

template <typename F>
F Find(Library library, const char* symbol) {
  Libraries& libs = Libs();
  std::lock_guard lock(libs.mu);
  std::string reason;
  void* const h = OpenLocked(libs, library, reason);
  void* const fn = h != nullptr ? Symbol(h, library, symbol, reason) : nullptr;
  if (fn == nullptr) Unusable(reason);
  return reinterpret_cast<F>(fn);
}

}  // namespace

// Library, return type, name, the header's parameters, the arguments handed on.
#define ZAVO_OPENSSL_FUNCTIONS(F)                                                                           \
  F(kCrypto, void, BIO_clear_flags, (BIO * b, int flags), (b, flags))                                       \
  F(kCrypto, int, BIO_free, (BIO * a), (a))                                                                 \
  F(kCrypto, void*, BIO_get_data, (BIO * a), (a))                                                           \
  F(kCrypto, int, BIO_get_new_index, (), ())                                                                \
  F(kCrypto, BIO_METHOD*, BIO_meth_new, (int type, const char* name), (type, name))                         \
  F(kCrypto, int, BIO_meth_set_create, (BIO_METHOD * biom, int (*create)(BIO*)), (biom, create))            \
  F(kCrypto, int, BIO_meth_set_ctrl, (BIO_METHOD * biom, long (*ctrl)(BIO*, int, long, void*)),             \
    (biom, ctrl))                                                                                           \
  F(kCrypto, int, BIO_meth_set_puts, (BIO_METHOD * biom, int (*puts)(BIO*, const char*)), (biom, puts))     \
  F(kCrypto, int, BIO_meth_set_read, (BIO_METHOD * biom, int (*read)(BIO*, char*, int)), (biom, read))      \
  F(kCrypto, int, BIO_meth_set_write, (BIO_METHOD * biom, int (*write)(BIO*, const char*, int)),            \
    (biom, write))                                                                                          \
  F(kCrypto, BIO*, BIO_new, (const BIO_METHOD* type), (type))                                               \
  F(kCrypto, BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))                                 \
  F(kCrypto, void, BIO_set_data, (BIO * a, void* ptr), (a, ptr))                                            \
  F(kCrypto, void, BIO_set_flags, (BIO * b, int flags), (b, flags))                                         \
  F(kCrypto, void, BIO_set_init, (BIO * a, int init), (a, init))                                            \
  F(kCrypto, void, ERR_clear_error, (), ())                                                                 \
  F(kCrypto, void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))             \
  F(kCrypto, unsigned long, ERR_get_error, (), ())                                                          \
  F(kCrypto, unsigned long, ERR_peek_last_error, (), ())                                                    \
  F(kCrypto, const char*, ERR_reason_error_string, (unsigned long e), (e))                                  \
  F(kCrypto, void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))                                          \
  F(kCrypto, EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (), ())                                                   \
  F(kCrypto, int, EVP_CIPHER_CTX_set_padding, (EVP_CIPHER_CTX * c, int pad), (c, pad))                      \
  F(kCrypto, int, EVP_CipherFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* outm, int* outl),               \
    (ctx, outm, outl))                                                                                      \
  F(kCrypto, int, EVP_CipherInit_ex,                                                                        \
    (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,                \
     const unsigned char* iv, int enc),                                                                     \
    (ctx, cipher, impl, key, iv, enc))                                                                      \
  F(kCrypto, int, EVP_CipherUpdate,                                                                         \
    (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),                \
    (ctx, out, outl, in, inl))                                                                              \
  F(kCrypto, int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* outm, int* outl),              \
    (ctx, outm, outl))                                                                                      \
  F(kCrypto, int, EVP_DecryptInit_ex,                                                                       \
    (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,                \
     const unsigned char* iv),                                                                              \
    (ctx, cipher, impl, key, iv))                                                                           \
  F(kCrypto, int, EVP_DecryptUpdate,                                                                        \
    (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),                \
    (ctx, out, outl, in, inl))                                                                              \
  F(kCrypto, int, EVP_Digest,                                                                               \
    (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,             \
     ENGINE* impl),                                                                                         \
    (data, count, md, size, type, impl))                                                                    \
  F(kCrypto, int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s)) \
  F(kCrypto, int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),                  \
    (ctx, type, impl))                                                                                      \
  F(kCrypto, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))           \
  F(kCrypto, void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))                                              \
  F(kCrypto, EVP_MD_CTX*, EVP_MD_CTX_new, (), ())                                                           \
  F(kCrypto, EVP_MD*, EVP_MD_fetch, (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties),    \
    (ctx, algorithm, properties))                                                                           \
  F(kCrypto, void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))                                                \
  F(kCrypto, const EVP_CIPHER*, EVP_aes_128_cbc, (), ())                                                    \
  F(kCrypto, const EVP_CIPHER*, EVP_aes_192_cbc, (), ())                                                    \
  F(kCrypto, const EVP_CIPHER*, EVP_aes_256_cbc, (), ())                                                    \
  F(kCrypto, const EVP_MD*, EVP_md5, (), ())                                                                \
  F(kCrypto, const EVP_MD*, EVP_sha1, (), ())                                                               \
  F(kCrypto, const EVP_MD*, EVP_sha256, (), ())                                                             \
  F(kCrypto, void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len))                                    \
  F(kCrypto, int, OPENSSL_sk_num, (const OPENSSL_STACK* a0), (a0))                                          \
  F(kCrypto, void, OPENSSL_sk_pop_free, (OPENSSL_STACK * st, void (*func)(void*)), (st, func))              \
  F(kCrypto, void*, OPENSSL_sk_value, (const OPENSSL_STACK* a0, int a1), (a0, a1))                          \
  F(kCrypto, EVP_PKEY*, PEM_read_bio_PrivateKey, (BIO * out, EVP_PKEY * *x, pem_password_cb * cb, void* u), \
    (out, x, cb, u))                                                                                        \
  F(kCrypto, X509*, PEM_read_bio_X509_AUX, (BIO * out, X509 * *x, pem_password_cb * cb, void* u),           \
    (out, x, cb, u))                                                                                        \
  F(kCrypto, X509*, PEM_read_bio_X509, (BIO * out, X509 * *x, pem_password_cb * cb, void* u),               \
    (out, x, cb, u))                                                                                        \
  F(kCrypto, int, PKCS5_PBKDF2_HMAC,                                                                        \
    (const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter, const EVP_MD* digest, \
     int keylen, unsigned char* out),                                                                       \
    (pass, passlen, salt, saltlen, iter, digest, keylen, out))                                              \
  F(kCrypto, int, RAND_bytes, (unsigned char* buf, int num), (buf, num))                                    \
  F(kCrypto, unsigned char*, SHA1, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md))       \
  F(kSsl, int, SSL_CTX_check_private_key, (const SSL_CTX* ctx), (ctx))                                      \
  F(kSsl, long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))      \
  F(kSsl, void, SSL_CTX_free, (SSL_CTX * a0), (a0))                                                         \
  F(kSsl, void, SSL_CTX_set_cert_verify_callback,                                                           \
    (SSL_CTX * ctx, int (*cb)(X509_STORE_CTX*, void*), void* arg), (ctx, cb, arg))                          \
  F(kSsl, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))                                          \
  F(kSsl, int, SSL_CTX_set_cipher_list, (SSL_CTX * a0, const char* str), (a0, str))                         \
  F(kSsl, void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback),                      \
    (ctx, mode, callback))                                                                                  \
  F(kSsl, int, SSL_CTX_use_PrivateKey_file, (SSL_CTX * ctx, const char* file, int type), (ctx, file, type)) \
  F(kSsl, int, SSL_CTX_use_certificate_chain_file, (SSL_CTX * ctx, const char* file), (ctx, file))          \
  F(kSsl, int, SSL_connect, (SSL * ssl), (ssl))                                                             \
  F(kSsl, long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))              \
  F(kSsl, void, SSL_free, (SSL * ssl), (ssl))                                                               \
  F(kSsl, X509_VERIFY_PARAM*, SSL_get0_param, (SSL * ssl), (ssl))                                           \
  F(kSsl, int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))                                  \
  F(kSsl, long, SSL_get_verify_result, (const SSL* ssl), (ssl))                                             \
  F(kSsl, int, SSL_has_pending, (const SSL* s), (s))                                                        \
  F(kSsl, SSL*, SSL_new, (SSL_CTX * ctx), (ctx))                                                            \
  F(kSsl, int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))                                  \
  F(kSsl, int, SSL_set1_host, (SSL * s, const char* hostname), (s, hostname))                               \
  F(kSsl, void, SSL_set_bio, (SSL * s, BIO * rbio, BIO * wbio), (s, rbio, wbio))                            \
  F(kSsl, int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))                           \
  F(kSsl, const SSL_METHOD*, TLS_client_method, (), ())                                                     \
  F(kCrypto, int, X509_NAME_cmp, (const X509_NAME* a, const X509_NAME* b), (a, b))                          \
  F(kCrypto, unsigned long, X509_NAME_hash_ex,                                                              \
    (const X509_NAME* x, OSSL_LIB_CTX* libctx, const char* propq, int* ok), (x, libctx, propq, ok))         \
  F(kCrypto, int, X509_STORE_add_cert, (X509_STORE * ctx, X509 * x), (ctx, x))                              \
  F(kCrypto, X509*, X509_STORE_CTX_get0_cert, (const X509_STORE_CTX* ctx), (ctx))                           \
  F(kCrypto, X509_STORE*, X509_STORE_CTX_get0_store, (const X509_STORE_CTX* ctx), (ctx))                    \
  F(kCrypto, STACK_OF(X509)*, X509_STORE_CTX_get0_untrusted, (const X509_STORE_CTX* ctx), (ctx))            \
  F(kCrypto, int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * param, const char* ipasc),            \
    (param, ipasc))                                                                                         \
  F(kCrypto, int, X509_check_private_key, (const X509* x509, const EVP_PKEY* pkey), (x509, pkey))           \
  F(kCrypto, void, X509_free, (X509 * a), (a))                                                              \
  F(kCrypto, const char*, X509_get_default_cert_dir, (), ())                                                \
  F(kCrypto, const char*, X509_get_default_cert_dir_env, (), ())                                            \
  F(kCrypto, const char*, X509_get_default_cert_file, (), ())                                               \
  F(kCrypto, const char*, X509_get_default_cert_file_env, (), ())                                           \
  F(kCrypto, X509_NAME*, X509_get_issuer_name, (const X509* a), (a))                                        \
  F(kCrypto, X509_NAME*, X509_get_subject_name, (const X509* a), (a))                                       \
  F(kCrypto, int, X509_verify_cert, (X509_STORE_CTX * ctx), (ctx))                                          \
  F(kCrypto, const char*, X509_verify_cert_error_string, (long n), (n))

#define ZAVO_OPENSSL_FORWARD_(library, ret, name, params, args)     \
  extern "C" ret name params {                                      \
    static const auto fn = Find<decltype(&::name)>(library, #name); \
    return fn args;                                                 \
  }
ZAVO_OPENSSL_FUNCTIONS(ZAVO_OPENSSL_FORWARD_)
#undef ZAVO_OPENSSL_FORWARD_

namespace zavo::tls::internal {

std::string LoadOpenSsl(bool with_ssl) {
  struct Function {
    Library library;
    const char* name;
  };
#define ZAVO_OPENSSL_NAME_(library, ret, name, params, args) Function{library, #name},
  static constexpr Function kFunctions[] = {ZAVO_OPENSSL_FUNCTIONS(ZAVO_OPENSSL_NAME_)};
#undef ZAVO_OPENSSL_NAME_
  Libraries& libs = Libs();
  std::lock_guard lock(libs.mu);
  std::string reason;
  void* handles[2] = {nullptr, nullptr};
  for (const Library library : {kCrypto, kSsl}) {
    if (library == kSsl && !with_ssl) break;
    if ((handles[library] = OpenLocked(libs, library, reason)) == nullptr) return reason;
  }
  for (const Function& f : kFunctions)
    if (handles[f.library] != nullptr && Symbol(handles[f.library], f.library, f.name, reason) == nullptr)
      return reason;
  return {};
}

void SetOpenSslNamesForTesting(std::string crypto, std::string ssl) {
  Libraries& libs = Libs();
  std::lock_guard lock(libs.mu);
  libs.names[kCrypto] = std::move(crypto);
  libs.names[kSsl] = std::move(ssl);
  // Opened again by their new names at the next load; the functions already found stay as they are.
  libs.handles[kCrypto] = libs.handles[kSsl] = nullptr;
}

}  // namespace zavo::tls::internal
#undef ZAVO_OPENSSL_FUNCTIONS

#pragma GCC visibility pop
