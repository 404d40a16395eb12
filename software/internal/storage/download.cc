#include "software/internal/storage/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/base/unique_fd.h"
#include "platform/http/client.h"
#include "platform/tls/load.h"

namespace zavo::software::storage {

void CancelSignal::Raise() { source_.request_stop(); }

bool CancelSignal::Raised() const { return source_.stop_requested(); }

bool CancelSignal::WaitFor(std::chrono::nanoseconds d) const {
  return !DefaultEnv()->SleepUnlessStopped(d, token());
}

namespace {

constexpr size_t kBufferSize = 32 * 1024;
constexpr int kMaxRedirects = 10;

// An incremental digest of one of the three kinds.
class Hasher {
 public:
  static Result<Hasher> For(const std::string& type) {
    ZAVO_RETURN_IF_ERROR(tls::LoadCrypto());
    const EVP_MD* md = EqualFold(type, "MD5")      ? EVP_md5()
                       : EqualFold(type, "SHA1")   ? EVP_sha1()
                       : EqualFold(type, "SHA256") ? EVP_sha256()
                                                   : nullptr;
    if (md == nullptr) return Fail(fmt::format("unknown hash type: {}", type));
    return Hasher(md);
  }
  Hasher(Hasher&& o) noexcept : md_(o.md_), ctx_(o.ctx_) { o.ctx_ = nullptr; }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  void Reset() { EVP_DigestInit_ex(ctx_, md_, nullptr); }
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string Final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  explicit Hasher(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) { Reset(); }
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Result<std::string> DecodeHex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    if (hi < 0)
      return Fail(fmt::format("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(text[i]),
                              Quote(std::string(1, text[i]))));
    if (i + 1 >= text.size()) return Fail("encoding/hex: odd length hex string");
    const int lo = nibble(text[i + 1]);
    if (lo < 0)
      return Fail(fmt::format("encoding/hex: invalid byte: U+{:04X} {}",
                              static_cast<unsigned char>(text[i + 1]), Quote(std::string(1, text[i + 1]))));
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Feeds a file's first `length` bytes (all of it when negative) to the hasher.
Status HashFile(const std::string& path, Hasher& hasher, int64_t length = -1) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return FailErrno(errno, "open", path);
  std::string buf(kBufferSize, '\0');
  int64_t left = length;
  Status st = kOk;
  while (length < 0 || left > 0) {
    const size_t want = length < 0 ? buf.size() : static_cast<size_t>(std::min<int64_t>(left, buf.size()));
    const ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = FailErrno(errno, "read", path);
      break;
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    left -= n;
  }
  return st;
}

Status CompareDigest(const std::string& got, const std::string& expected_text) {
  auto expected = DecodeHex(TrimSpace(expected_text));
  if (!expected) return Fail(expected.error());
  if (got != *expected)
    return Fail(fmt::format("checksum does not match: {} != {}", Hex(got), expected_text));
  return kOk;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The temporary file the download writes, with the digest of what it holds so far.
struct Sink {
  UniqueFd fd;
  int64_t offset = 0;  // bytes in the file
  std::optional<Hasher> hasher;
  const Artifact* artifact = nullptr;
  const DownloadOptions* options = nullptr;
  int64_t written = 0;  // in this attempt
  Status error = kOk;   // why the copy stopped

  bool Cancelled() const { return options->done && options->done->Raised(); }

  // Empties the file (a restart from byte 0).
  Status Truncate(const std::string& path) {
    if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) < 0)
      return FailErrno(errno, "truncate", path);
    offset = 0;
    if (hasher) hasher->Reset();
    return kOk;
  }

