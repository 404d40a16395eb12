/*
 * Sends one open file to a server over HTTP, either as the raw request body or as one part of a
 * multipart form. Two factories read the options and hand back an uploader behind a common
 * interface. Each upload measures the bytes left in the file, builds a client of its own, then
 * lets that client pull the body through a callback. The announced length is fixed before sending
 * starts, so the callback must supply exactly that many bytes. A status outside 200 to 299 counts
 * as failure.
 */
#include "upload/uploaders/uploader.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/base64.h"
#include "platform/base/fs.h"

#include "platform/base/text.h"
#include "platform/http/client.h"
#include "platform/tls/load.h"

namespace zavo::upload {
namespace {

// Longer error bodies are cut in the log: one of 600 bytes shows its first 512, then "... (600
// bytes)".
constexpr size_t kLoggedBodyBytes = 512;

// The client of one upload. A server certificate file that cannot be read fails the upload with the
// read error, logged first.
Result<std::unique_ptr<http::Client>> NewTransport(const std::string& server_cert, log::Logger& log) {
  // An empty path skips the check and goes to the client as it is.
  if (!server_cert.empty() && ::access(server_cert.c_str(), R_OK) != 0) {
    // Saved before logging, since the log call may itself change errno.
    const int err = errno;
    log.Errorf("Error reading CA certificate file - \"{}\"", server_cert);
    return FailErrno(err, "open", server_cert);
  }
  http::ClientOptions o;
  o.ca_file = server_cert;
  o.proxy = http::ProxyConfig{};  // proxy settings in the environment are not used
  // The client lives for a single upload, so an idle connection would have no later request to
  // serve.
  o.max_idle_handles = 0;
  return std::make_unique<http::Client>(std::move(o));
}

// The body bytes still to come from the file: its size less the current position.
Result<int64_t> RemainingSize(File& file) {
  auto size = file.Size();
  if (!size) return size;
  const off_t pos = ::lseek(file.fd(), 0, SEEK_CUR);
  if (pos < 0) return FailErrno(errno, "seek", file.path());
  // With a size of 1000, position 200 gives 800. Position 1200, possible after the file was
  // truncated, gives 0 and not -200.
  return std::max<int64_t>(0, *size - pos);
}

// Reads exactly `size` bytes of the file into the request, whatever happens to the file meanwhile: a
// file that grows is cut at the announced size; one that shrinks ends the transfer with an error.
class FileBody {
 public:
  // Holds the file by reference and reads on from its current position, so the file must outlive
  // the body and nothing else may move the position during the transfer.
  FileBody(File& file, int64_t size) : file_(file), left_(size) {}
  Result<size_t> Read(char* buf, size_t n) {
    if (left_ <= 0) return size_t{0};
    // The smaller of the two limits wins: with n = 65536 and 1000 bytes left, 1000 are requested,
    // so bytes appended later are not sent.
    auto got = file_.Read(buf, std::min<size_t>(n, static_cast<size_t>(left_)));
    if (!got) return got;
    // Bytes are still owed here, so a read of 0 means the file ended early. Passing the 0 on would
    // look like the normal end of the body.
    if (*got == 0) return Fail(fmt::format("file {} shrank while it was sent", file_.path()));
    left_ -= static_cast<int64_t>(*got);
    return got;
  }

