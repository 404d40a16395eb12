#include "platform/tls/ca_certificates.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/fs.h"
#include "platform/base/unique_fd.h"
#include "platform/tls/client_defaults.h"

namespace zavo::tls {
namespace {

// A chain names its issuers; each name found adds its issuers in turn. Far above any real chain, and a
// bound on what a server's list of junk certificates can make a handshake read.
constexpr size_t kMaxNamesLookedUp = 64;
// Entries <hash>.0, <hash>.1, ... of a hashed directory tried for one name (they are numbered on from 0
// for certificates whose subjects share a hash).
constexpr int kMaxEntriesPerHash = 32;
// Bundles whose index is remembered; a process uses one or two.
constexpr size_t kMaxIndexedFiles = 8;

using X509Ptr = std::unique_ptr<X509, decltype(&::X509_free)>;

std::atomic<uint64_t> files_read{0};
std::atomic<uint64_t> certificates_parsed{0};

// Which file, in which state: a file replaced or rewritten is indexed again.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const Identity&) const = default;
};

// A regular file opened for reading, and which state it is in.
struct OpenFile {
  UniqueFd fd;
  Identity id;
};

// Opens the file when it is a regular file within the limit. Opened without waiting (a FIFO that
// appeared after the look must not block) and checked on the open descriptor.
Result<OpenFile> OpenRegular(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return FailErrno(errno, "open", path);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return FailErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("open {}: not a regular file", path));
  if (static_cast<uint64_t>(st.st_size) > kMaxCaFileBytes)
    return Fail(fmt::format("read {} (limit {} bytes): file too large", path, kMaxCaFileBytes));
  return OpenFile{std::move(fd),
                  {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec}};
}

// The whole text of an opened file, within the limit (it may have grown since it was opened).
Result<std::string> ReadWhole(const OpenFile& file, const std::string& path) {
  files_read.fetch_add(1, std::memory_order_relaxed);
  std::string text;
  if (::lseek(file.fd.get(), 0, SEEK_SET) < 0) return FailErrno(errno, "seek", path);
  ZAVO_RETURN_IF_ERROR(ReadAppend(file.fd.get(), kMaxCaFileBytes + 1, path, text));
  if (text.size() > kMaxCaFileBytes)
    return Fail(fmt::format("read {} (limit {} bytes): file too large", path, kMaxCaFileBytes));
  return text;
}

// The bytes [offset, offset + length) of an opened file; empty when they cannot all be read.
std::string ReadAt(const OpenFile& file, size_t offset, size_t length) {
  std::string out(length, '\0');
  size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(file.fd.get(), out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    done += static_cast<size_t>(n);
  }
  return out;
}

// Calls f(label, block) for each PEM block of the text ("CERTIFICATE", "-----BEGIN CERTIFICATE-----
// ...-----END CERTIFICATE-----"), in order; text outside the blocks is passed over.
template <class F>
void ForEachPemBlock(std::string_view text, F f) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    const size_t label_at = pos + kBegin.size();
    const size_t label_end = text.find(kDashes, label_at);
    if (label_end == std::string_view::npos) return;
    const std::string_view label = text.substr(label_at, label_end - label_at);
    if (label.find('\n') != std::string_view::npos) {
      pos = label_at;
      continue;
    }
    const std::string end_line = fmt::format("-----END {}-----", label);
    const size_t end = text.find(end_line, label_end);
    if (end == std::string_view::npos) return;
    const size_t next = end + end_line.size();
    f(label, text.substr(pos, next - pos));
    pos = next;
  }
}

bool IsCertificate(std::string_view label) {
  return label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE";
}

// The certificate of one PEM block (with its trust settings when it has them); null when it cannot be
// read, the reason left on the error queue.
X509Ptr ParseCertificate(std::string_view block) {
  certificates_parsed.fetch_add(1, std::memory_order_relaxed);
  std::unique_ptr<BIO, decltype(&::BIO_free)> bio(
      ::BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), &::BIO_free);
  if (!bio) return {nullptr, &::X509_free};
  return {::PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr), &::X509_free};
}

// The hash a hashed directory names a subject's certificates by.
unsigned long SubjectHash(const X509_NAME* name) {
  int ok = 0;
  return ::X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
}

// Where in a PEM text the certificates are, by their subjects' hashes.
struct PemIndex {
  struct Entry {
    unsigned long hash;
    size_t offset;
    size_t length;
  };
  Identity id;
  std::vector<Entry> certificates;  // sorted by hash
  size_t crls = 0;
  std::string error;  // why the first certificate that could not be read was refused; empty if none was
};