  // copyWithProgress for one chunk.
  bool Write(std::string_view chunk, const std::string& path) {
    if (Cancelled()) {
      error = Fail(kErrCancel);
      return false;
    }
    size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t n = ::write(fd.get(), chunk.data() + done, chunk.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = FailErrno(errno, "write", path);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    if (hasher) hasher->Update(chunk);
    written += static_cast<int64_t>(chunk.size());
    offset += static_cast<int64_t>(chunk.size());
    if (artifact->Size > 0 && offset > artifact->Size) {
      error = Fail(kErrFileSizeExceeded);
      return false;
    }
    if (options->progress) options->progress(static_cast<int64_t>(chunk.size()));
    return true;
  }
};

// The outcome of one attempt: whether the source was opened, and the error.
struct Attempt {
  bool opened = false;
  Status status = kOk;
};

Attempt FetchLocal(Sink& sink, const std::string& tmp, log::Logger& logger) {
  const std::string& path = sink.artifact->Link;
  const UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid())
    return {false, Fail(fmt::format("error opening file - {}: {}", path,
                                    Error::FromErrno(errno, "open", path).message()))};
  logger.Infof("opened local file artifact - {}", path);
  Attempt a{true, kOk};
  if (sink.offset > 0) {
    if (::lseek(in.get(), sink.offset, SEEK_SET) < 0) {
      logger.Infof("resume is not supported, remove previous file: {}", tmp);
      if (auto t = sink.Truncate(tmp); !t) return {true, t};
    } else {
      logger.Debugf("resume previous download of file: {}", tmp);
      if (sink.options->progress) sink.options->progress(sink.offset);
    }
  }
  std::string buf(kBufferSize, '\0');
  for (;;) {
    if (sink.Cancelled()) {
      a.status = Fail(kErrCancel);
      break;
    }
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      a.status = FailErrno(errno, "read", path);
      break;
    }
    if (n == 0) break;
    if (!sink.Write(std::string_view(buf.data(), static_cast<size_t>(n)), tmp)) {
      a.status = sink.error;
      break;
    }
  }
  return a;
}