 private:
  File& file_;
  int64_t left_;
};

std::string UploadFailed(const http::Response& r) {
  return fmt::format("upload failed - code: {}, status: {}", r.status, r.Status());
}

// Two lowercase digits per byte, zero-padded: the bytes 10 and 255 give "0aff".
std::string Hex(const unsigned char* data, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

// A quoted-string value of a part header: quotes and backslashes escaped, line breaks percent-encoded
// so that a file name can never start a header of its own.
std::string HeaderValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// Sends the file's bytes as the whole body, with the configured method and headers. The logger is
// held by reference and must outlive the uploader.
class HttpUploader final : public Uploader {
 public:
  HttpUploader(std::string url, Options headers, std::string method, std::string server_cert,
               log::Logger& log)
      : url_(std::move(url)),
        headers_(std::move(headers)),
        method_(std::move(method)),
        server_cert_(std::move(server_cert)),
        log_(log) {}

  Status UploadFile(File& file, bool use_checksum, const KeepGoing& keep_going) override {
    auto size = RemainingSize(file);
    if (!size) return Fail(size.error());
    auto client = NewTransport(server_cert_, log_);
    if (!client) return Fail(client.error());

    // Keyed by canonical name, so a configured "content-type" replaces this default and spellings
    // that differ only in case end up as one header.
    std::map<std::string, std::string> header_map{{"Content-Type", "application/x-binary"}};
    for (const auto& [name, value] : headers_) {
      // A header can neither end early nor start another one; the length is always the file's.
      if (name.find_first_of("\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        return Fail(fmt::format("invalid header {}", Quote(name)));
      }
      // Canonicalised before the comparison, so that "content-length" is caught as well. Both
      // headers are dropped without an error, because body_size decides how the body is framed.
      const std::string canonical = CanonicalHeaderName(name);
      if (canonical == "Content-Length" || canonical == "Transfer-Encoding") continue;
      header_map[canonical] = value;
    }
    // Set after the configured headers, so the computed digest replaces a Content-MD5 given in the
    // options; that name canonicalises to this same key.
    if (use_checksum) {
      auto md5 = ComputeMD5(file, true);
      if (!md5) return Fail(md5.error());
      header_map["Content-Md5"] = *md5;
    }
    http::Request req;
    req.method = method_;
    req.url = url_;
    for (auto& [name, value] : header_map) req.headers.push_back({name, value});
    req.no_timeout = true;
    req.redirects = http::Redirects::kNone;
    // The callback below refers to this local, so the request must not be used once the function
    // has returned.
    FileBody body(file, *size);
    req.body_size = *size;
    req.body_source = [&body](char* buf, size_t n) { return body.Read(buf, n); };
    // The sense is inverted: the client asks whether to stop, the caller says whether to go on.
    // With an empty keep_going the request has no cancel check.
    if (keep_going) req.cancelled = [&keep_going] { return !keep_going(); };

    auto resp = (*client)->Do(req);
    if (!resp) return Fail(resp.error());
    if (resp->status < 200 || resp->status > 299) return Fail(UploadFailed(*resp));
    return kOk;
  }

 private:
  const std::string url_;
  const Options headers_;
  const std::string method_;
  const std::string server_cert_;
  log::Logger& log_;
};

// Sends a form with two parts, req_id and then the file, by POST. The checksum flag has no effect
// here.
class MultipartUploader final : public Uploader {
 public:
  MultipartUploader(std::string url, std::string req_id, std::string server_cert, log::Logger& log)
      : url_(std::move(url)), req_id_(std::move(req_id)), server_cert_(std::move(server_cert)), log_(log) {}

  Status UploadFile(File& file, bool /*use_checksum*/, const KeepGoing& keep_going) override {
    log_.Infof("uploading file {} to server for req_id {}", file.path(), Excerpt(req_id_));
    auto size = RemainingSize(file);
    if (!size) return Fail(fmt::format("failed to copy file content: {}", size.error().message()));
    auto client = NewTransport(server_cert_, log_);
    if (!client) return Fail(client.error());

    if (auto loaded = tls::LoadCrypto(); !loaded)
      return Fail(fmt::format("failed to create form file: {}", loaded.error().message()));
    // 30 bytes become 60 hex digits, within the 70 characters that MIME allows a boundary. Being
    // random, it is very unlikely to occur in the file's content, where it would end the part
    // early.
    std::array<unsigned char, 30> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      return Fail("failed to create form file: no random boundary");
    }
    const std::string boundary = Hex(random.data(), random.size());
    // The request's parts around the file's content, as a standard form writer lays them out.
    const std::string head = fmt::format(
        "--{0}\r\nContent-Disposition: form-data; name=\"req_id\"\r\n\r\n{1}\r\n"
        "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{2}\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n",
        boundary, req_id_, HeaderValue(BaseName(file.path())));
    const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);

    FileBody content(file, *size);
    size_t head_sent = 0, tail_sent = 0;
    // Counts down beside the body's own counter and picks the phase in the callback, which moves
    // on to the tail without asking the body for its closing 0.
    int64_t content_left = *size;
    http::Request req;
    req.method = "POST";
    req.url = url_;
    req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    req.no_timeout = true;
    req.redirects = http::Redirects::kNone;
    // Must equal what the callback yields. With the 60-digit boundary the tail is 68 bytes, so a
    // 300-byte head and a 1000-byte file announce 1368.
    req.body_size = static_cast<int64_t>(head.size() + tail.size()) + *size;
    // Works through head, content and tail over repeated calls, keeping its place in the captured
    // counters. A call never mixes phases: with a 300-byte head and a larger buffer, the first
    // call returns just 300. An empty file goes straight from head to tail.
    req.body_source = [&](char* buf, size_t n) -> Result<size_t> {
      if (head_sent < head.size()) {
        const size_t k = std::min(n, head.size() - head_sent);
        std::memcpy(buf, head.data() + head_sent, k);
        head_sent += k;
        return k;
      }
      if (content_left > 0) {
        auto got = content.Read(buf, n);
        if (!got) return Fail(fmt::format("failed to copy file content: {}", got.error().message()));
        content_left -= static_cast<int64_t>(*got);
        return got;
      }
      // Once the tail is used up k is 0, which marks the end of the body.
      const size_t k = std::min(n, tail.size() - tail_sent);
      std::memcpy(buf, tail.data() + tail_sent, k);
      tail_sent += k;
      return k;
    };
    if (keep_going) req.cancelled = [&keep_going] { return !keep_going(); };

    auto resp = (*client)->Do(req);
    if (!resp) {
      log_.Errorf("failed to upload file {}: {}", file.path(), resp.error().message());
      return Fail(resp.error());
    }
    if (resp->status >= 200 && resp->status <= 299) {
      log_.Infof("file {} uploaded successfully for req_id {}", file.path(), Excerpt(req_id_));
      return kOk;
    }
    const std::string_view body(resp->body);
    log_.Errorf("file upload failed with status {}: {}", resp->status,
                body.size() <= kLoggedBodyBytes
                    ? std::string(body)
                    : fmt::format("{}... ({} bytes)", body.substr(0, kLoggedBodyBytes), body.size()));
    return Fail(UploadFailed(*resp));
  }

 private:
  const std::string url_;
  const std::string req_id_;
  const std::string server_cert_;
  log::Logger& log_;
};

// A missing key and an empty value look the same to the callers, which treat both as not set.
std::string Get(const Options& options, const std::string& key) {
  const auto it = options.find(key);
  return it == options.end() ? std::string() : it->second;
}

}  // namespace

// Keeps the entries whose key starts with the prefix and strips it: with "https.header.", the key
// "https.header.X-Tag" becomes "X-Tag".
Options ExtractDictionary(const Options& options, std::string_view prefix) {
  Options out;
  for (const auto& [k, v] : options)
    if (k.starts_with(prefix)) out[k.substr(prefix.size())] = v;
  return out;
}

// Without base64 the result is the 16 raw digest bytes, not hex text; with it, 24 characters. The
// file is read in 64 KiB pieces, so memory use doesn't grow with its size.
Result<std::string> ComputeMD5(File& file, bool base64) {
  ZAVO_RETURN_IF_ERROR(tls::LoadCrypto());
  // Owned by a smart pointer, so the early error returns free the context too.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
    return Fail("cannot start an MD5 digest");
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto got = file.Read(buf.data(), buf.size());
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  (void)file.Rewind();  // a failed seek shows in the transfer that follows
  if (!base64) return std::string(reinterpret_cast<char*>(digest), len);
  return EncodeBase64(std::string_view(reinterpret_cast<char*>(digest), len));
}

// Capitalises the first letter and each one after a dash, and lowers the rest: "x-amz-META"
// becomes "X-Amz-Meta".
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // toupper and tolower are undefined for negative values, which a plain char above 127 can be.
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

// Only the options are checked here. A bad header or an unreadable certificate file shows up when
// UploadFile runs.
Result<std::unique_ptr<Uploader>> NewHTTPUploader(const Options& options, std::string server_cert,
                                                  log::Logger& log) {
  const std::string url = Get(options, "https.url");
  if (url.empty()) return Fail("upload URL not specified");
  // Upper-cased first, so "post" is accepted; a missing method becomes PUT.
  std::string method = ToUpper(Get(options, "https.method"));
  if (method.empty()) method = "PUT";
  if (method != "PUT" && method != "POST") return Fail(fmt::format("unsupported HTTP method: {}", method));
  return std::unique_ptr<Uploader>(std::make_unique<HttpUploader>(
      url, ExtractDictionary(options, "https.header."), method, std::move(server_cert), log));
}

// Needs both a URL and a req_id, and reads no method or header options.
Result<std::unique_ptr<Uploader>> NewMultipartUploader(const Options& options, std::string server_cert,
                                                       log::Logger& log) {
  const std::string url = Get(options, "multipart.url");
  if (url.empty()) return Fail("multipart upload URL not specified");
  const std::string req_id = Get(options, "req_id");
  if (req_id.empty()) return Fail("req_id not specified for multipart upload");
  return std::unique_ptr<Uploader>(
      std::make_unique<MultipartUploader>(url, req_id, std::move(server_cert), log));
}

}  // namespace zavo::upload