std::shared_ptr<const PemIndex> BuildIndex(const std::string& text, const Identity& id) {
  auto index = std::make_shared<PemIndex>();
  index->id = id;
  ForEachPemBlock(text, [&](std::string_view label, std::string_view block) {
    if (label == "X509 CRL") {
      ++index->crls;
      return;
    }
    if (!IsCertificate(label)) return;
    X509Ptr cert = ParseCertificate(block);
    if (!cert) {
      std::string why = TakeSslError();
      if (index->error.empty()) index->error = why.empty() ? "cannot read a certificate" : std::move(why);
      return;
    }
    index->certificates.push_back({SubjectHash(::X509_get_subject_name(cert.get())),
                                   static_cast<size_t>(block.data() - text.data()), block.size()});
  });
  ::ERR_clear_error();
  std::stable_sort(index->certificates.begin(), index->certificates.end(),
                   [](const PemIndex::Entry& a, const PemIndex::Entry& b) { return a.hash < b.hash; });
  return index;
}

// The index of the opened file as it is now: the one made before when the file is unchanged (it is not
// read then), else made now (the file read whole and every certificate parsed once) and kept for the next
// handshake.
Result<std::shared_ptr<const PemIndex>> IndexOf(const std::string& path, const OpenFile& file) {
  // Never destroyed: a handshake may still run on another thread while the process ends.
  static auto* const mu = new std::mutex;
  static auto* const indexes = new std::map<std::string, std::shared_ptr<const PemIndex>>;
  {
    std::lock_guard lock(*mu);
    if (auto it = indexes->find(path); it != indexes->end() && it->second->id == file.id) return it->second;
  }
  auto text = ReadWhole(file, path);
  if (!text) return std::unexpected(text.error());
  auto index = BuildIndex(*text, file.id);
  std::lock_guard lock(*mu);
  if (indexes->size() >= kMaxIndexedFiles && !indexes->contains(path)) indexes->clear();
  (*indexes)[path] = index;
  return index;
}

// Adds the certificate of the PEM block to found when its subject is the name.
void TakeIfSubject(std::string_view block, const X509_NAME* name, std::vector<X509Ptr>& found) {
  X509Ptr cert = ParseCertificate(block);
  if (cert && ::X509_NAME_cmp(::X509_get_subject_name(cert.get()), name) == 0)
    found.push_back(std::move(cert));
}

// The certificates of the bundle whose subject is the name, read from the file by the index (a stale
// index finds nothing it should not: each block is read and its subject compared). The blocks of the
// name's hash go to `blocks`, so that a copy of one elsewhere is not parsed again.
void FindInBundle(const OpenFile& file, const PemIndex& index, const X509_NAME* name, unsigned long hash,
                  std::vector<std::string>& blocks, std::vector<X509Ptr>& found) {
  auto it = std::lower_bound(index.certificates.begin(), index.certificates.end(), hash,
                             [](const PemIndex::Entry& e, unsigned long h) { return e.hash < h; });
  for (; it != index.certificates.end() && it->hash == hash; ++it) {
    std::string block = ReadAt(file, it->offset, it->length);
    if (block.empty()) continue;
    TakeIfSubject(block, name, found);
    blocks.push_back(std::move(block));
  }
}

// The certificates with the name as subject in a directory of files named <subject hash>.<n>, but those
// already read from the bundle (on Debian the directory holds the bundle's certificates again). Entries
// that are not regular files (or cannot be read) are passed over; the first missing number ends it.
void FindInDirectory(const std::string& dir, const X509_NAME* name, unsigned long hash,
                     const std::vector<std::string>& seen, std::vector<X509Ptr>& found) {
  for (int n = 0; n < kMaxEntriesPerHash; ++n) {
    const std::string path = fmt::format("{}/{:08x}.{}", dir, hash, n);
    auto file = OpenRegular(path);
    if (!file) {
      if (file.error().kind() == ErrorKind::kNotExist) return;
      continue;
    }
    auto text = ReadWhole(*file, path);
    if (!text) continue;
    ForEachPemBlock(*text, [&](std::string_view label, std::string_view block) {
      if (!IsCertificate(label) || std::find(seen.begin(), seen.end(), block) != seen.end()) return;
      TakeIfSubject(block, name, found);
    });
  }
}

std::string FromEnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

struct TrustedCas::State {
  struct Bundle {
    OpenFile file;  // the bundle as indexed, open while the handshake runs
    std::shared_ptr<const PemIndex> index;
  };
  std::optional<Bundle> bundle;
  std::string dir;  // empty: none