// The first byte a Content-Range of "bytes <first>-<last>/<length>" (or "/*") names; nullopt for any
// other form.
std::optional<int64_t> RangeStart(std::string_view value) {
  value = TrimSpace(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  auto number = [&value](int64_t& out) {
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec != std::errc() || end == value.data() || out < 0) return false;
    value.remove_prefix(static_cast<size_t>(end - value.data()));
    return true;
  };
  int64_t first = 0, last = 0, length = 0;
  if (!number(first) || !value.starts_with('-')) return std::nullopt;
  value.remove_prefix(1);
  if (!number(last) || last < first || !value.starts_with('/')) return std::nullopt;
  value.remove_prefix(1);
  if (value != "*" && (!number(length) || !value.empty() || last >= length)) return std::nullopt;
  return first;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One HTTP(S) attempt: a GET from where the temporary file stands, each redirect followed here (to
// the target the HTTP client resolves) so that the Token goes to the server's origin only.
class HttpAttempt {
 public:
  HttpAttempt(Sink& sink, const std::string& tmp, log::Logger& logger)
      : sink_(sink),
        tmp_(tmp),
        logger_(logger),
        options_(*sink.options),
        link_(sink.artifact->Link),
        url_(link_),
        start_offset_(sink.offset) {}

  Attempt Run() {
    if (options_.token.empty())
      logger_.Warnf("Request download without token for link: {}", RedactedUrl(link_));
    for (;;) {
      Result<http::Response> response = Get();
      if (restart_) {
        Restart();
        continue;
      }
      if (!response) {
        if (auto failed = Failed(response.error())) return *failed;
        // The head said the status was not a success: judge that status.
        http::Response r;
        r.status = head_status_;
        response = r;
      }
      Attempt attempt = Judge(*response);
      if (restart_) {
        Restart();
        continue;
      }
      return attempt;
    }
  }

 private:
  // The request again, for the whole artifact: the temporary file is already empty.
  void Restart() {
    restart_ = false;
    start_offset_ = 0;
    head_handled_ = false;
    head_status_ = 0;
    url_ = link_;
  }

  // Decides, once the answer's head is known, whether the bytes continue the file or start it again. A
  // 206 continues it exactly when its Content-Range starts where the file ends, whatever Accept-Ranges
  // says; one that starts elsewhere empties the file and asks again from byte 0. Another success
  // continues the file when it says "Accept-Ranges: bytes" and names a Content-Range.
  bool OnHead(const http::Response& head) {
    head_handled_ = true;
    head_status_ = head.status;
    if (head.status < 200 || head.status > 299) return false;
    bool resumable = false;
    if (head.status == 206) {
      resumable = RangeStart(head.Get("Content-Range").value_or("")) == start_offset_;
      if (!resumable && start_offset_ > 0) {
        logger_.Infof("resume is not supported, remove previous file: {}", tmp_);
        if (auto t = sink_.Truncate(tmp_); !t) {
          sink_.error = t;
          return false;
        }
        restart_ = true;
        return false;
      }
    } else {
      resumable = head.Get("Accept-Ranges").value_or("") == "bytes" &&
                  !head.Get("Content-Range").value_or("").empty();
    }
    if (start_offset_ > 0) {
      if (resumable) {
        logger_.Debugf("resume previous download of file: {}", tmp_);
        if (options_.progress) options_.progress(start_offset_);
      } else {
        logger_.Infof("resume is not supported, remove previous file: {}", tmp_);
        if (auto t = sink_.Truncate(tmp_); !t) {
          sink_.error = t;
          return false;
        }
      }
    }
    return true;
  }

  http::Request Request(const std::optional<http::Origin>& token_origin) {
    http::Request req;
    req.url = url_;
    req.no_timeout = true;
    req.redirects = http::Redirects::kNone;
    if (start_offset_ > 0) req.headers.push_back({"Range", fmt::format("bytes={}-", start_offset_)});
    if (!options_.token.empty() && token_origin && http::ParseOrigin(url_) == token_origin)
      req.headers.push_back({"Token", "TargetToken " + options_.token});
    req.on_head = [this](const http::Response& head) { return OnHead(head); };
    req.body_sink = [this](std::string_view chunk) { return sink_.Write(chunk, tmp_); };
    req.cancelled = [this] { return sink_.Cancelled(); };
    return req;
  }

  // The answer at the end of the redirects (at most kMaxRedirects of them).
  Result<http::Response> Get() {
    http::ClientOptions co;
    co.ca_file = options_.server_cert;
    co.proxy = http::ProxyConfig{};  // the environment's proxies are not used
    co.max_idle_handles = 0;
    http::Client client(co);
    const auto token_origin = http::ParseOrigin(options_.token_origin);
    for (int hop = 0;; ++hop) {
      Result<http::Response> response = client.Do(Request(token_origin));
      if (!response || !IsRedirect(response->status) || hop >= kMaxRedirects) return response;
      if (response->redirect_url.empty()) return response;
      url_ = response->redirect_url;
    }
  }

  // The attempt after a request that failed; nullopt when the head named a status that was no success.
  std::optional<Attempt> Failed(const Error& error) {
    if (sink_.Cancelled() || error.kind() == ErrorKind::kCanceled)
      return Attempt{head_handled_, Fail(kErrCancel)};
    if (head_handled_ && head_status_ >= 200 && head_status_ <= 299) {
      if (!sink_.error) return Attempt{true, sink_.error};
      return Attempt{true, Fail(error)};
    }
    if (!head_handled_) {
      if (url_.find("://") == std::string::npos)
        return Attempt{false, Fail(fmt::format("error doing http(s) request to {}", RedactedUrl(link_)))};
      return Attempt{false, Fail(error)};
    }
    return std::nullopt;
  }

  Attempt Judge(const http::Response& response) {
    const int status = response.status;
    if (status < 200 || status > 299) {
      if (status == 401) {
        logger_.Errorf("HTTP 401 Unauthorized error for artifact {}", RedactedUrl(link_));
        logger_.Errorf("Response status: {}", response.Status());
        if (!response.body.empty()) logger_.Errorf("Response body: {}", response.body.substr(0, 1024));
      }
      return {false, Fail(fmt::format("http status code is not in the 2xx range: {}", status))};
    }
    logger_.Debugf("download response for artifact {} - {}", RedactedUrl(link_), response.Status());
    return {true, kOk};
  }

  Sink& sink_;
  const std::string& tmp_;
  log::Logger& logger_;
  const DownloadOptions& options_;
  const std::string& link_;
  std::string url_;       // the link, then each redirect's target
  int64_t start_offset_;  // where the file stands when the request is sent
  bool restart_ = false;  // the answer's range did not start there: ask again for the whole artifact
  bool head_handled_ = false;
  int head_status_ = 0;
};

Attempt FetchHttp(Sink& sink, const std::string& tmp, log::Logger& logger) {
  const std::string& cert = sink.options->server_cert;
  if (!cert.empty()) {
    if (auto pem = ReadFile(cert); !pem) {
      return {false, Fail(fmt::format("error reading CA certificate file - {}", Quote(cert)))};
    }
  }
  return HttpAttempt(sink, tmp, logger).Run();
}

// A target that already carries the expected digest is kept, its whole size counted as fetched; true
// then. One with another digest is removed.
Result<bool> ReuseTarget(const std::string& target, const Artifact& artifact, const DownloadOptions& options,
                         log::Logger& logger) {
  if (!Exists(target)) return false;
  logger.Debugf("file exists, check its checksum: {}", target);
  if (Validate(target, artifact.HashType, artifact.HashValue, logger)) {
    logger.Debugf("file already available: {}", target);
    if (options.progress) options.progress(artifact.Size);
    return true;
  }
  logger.Debugf("available file with wrong checksum, remove it: {}", target);
  if (::unlink(target.c_str()) != 0) return FailErrno(errno, "remove", target);
  return false;
}

constexpr mode_t kTemporaryMode = 0600;
constexpr mode_t kInstalledMode = 0644;

// "_temporary-<name>" beside the target.
std::string TemporaryPath(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  return dir + "_temporary-" + target.substr(slash == std::string::npos ? 0 : slash + 1);
}

// The fetch of an artifact that is not in place yet: its temporary file filled by attempts until it
// holds the artifact, then moved into place.
class ArtifactDownload {
 public:
  ArtifactDownload(const std::string& target, const Artifact& artifact, const DownloadOptions& options,
                   log::Logger& logger)
      : target_(target),
        tmp_(TemporaryPath(target)),
        artifact_(artifact),
        options_(options),
        logger_(logger) {
    sink_.artifact = &artifact;
    sink_.options = &options;
  }

  Status Run() {
    if (auto s = OpenTemporary(); !s) return s;
    if (auto s = Fill(); !s) return Discard(s);
    return Install();
  }

 private:
  // The temporary file: continued where it is, never followed through a link. It is the owner's alone
  // until it is in place (an artifact may be a secret), also when an older run left it more open.
  Status OpenTemporary() {
    UniqueFd fd(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kTemporaryMode));
    if (!fd.valid()) return FailErrno(errno, "open", tmp_);
    if (struct stat st{}; ::fstat(fd.get(), &st) != 0 || ((st.st_mode & 07777) != kTemporaryMode &&
                                                          ::fchmod(fd.get(), kTemporaryMode) != 0)) {
      return FailErrno(errno, "chmod", tmp_);
    }
    sink_.fd = std::move(fd);
    if (auto hasher = Hasher::For(artifact_.HashType)) sink_.hasher.emplace(std::move(*hasher));
    return kOk;
  }

  // Attempts until the file holds the artifact: the first, then up to retry_count more.
  Status Fill() {
    if (auto s = TakeOver(); !s) return s;
    int64_t retries = options_.retry_count;
    if (sink_.offset > 0 && sink_.offset == artifact_.Size) {
      logger_.Infof("validating previously downloaded artifact: {}", tmp_);
      Status v = CheckDigest();
      if (v || retries == 0) return v;
      if (!Pause()) return Fail(kErrCancel);
      --retries;
      if (auto t = Restart(); !t) return t;
    }
    for (;;) {
      auto a = TryOnce();
      if (!a) return std::unexpected(a.error());
      if (a->status || retries <= 0) return a->status;
      --retries;
      // The last attempt to open the source follows at once.
      if ((a->opened || retries > 0) && !PauseBeforeRetry(*a, retries)) return Fail(kErrCancel);
      if (auto s = TakeOver(); !s) return s;
    }
  }

  // One attempt from where the file stands, its digest checked once the bytes are in; a file that fails
  // it is emptied for the next attempt. Fails when the download must end at once: cancelled, or the file
  // cannot be emptied.
  Result<Attempt> TryOnce() {
    sink_.written = 0;
    sink_.error = kOk;
    Attempt a = artifact_.Local ? FetchLocal(sink_, tmp_, logger_) : FetchHttp(sink_, tmp_, logger_);
    if (!a.status) {
      if (a.status.error().Is(kErrCancel)) return std::unexpected(a.status.error());
      if (a.opened) logger_.Debugf("written bytes: {}", sink_.written);
      return a;
    }
    a.status = CheckDigest();
    if (!a.status) {
      if (auto t = Restart(); !t) return std::unexpected(t.error());
    }
    return a;
  }

  // The digest of what the file holds so far; the next bytes continue it.
  Status TakeOver() {
    struct stat st{};
    if (::fstat(sink_.fd.get(), &st) != 0) return FailErrno(errno, "stat", tmp_);
    sink_.offset = st.st_size;
    if (::lseek(sink_.fd.get(), 0, SEEK_END) < 0) return FailErrno(errno, "seek", tmp_);
    if (sink_.hasher) {
      sink_.hasher->Reset();
      if (sink_.offset > 0) return HashFile(tmp_, *sink_.hasher, sink_.offset);
    }
    return kOk;
  }

  // The digest of the whole file against the artifact's; the running digest is used up.
  Status CheckDigest() {
    logger_.Infof("Validate [{}] with {}", tmp_, artifact_.HashType);
    if (!sink_.hasher) return Fail(fmt::format("unknown hash type: {}", artifact_.HashType));
    Hasher copy = std::move(*sink_.hasher);
    sink_.hasher.reset();
    const std::string digest = copy.Final();
    return CompareDigest(digest, artifact_.HashValue);
  }

  // Empties the file and starts a new digest: the next attempt begins at byte 0.
  Status Restart() {
    if (auto t = sink_.Truncate(tmp_); !t) return t;
    if (auto h = Hasher::For(artifact_.HashType); h) sink_.hasher.emplace(std::move(*h));
    return kOk;
  }

  // The retry interval, on the Env; false when the download was cancelled before or meanwhile.
  bool Pause() {
    const std::stop_token stop = options_.done ? options_.done->token() : std::stop_token{};
    return options_.env->SleepUnlessStopped(options_.retry_interval, stop);
  }

  // Says why the attempt failed and what is left, then pauses; false when cancelled meanwhile.
  bool PauseBeforeRetry(const Attempt& a, int64_t retries_left) {
    const std::string cause = a.status.error().message();
    if (a.opened) {
      logger_.Errorf("error copying artifact {}, remaining attempts - {}, cause: {}", artifact_.FileName,
                     retries_left, cause);
    } else {
      logger_.Errorf("error downloading artifact {}, remaining attempts - {}, cause: {}",
                     RedactedUrl(artifact_.Link), retries_left, cause);
    }
    logger_.Infof("{} timeout until next attempt", FormatDuration(options_.retry_interval));
    if (!Pause()) return false;
    if (a.opened) {
      logger_.Infof("retrying to download artifact {}, current bytes written - {}", artifact_.FileName,
                    sink_.offset);
    }
    return true;
  }

  // A failed download: the file closed and, unless cancelled (a later call continues it), removed.
  Status Discard(const Status& result) {
    sink_.fd.Reset();
    if (!result.error().Is(kErrCancel) && Exists(tmp_)) {
      if (::unlink(tmp_.c_str()) != 0)
        logger_.Debugf("failed to remove failed download file: {}",
                       Error::FromErrno(errno, "remove", tmp_).message());
    }
    return result;
  }

  // The finished file post-processed, given the storage's mode and renamed into place. Nothing in an
  // artifact runs from the storage: it is not executable.
  Status Install() {
    if (options_.post_process) {
      if (auto p = options_.post_process(tmp_); !p) return Discard(p);
    }
    if (::fchmod(sink_.fd.get(), kInstalledMode) != 0) return Discard(FailErrno(errno, "chmod", tmp_));
    sink_.fd.Reset();
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
      const Error e = Error::FromErrno(errno, "rename", tmp_);
      ::unlink(tmp_.c_str());
      return Fail(e);
    }
    return kOk;
  }

  const std::string& target_;
  const std::string tmp_;
  const Artifact& artifact_;
  const DownloadOptions& options_;
  log::Logger& logger_;
  Sink sink_;
};

}  // namespace

Status Validate(const std::string& path, const std::string& hash_type, const std::string& expected,
                log::Logger& logger) {
  logger.Infof("Validate [{}] with {}", path, hash_type);
  auto exp = DecodeHex(TrimSpace(expected));
  if (!exp) return Fail(exp.error());
  auto hasher = Hasher::For(hash_type);
  if (!hasher) return Fail(hasher.error());
  if (auto s = HashFile(path, *hasher); !s) return s;
  return CompareDigest(hasher->Final(), expected);
}

Status DownloadArtifact(const std::string& target, const Artifact& artifact, const DownloadOptions& options,
                        log::Logger& logger) {
  logger.Debugf("download [{}] to file [{}]", RedactedUrl(artifact.Link), target);
  auto reused = ReuseTarget(target, artifact, options, logger);
  if (!reused) return std::unexpected(reused.error());
  if (*reused) return kOk;
  return ArtifactDownload(target, artifact, options, logger).Run();
}

}  // namespace zavo::software::storage
