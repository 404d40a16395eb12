// Uploaders: each sends one open file to an HTTP(S) endpoint.
//
// - HttpUploader (the "generic" storage provider) sends the file as the raw request body by PUT or POST,
//   with configured headers and an optional Content-MD5.
// - MultipartUploader sends a multipart/form-data POST with the form field "req_id" and the file part
//   "file".
// Both stream the body from the file: memory use does not grow with the file's size. Each upload makes
// a new HTTP client: TLS 1.2 or newer with the secure cipher suites, the server verified (chain and host
// name) against the system's roots or the server certificate file, no proxy, no time limit, HTTP/1.1.
// Nothing is retried. Only http and https URLs are sent to.
//
// Thread-safety: an uploader serves one transfer at a time; different uploaders may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/log/logger.h"
#include "upload/uploaders/file.h"

namespace zavo::upload {

using Options = std::map<std::string, std::string>;

// Asked now and then during a transfer (also while the peer reads nothing); returning false stops the
// transfer with a canceled error. This is how another thread cancels a transfer: it sets a flag that
// the callback reads, and never touches the file or the connection itself.
using KeepGoing = std::function<bool()>;

class Uploader {
 public:
  virtual ~Uploader() = default;
  // Sends the file from its current position to its end.
  [[nodiscard]] virtual Status UploadFile(File& file, bool use_checksum, const KeepGoing& keep_going) = 0;
};

// The options under the prefix, with the prefix removed.
[[nodiscard]] Options ExtractDictionary(const Options& options, std::string_view prefix);

// MD5 of the file from its position to its end, as standard base64 with padding (or the 16 raw bytes);
// the position is then set back to the start of the file.
[[nodiscard]] Result<std::string> ComputeMD5(File& file, bool base64);

// Generic uploader from the options "https.url" (required), "https.method" ("PUT", the default, or
// "POST", letter case ignored) and "https.header.<name>".
[[nodiscard]] Result<std::unique_ptr<Uploader>> NewHTTPUploader(const Options& options,
                                                                std::string server_cert, log::Logger& log);
// Multipart uploader from the options "multipart.url" and "req_id" (both required).
[[nodiscard]] Result<std::unique_ptr<Uploader>> NewMultipartUploader(const Options& options,
                                                                     std::string server_cert,
                                                                     log::Logger& log);

// "content-type" -> "Content-Type": the first letter and each letter after a hyphen upper case.
[[nodiscard]] std::string CanonicalHeaderName(std::string_view name);

}  // namespace zavo::upload
