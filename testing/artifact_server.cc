/*
 * Serves files from memory over a fake HTTP server and can misbehave on request, for testing
 * download code. The setters change settings under one mutex, and Answer reads them under the same
 * mutex for each request, so they may be changed while the server runs.
 */
#include "testing/artifact_server.h"

#include <fmt/format.h>

#include "platform/base/text.h"

namespace zavo::testing {

ArtifactServer::ArtifactServer() : ArtifactServer(HttpFake::Options{}) {}

ArtifactServer::ArtifactServer(HttpFake::Options options) : http_(options) {
  http_.SetHandler([this](const RecordedRequest& r) { return Answer(r); });
}

Status ArtifactServer::Start() { return http_.Start(); }

void ArtifactServer::Put(const std::string& path, std::string content) {
  std::lock_guard lock(mu_);
  // Shared ownership lets an answer that is still being sent keep its content when the path is
  // replaced.
  files_[path] = std::make_shared<const std::string>(std::move(content));
}

void ArtifactServer::Redirect(const std::string& path, std::string location) {
  std::lock_guard lock(mu_);
  redirects_[path] = std::move(location);
}

void ArtifactServer::CutNext(int n, size_t bytes) {
  std::lock_guard lock(mu_);
  cut_count_ = n;
  cut_bytes_ = bytes;
}

void ArtifactServer::IgnoreRange(bool ignore) {
  std::lock_guard lock(mu_);
  ignore_range_ = ignore;
}

void ArtifactServer::OmitAcceptRanges(bool omit) {
  std::lock_guard lock(mu_);
  omit_accept_ranges_ = omit;
}

void ArtifactServer::AnswerRangeFrom(std::optional<size_t> from) {
  std::lock_guard lock(mu_);
  range_from_ = from;
}

void ArtifactServer::Slow(size_t chunk, std::chrono::milliseconds pause) {
  std::lock_guard lock(mu_);
  chunk_ = chunk;
  pause_ = pause;
}

void ArtifactServer::FailNext(int n, int status) {
  std::lock_guard lock(mu_);
  fail_count_ = n;
  fail_status_ = status;
}

// Planned failures come first, then redirects, then files. An answer that ends early as a failure,
// redirect or 404 does not use up a planned cut.
ScriptedResponse ArtifactServer::Answer(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  if (fail_count_ > 0) {
    --fail_count_;
    return ScriptedResponse::Code(fail_status_, "failed on purpose");
  }
  if (const auto r = redirects_.find(request.path); r != redirects_.end()) {
    return ScriptedResponse::Code(302).WithHeader("Location", r->second);
  }
  const auto f = files_.find(request.path);
  if (f == files_.end()) return ScriptedResponse::Code(404, "not found");
  std::shared_ptr<const std::string> body = f->second;
  ScriptedResponse out;
  out.status = 200;
  out.content_type = "application/octet-stream";
  // A length-announced answer serves a request's Range itself (206 and Content-Range); a file that
  // must come whole goes chunked, without a length to apply the Range to.
  if (ignore_range_) {
    out.chunked = true;
  } else if (!request.Header("Range").empty()) {
    out.status = 206;
    // An offset at or past the end of the file is ignored, and the request's own range then
    // applies.
    if (range_from_ && *range_from_ < body->size()) {
      // Sent chunked, so the fake does not apply the request's Range to it.
      out.chunked = true;
      // For a 10-byte file and offset 4 this is "bytes 4-9/10", whatever range was requested; the
      // last position is inclusive, hence the size minus one.
      out.headers.emplace_back("Content-Range",
                               fmt::format("bytes {}-{}/{}", *range_from_, body->size() - 1, body->size()));
      // The tail is a new string, so the stored file stays whole for later requests.
      body = std::make_shared<const std::string>(body->substr(*range_from_));
    }
  }
  // A server that ignores ranges must not advertise them either.
  if (!ignore_range_ && !omit_accept_ranges_) out.headers.emplace_back("Accept-Ranges", "bytes");
  out.stream = body;
  out.chunk = chunk_;
  out.chunk_delay = pause_;
  if (cut_count_ > 0) {
    --cut_count_;
    out.cut_after = cut_bytes_;
  }
  return out;
}

}  // namespace zavo::testing
