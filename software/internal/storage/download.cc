#include "software/internal/storage/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>

#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/http/client.h"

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
    if (hi < 0) return Fail(fmt::format("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(text[i]),
                                        Quote(std::string(1, text[i]))));
    if (i + 1 >= text.size()) return Fail("encoding/hex: odd length hex string");
    const int lo = nibble(text[i + 1]);
    if (lo < 0) return Fail(fmt::format("encoding/hex: invalid byte: U+{:04X} {}",
                                        static_cast<unsigned char>(text[i + 1]), Quote(std::string(1, text[i + 1]))));
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Feeds a file's first `length` bytes (all of it when negative) to the hasher.
Status HashFile(const std::string& path, Hasher& hasher, int64_t length = -1) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailErrno(errno, "open", path);
  std::string buf(kBufferSize, '\0');
  int64_t left = length;
  Status st = kOk;
  while (length < 0 || left > 0) {
    const size_t want = length < 0 ? buf.size() : static_cast<size_t>(std::min<int64_t>(left, buf.size()));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = FailErrno(errno, "read", path);
      break;
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    left -= n;
  }
  ::close(fd);
  return st;
}

Status CompareDigest(const std::string& got, const std::string& expected_text) {
  auto expected = DecodeHex(TrimSpace(expected_text));
  if (!expected) return Fail(expected.error());
  if (got != *expected) return Fail(fmt::format("checksum does not match: {} != {}", Hex(got), expected_text));
  return kOk;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The temporary file the download writes, with the digest of what it holds so far.
struct Sink {
  int fd = -1;
  int64_t offset = 0;  // bytes in the file
  std::optional<Hasher> hasher;
  const Artifact* artifact = nullptr;
  const DownloadOptions* options = nullptr;
  int64_t written = 0;  // in this attempt
  Status error = kOk;   // why the copy stopped

  bool Cancelled() const { return options->done && options->done->Raised(); }

  // Empties the file (a restart from byte 0).
  Status Truncate(const std::string& path) {
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) return FailErrno(errno, "truncate", path);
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
      const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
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

std::string ResolveLocation(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const auto origin = http::ParseOrigin(base);
  if (!origin) return location;
  const size_t scheme_end = base.find("://") + 3;
  const size_t path_start = base.find('/', scheme_end);
  const std::string root = path_start == std::string::npos ? base : base.substr(0, path_start);
  if (location.starts_with("/")) return root + location;
  const std::string path = path_start == std::string::npos ? "/" : base.substr(path_start, base.find('?', path_start) - path_start);
  return root + path.substr(0, path.rfind('/') + 1) + location;
}

Attempt FetchLocal(Sink& sink, const std::string& tmp, log::Logger& logger) {
  const std::string& path = sink.artifact->Link;
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {false, Fail(fmt::format("error opening file - {}: {}", path, Error::FromErrno(errno, "open", path).message()))};
  logger.Infof("opened local file artifact - {}", path);
  Attempt a{true, kOk};
  if (sink.offset > 0) {
    if (::lseek(in, sink.offset, SEEK_SET) < 0) {
      logger.Infof("resume is not supported, remove previous file: {}", tmp);
      if (auto t = sink.Truncate(tmp); !t) {
        ::close(in);
        return {true, t};
      }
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
    const ssize_t n = ::read(in, buf.data(), buf.size());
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
  ::close(in);
  return a;
}

Attempt FetchHttp(Sink& sink, const std::string& tmp, log::Logger& logger) {
  const DownloadOptions& o = *sink.options;
  const std::string& link = sink.artifact->Link;
  if (!o.server_cert.empty()) {
    if (auto pem = ReadFile(o.server_cert); !pem) {
      return {false, Fail(fmt::format("error reading CA certificate file - {}", Quote(o.server_cert)))};
    }
  }
  http::ClientOptions co;
  co.ca_file = o.server_cert;
  co.proxy = http::ProxyConfig{};  // the environment's proxies are not used
  co.max_idle_handles = 0;
  http::Client client(co);
  const auto token_origin = http::ParseOrigin(o.token_origin);
  if (o.token.empty()) logger.Warnf("Request download without token for link: {}", RedactedUrl(link));

  bool resumable = false;
  bool head_handled = false;
  int head_status = 0;
  const int64_t start_offset = sink.offset;
  // Decides, once the answer's head is known, whether the bytes continue the file or start it again.
  auto on_head = [&](const http::Response& head) -> bool {
    head_handled = true;
    head_status = head.status;
    if (head.status < 200 || head.status > 299) return false;
    resumable = head.Get("Accept-Ranges").value_or("") == "bytes" && !head.Get("Content-Range").value_or("").empty();
    if (start_offset > 0) {
      if (resumable) {
        logger.Debugf("resume previous download of file: {}", tmp);
        if (o.progress) o.progress(start_offset);
      } else {
        logger.Infof("resume is not supported, remove previous file: {}", tmp);
        if (auto t = sink.Truncate(tmp); !t) {
          sink.error = t;
          return false;
        }
      }
    }
    return true;
  };

  std::string url = link;
  Result<http::Response> response = Fail("no request");
  for (int hop = 0;; ++hop) {
    http::Request req;
    req.url = url;
    req.no_timeout = true;
    req.redirects = http::Redirects::kNone;
    req.tls12_or_later = true;
    if (start_offset > 0) req.headers.push_back({"Range", fmt::format("bytes={}-", start_offset)});
    if (!o.token.empty() && token_origin && http::ParseOrigin(url) == token_origin)
      req.headers.push_back({"Token", "TargetToken " + o.token});
    req.on_head = on_head;
    req.body_sink = [&](std::string_view chunk) { return sink.Write(chunk, tmp); };
    req.cancelled = [&] { return sink.Cancelled(); };
    response = client.Do(req);
    if (!response) break;
    const int s = response->status;
    if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && hop < kMaxRedirects) {
      const auto location = response->Get("Location");
      if (!location || location->empty()) break;
      url = ResolveLocation(url, *location);
      continue;
    }
    break;
  }
  if (!response) {
    if (sink.Cancelled() || response.error().kind() == ErrorKind::kCanceled) return {head_handled, Fail(kErrCancel)};
    if (head_handled && head_status >= 200 && head_status <= 299) {
      if (!sink.error) return {true, sink.error};
      return {true, Fail(response.error())};
    }
    if (!head_handled) {
      if (url.find("://") == std::string::npos)
        return {false, Fail(fmt::format("error doing http(s) request to {}", RedactedUrl(link)))};
      return {false, Fail(response.error())};
    }
    // The head said the status was not a success: fall through with that status.
    http::Response r;
    r.status = head_status;
    response = r;
  }
  const int status = response->status;
  if (status < 200 || status > 299) {
    if (status == 401) {
      logger.Errorf("HTTP 401 Unauthorized error for artifact {}", RedactedUrl(link));
      logger.Errorf("Response status: {}", response->Status());
      if (!response->body.empty()) logger.Errorf("Response body: {}", response->body.substr(0, 1024));
    }
    return {false, Fail(fmt::format("http status code is not in the 2xx range: {}", status))};
  }
  logger.Debugf("download response for artifact {} - {}", RedactedUrl(link), response->Status());
  if (!head_handled && start_offset > 0) {
    // An empty body: no chunk told the head, decide here.
    http::Response head = *response;
    if (!on_head(head)) return {true, sink.error};
  }
  return {true, kOk};
}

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
  if (Exists(target)) {
    logger.Debugf("file exists, check its checksum: {}", target);
    if (Validate(target, artifact.HashType, artifact.HashValue, logger)) {
      logger.Debugf("file already available: {}", target);
      if (options.progress) options.progress(artifact.Size);
      return kOk;
    }
    logger.Debugf("available file with wrong checksum, remove it: {}", target);
    if (::unlink(target.c_str()) != 0) return FailErrno(errno, "remove", target);
  }
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string tmp = dir + "_temporary-" + target.substr(slash == std::string::npos ? 0 : slash + 1);

  // The temporary file: continued where it is, never followed through a link. Nothing in an artifact
  // runs from the storage: it is not executable, also when an older run left it so.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return FailErrno(errno, "open", tmp);
  if (struct stat st{};
      ::fstat(fd, &st) != 0 || ((st.st_mode & 0111) != 0 && ::fchmod(fd, st.st_mode & 0666) != 0)) {
    const Error e = Error::FromErrno(errno, "chmod", tmp);
    ::close(fd);
    return Fail(e);
  }
  Sink sink;
  sink.fd = fd;
  sink.artifact = &artifact;
  sink.options = &options;
  auto hasher = Hasher::For(artifact.HashType);
  if (hasher) sink.hasher.emplace(std::move(*hasher));

  auto cleanup = [&](const Status& result) -> Status {
    ::close(fd);
    if (!result && !result.error().Is(kErrCancel) && Exists(tmp)) {
      if (::unlink(tmp.c_str()) != 0)
        logger.Debugf("failed to remove failed download file: {}", Error::FromErrno(errno, "remove", tmp).message());
    }
    return result;
  };

  // The digest of what the file holds so far; the next bytes continue it.
  auto take_over = [&]() -> Status {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return FailErrno(errno, "stat", tmp);
    sink.offset = st.st_size;
    if (::lseek(fd, 0, SEEK_END) < 0) return FailErrno(errno, "seek", tmp);
    if (sink.hasher) {
      sink.hasher->Reset();
      if (sink.offset > 0) return HashFile(tmp, *sink.hasher, sink.offset);
    }
    return kOk;
  };
  auto finish = [&]() -> Status {
    logger.Infof("Validate [{}] with {}", tmp, artifact.HashType);
    if (!sink.hasher) return Fail(fmt::format("unknown hash type: {}", artifact.HashType));
    Hasher copy = std::move(*sink.hasher);
    sink.hasher.reset();
    const std::string digest = copy.Final();
    return CompareDigest(digest, artifact.HashValue);
  };

  if (auto s = take_over(); !s) return cleanup(s);
  int64_t opens_left = options.retry_count;  // further opening attempts after the first
  Status last = kOk;
  bool complete = false;
  if (sink.offset > 0 && sink.offset == artifact.Size) {
    logger.Infof("validating previously downloaded artifact: {}", tmp);
    if (auto v = finish(); v) {
      complete = true;
    } else if (opens_left == 0) {
      return cleanup(v);
    } else {
      if (options.done && !options.env->SleepUnlessStopped(options.retry_interval, options.done->token()))
        return cleanup(Fail(kErrCancel));
      --opens_left;
      if (auto t = sink.Truncate(tmp); !t) return cleanup(t);
      if (auto h = Hasher::For(artifact.HashType); h) sink.hasher.emplace(std::move(*h));
    }
  }
  while (!complete) {
    sink.written = 0;
    sink.error = kOk;
    Attempt a = artifact.Local ? FetchLocal(sink, tmp, logger) : FetchHttp(sink, tmp, logger);
    if (a.status) {
      last = finish();
      if (last) {
        complete = true;
        break;
      }
      // A file that fails its digest starts again from byte 0.
      if (auto t = sink.Truncate(tmp); !t) return cleanup(t);
      if (auto h = Hasher::For(artifact.HashType); h) sink.hasher.emplace(std::move(*h));
    } else {
      last = a.status;
      if (last.error().Is(kErrCancel)) return cleanup(last);
      if (a.opened) logger.Debugf("written bytes: {}", sink.written);
    }
    if (opens_left <= 0) return cleanup(last);
    --opens_left;
    if (!a.opened && opens_left == 0 && !a.status) {
      // The last opening attempt follows at once.
    } else {
      if (a.opened) {
        logger.Errorf("error copying artifact {}, remaining attempts - {}, cause: {}", artifact.FileName,
                      opens_left, last.error().message());
      } else {
        logger.Errorf("error downloading artifact {}, remaining attempts - {}, cause: {}", RedactedUrl(artifact.Link),
                      opens_left, last.error().message());
      }
      logger.Infof("{} timeout until next attempt", FormatDuration(options.retry_interval));
      const std::stop_token stop = options.done ? options.done->token() : std::stop_token{};
      if (!options.env->SleepUnlessStopped(options.retry_interval, stop)) return cleanup(Fail(kErrCancel));
      if (a.opened) logger.Infof("retrying to download artifact {}, current bytes written - {}", artifact.FileName, sink.offset);
    }
    if (auto s = take_over(); !s) return cleanup(s);
  }
  if (options.post_process) {
    if (auto p = options.post_process(tmp); !p) return cleanup(p);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const Error e = Error::FromErrno(errno, "rename", tmp);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  return kOk;
}

}  // namespace zavo::software::storage
