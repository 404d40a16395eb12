/*
 * Gates file access by a glob and an access mode, and answers directory listing requests through
 * an owned AutoUploadable. A trigger first settles on a pattern, either the configured glob or an
 * override that passes the mode check, and then publishes a listing if the options carry a request
 * id. The upload URL is shared state guarded by a mutex, because connecting with a new edge
 * configuration can replace it.
 */
#include "upload/client/file_upload.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "upload/client/glob.h"

namespace zavo::upload {
namespace {

// The path with "." elements and repeated slashes gone; nullopt when it holds a ".." element.
std::optional<std::string> Clean(const std::string& path) {
  // Each kept element is added with a leading slash, so "/a//./b/" becomes "/a/b".
  std::string out;
  for (std::string_view part : Split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out += "/";
    out += part;
  }
  // A relative input loses the slash added above: "a/./b" builds "/a/b" and ends as "a/b".
  if (!path.starts_with("/") && !out.empty()) out.erase(0, 1);
  // With no elements left, an absolute input collapses to "/" and a relative or empty one to ".".
  return out.empty() ? (path.starts_with("/") ? "/" : ".") : out;
}

}  // namespace

FileUpload::FileUpload(std::string files_glob, AccessMode mode, std::string upload_url,
                       const UploadableConfig& cfg, std::shared_ptr<log::Logger> log, FeatureOptions options)
    : files_glob_(std::move(files_glob)),
      mode_(mode),
      log_(std::move(log)),
      upload_url_(std::move(upload_url)) {
  // Built in the body because it receives a reference to this object, whose glob, mode, logger and
  // URL are set by then.
  uploadable_ = std::make_unique<AutoUploadable>(cfg, *this, log_, std::move(options));
}

void FileUpload::Connect(std::shared_ptr<mqtt::Connection> connection, edge::Snapshot config) {
  // An empty configured URL keeps the one already held. The update comes before the uploadable
  // connects, and the lock is released before logging and connecting.
  if (!config->LogUploadUrl.empty()) {
    {
      std::lock_guard lock(mu_);
      upload_url_ = config->LogUploadUrl;
    }
    log_->Infof("updated upload URL from edge configuration: {}", RedactedUrl(config->LogUploadUrl));
  }
  uploadable_->Connect(std::move(connection), std::move(config));
}

void FileUpload::Disconnect() { uploadable_->Disconnect(); }

std::string FileUpload::GetUploadUrl() const {
  std::lock_guard lock(mu_);
  return upload_url_;
}

Result<bool> FileUpload::isGlobUploadPermitted(const std::string& pattern) const {
  switch (mode_) {
    case AccessMode::kStrict:
      return pattern == files_glob_;
    case AccessMode::kScoped:
      return MatchPattern(files_glob_, pattern);
    case AccessMode::kLax:
      return true;
    case AccessMode::kNone:
      break;
  }
  log_->Errorf("unexpected file upload mode value: {}", static_cast<int>(mode_));
  return false;
}

Status FileUpload::CheckPathPermitted(const std::string& path) const {
  if (mode_ == AccessMode::kLax) return kOk;
  const auto refused = [&] {
    return Fail(fmt::format("accessing '{}' with mode '{}' is not permitted", path, AccessModeText(mode_)));
  };
  if (mode_ == AccessMode::kNone) return refused();
  // The path as named and the path it leads to must both lie inside the pattern: neither ".." nor a
  // symbolic link reaches outside it.
  const auto clean = Clean(path);
  if (!clean) return refused();
  char real[PATH_MAX];
  if (::realpath(clean->c_str(), real) == nullptr) return kOk;  // missing: the start reports it
  for (const std::string& candidate : {*clean, std::string(real)}) {
    auto m = MatchPattern(files_glob_, candidate);
    if (!m) return Fail(m.error());
    if (!*m) return refused();
  }
  return kOk;
}

Status FileUpload::DoTrigger(const std::string&, const Options& options) {
  std::string pattern = files_glob_;
  // The configured glob needs no permission check; an override must pass before anything is
  // expanded.
  if (auto it = options.find("upload.files"); it != options.end()) {
    pattern = it->second;
    auto permitted = isGlobUploadPermitted(pattern);
    if (!permitted) return Fail(permitted.error());
    if (!*permitted) {
      return Fail(
          fmt::format("accessing '{}' with mode '{}' is not permitted", pattern, AccessModeText(mode_)));
    }
  }
  if (pattern.empty()) return Fail("path not specified");
  const auto req = options.find("req_id");
  // Without a request id the trigger ends here, successful once the pattern is accepted.
  if (req == options.end()) return kOk;
  log_->Infof("handling directory listing request with req_id: {}, glob: {}", Excerpt(req->second),
              Excerpt(pattern));
  auto matches = Glob(pattern);
  if (!matches) {
    log_->Errorf("failed to list directory {}: {}", Excerpt(pattern), matches.error().message());
    return Fail(matches.error());
  }
  // Starts as null and becomes an array at the first push_back, so a listing without entries
  // carries null rather than an empty array.
  nlohmann::ordered_json files = nullptr;
  for (const std::string& m : *matches) {
    struct stat st{};
    if (::stat(m.c_str(), &st) != 0) {
      log_->Warnf("failed to stat file {}: {}", m, Error::FromErrno(errno, "stat", m).message());
      // One unreadable entry doesn't fail the listing, so it may hold fewer files than the glob
      // matched.
      continue;
    }
    nlohmann::ordered_json f;
    f["name"] = BaseName(m);
    f["is_dir"] = S_ISDIR(st.st_mode);
    f["size"] = static_cast<int64_t>(st.st_size);
    files.push_back(std::move(f));
  }
  log_->Infof("sending directory listing response for req_id {} with {} files", Excerpt(req->second),
              files.is_null() ? 0 : files.size());
  nlohmann::ordered_json listing;
  listing["req_id"] = req->second;
  listing["files"] = std::move(files);
  uploadable_->UpdateProperty("directoryListing", listing);
  return kOk;
}

OpResult FileUpload::HandleOperation(const std::string& operation, const std::string&) {
  return std::unexpected(ErrorResponse{400, kExecutionFailed, "Unsupported operation: " + operation});
}

void FileUpload::OnTick() {
  // Empty options select the configured glob and carry no request id, so a tick sends no listing.
  if (Status s = DoTrigger(uploadable_->nextUID(), {}); !s) {
    log_->Errorf("error on periodic trigger: {}", s.error().message());
  }
}

}  // namespace zavo::upload