  // Adds the certificates whose subject is the name to found.
  void Find(const X509_NAME* name, std::vector<X509Ptr>& found) const {
    const unsigned long hash = SubjectHash(name);
    std::vector<std::string> blocks;
    if (bundle) FindInBundle(bundle->file, *bundle->index, name, hash, blocks, found);
    if (!dir.empty()) FindInDirectory(dir, name, hash, blocks, found);
    ::ERR_clear_error();
  }
};

namespace {

// Verifies a server's chain after adding to the store the certificates that issued its certificates,
// and those that issued them, as far as the sources have them.
int VerifyChain(X509_STORE_CTX* verify, void* arg) {
  const auto& state = *static_cast<const TrustedCas::State*>(arg);
  X509_STORE* store = ::X509_STORE_CTX_get0_store(verify);
  std::vector<const X509_NAME*> wanted;
  if (X509* leaf = ::X509_STORE_CTX_get0_cert(verify); leaf != nullptr)
    wanted.push_back(::X509_get_issuer_name(leaf));
  STACK_OF(X509)* sent = ::X509_STORE_CTX_get0_untrusted(verify);
  for (int i = 0; i < sk_X509_num(sent); ++i)
    wanted.push_back(::X509_get_issuer_name(sk_X509_value(sent, i)));
  std::vector<const X509_NAME*> asked;
  std::vector<X509Ptr> found;  // keeps the names of the issuers' issuers alive
  while (!wanted.empty() && asked.size() < kMaxNamesLookedUp) {
    const X509_NAME* name = wanted.back();
    wanted.pop_back();
    if (std::any_of(asked.begin(), asked.end(),
                    [&](const X509_NAME* a) { return ::X509_NAME_cmp(a, name) == 0; }))
      continue;
    asked.push_back(name);
    const size_t before = found.size();
    state.Find(name, found);
    for (size_t i = before; i < found.size(); ++i) {
      X509* cert = found[i].get();
      if (::X509_STORE_add_cert(store, cert) != 1) continue;
      if (::X509_NAME_cmp(::X509_get_subject_name(cert), ::X509_get_issuer_name(cert)) != 0)
        wanted.push_back(::X509_get_issuer_name(cert));
    }
  }
  ::ERR_clear_error();
  return ::X509_verify_cert(verify);
}

}  // namespace

TrustedCas::TrustedCas() : state_(std::make_unique<State>()) {}
TrustedCas::TrustedCas(TrustedCas&&) noexcept = default;
TrustedCas& TrustedCas::operator=(TrustedCas&&) noexcept = default;
TrustedCas::~TrustedCas() = default;

Result<TrustedCas> TrustedCas::FromFile(const std::string& path) {
  auto file = OpenRegular(path);
  if (!file) return std::unexpected(file.error());
  auto index = IndexOf(path, *file);
  if (!index) return std::unexpected(index.error());
  if (!(*index)->error.empty()) return Fail((*index)->error);
  // A file of revocation lists alone would verify no server: it is named as the mistake it is.
  if ((*index)->certificates.empty())
    return Fail((*index)->crls == 0 ? "no certificate or crl found"
                                    : "no certificate found, only revocation lists");
  TrustedCas cas;
  cas.state_->bundle = State::Bundle{std::move(*file), std::move(*index)};
  return cas;
}

TrustedCas TrustedCas::System() {
  TrustedCas cas;
  const std::string path = FromEnvOr(::X509_get_default_cert_file_env(), ::X509_get_default_cert_file());
  if (auto file = OpenRegular(path)) {
    if (auto index = IndexOf(path, *file))
      cas.state_->bundle = State::Bundle{std::move(*file), std::move(*index)};
  }
  // The directory is searched by subject hash while a chain is verified; only a directory is taken.
  const std::string dir = FromEnvOr(::X509_get_default_cert_dir_env(), ::X509_get_default_cert_dir());
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) cas.state_->dir = dir;
  return cas;
}

void TrustedCas::Attach(SSL_CTX* ctx) const {
  ::SSL_CTX_set_cert_verify_callback(ctx, VerifyChain, state_.get());
}

void TrustedCas::Detach(SSL_CTX* ctx) { ::SSL_CTX_set_cert_verify_callback(ctx, nullptr, nullptr); }

CaCounts CaCountsSoFar() {
  return {files_read.load(std::memory_order_relaxed), certificates_parsed.load(std::memory_order_relaxed)};
}

}  // namespace zavo::tls
