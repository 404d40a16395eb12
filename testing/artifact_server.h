// A loopback artifact server for download tests, on the HTTP(S) fake: serves files by path with
// Range requests (206, Content-Range, Accept-Ranges), and on request ignores Range (200 with the whole
// file), leaves out Accept-Ranges, serves another range than asked, cuts the next transfers short, answers
// slowly, redirects, or fails with a status. Every request and its headers are recorded (http().Requests()).
//
//   zavo::testing::ArtifactServer files;          // or ArtifactServer(HttpFake::Tls())
//   ASSERT_THAT(files.Start(), IsOk());
//   files.Put("/a.deb", content);
//   files.CutNext(1, 1000);                       // the next answer stops after 1000 bytes
//   ... download files.Url("/a.deb") ...
//
// Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "testing/http_fake.h"

namespace zavo::testing {

class ArtifactServer {
 public:
  ArtifactServer();
  explicit ArtifactServer(HttpFake::Options options);

  [[nodiscard]] Status Start();
  void Stop() { http_.Stop(); }
  [[nodiscard]] std::string Url(std::string_view path) const { return http_.Url(path); }
  [[nodiscard]] HttpFake& http() { return http_; }

  void Put(const std::string& path, std::string content);
  // A path that answers with a redirect (302) to the location.
  void Redirect(const std::string& path, std::string location);
  // The next n answers with a body stop after `bytes` bytes.
  void CutNext(int n, size_t bytes);
  // Answer ranged requests with 200 and the whole file, without Content-Range.
  void IgnoreRange(bool ignore);
  // Answer without the Accept-Ranges header (ranged requests still get 206 and Content-Range).
  void OmitAcceptRanges(bool omit);
  // Answer ranged requests with 206 and the file from byte `from` on, with the Content-Range of that,
  // whatever range was asked for; nullopt: the range asked for.
  void AnswerRangeFrom(std::optional<size_t> from);
  // Send each piece of `chunk` bytes after a pause.
  void Slow(size_t chunk, std::chrono::milliseconds pause);
  // The next n answers are this status without a body.
  void FailNext(int n, int status);

 private:
  ScriptedResponse Answer(const RecordedRequest& request);

  HttpFake http_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;  // guarded by mu_
  std::map<std::string, std::string> redirects_;                     // guarded by mu_
  int cut_count_ = 0;                                                // guarded by mu_
  size_t cut_bytes_ = 0;                                             // guarded by mu_
  bool ignore_range_ = false;                                        // guarded by mu_
  bool omit_accept_ranges_ = false;                                  // guarded by mu_
  std::optional<size_t> range_from_;                                 // guarded by mu_
  size_t chunk_ = 16384;                                             // guarded by mu_
  std::chrono::milliseconds pause_{0};                               // guarded by mu_
  int fail_count_ = 0;                                               // guarded by mu_
  int fail_status_ = 0;                                              // guarded by mu_
};

}  // namespace zavo::testing
