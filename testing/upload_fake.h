// The upload endpoint for tests: a loopback HTTP(S) server (HttpFake) that takes multipart forms and raw
// bodies and hands them back as uploads, with their headers, ready to compare byte for byte. Answers,
// delays, failures and a stalled reader are scripted on the HttpFake (fake()).
//
//   UploadEndpoint ep;
//   ASSERT_THAT(ep.Start(), IsOk());
//   ... agent uploads to ep.Url() ...
//   ASSERT_TRUE(ep.WaitForUploads(1, 10s));
//   auto entries = ReadTarGz(ep.Uploads()[0].content);
//
// Thread-safe, like HttpFake.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "testing/http_fake.h"

namespace zavo::testing {

struct ReceivedUpload {
  RecordedRequest request;   // method, path, headers (multipart parts left in place)
  std::string req_id;        // the form field "req_id" (multipart only)
  std::string filename;      // the file part's file name (multipart only)
  std::string content_type;  // of the file part, or of the raw body
  std::string content;       // the file's bytes
};

class UploadEndpoint {
 public:
  UploadEndpoint() = default;
  explicit UploadEndpoint(HttpFake::Options options) : fake_(options) {}

  [[nodiscard]] Status Start() { return fake_.Start(); }
  [[nodiscard]] std::string Url(std::string_view path = "/upload") const { return fake_.Url(path); }
  [[nodiscard]] HttpFake& fake() { return fake_; }

  [[nodiscard]] std::vector<ReceivedUpload> Uploads() const;
  [[nodiscard]] bool WaitForUploads(size_t n, std::chrono::milliseconds timeout) const {
    return fake_.WaitForRequests(n, timeout);
  }

 private:
  HttpFake fake_;
};

// The regular-file entries of a gzip-compressed tar archive, name -> content, in archive order of first
// appearance; a failure names what could not be read.
struct TarEntry {
  std::string name;
  std::string content;
  unsigned mode = 0;
  int64_t size = 0;
};
[[nodiscard]] Result<std::vector<TarEntry>> ReadTarGz(std::string_view bytes);
// The bytes of a gzip stream, uncompressed.
[[nodiscard]] Result<std::string> Gunzip(std::string_view bytes);

}  // namespace zavo::testing
