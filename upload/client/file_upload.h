// The edge client of zavo-upload: holds the access settings (files pattern, mode, upload URL), applies
// each edge configuration to the AutoUploadable feature and does the feature's customizable work
// (triggers with directory listings, the periodic task, the access test of requested paths).
//
// Thread-safe: the upload URL changes under a lock when a configuration arrives; the rest is fixed.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "upload/client/autouploadable.h"

namespace zavo::upload {

class FileUpload final : public UploadCustomizer {
 public:
  FileUpload(std::string files_glob, AccessMode mode, std::string upload_url, const UploadableConfig& cfg,
             std::shared_ptr<log::Logger> log, FeatureOptions options = {});

  // A new edge configuration: its non-empty upload URL replaces the current one.
  void Connect(std::shared_ptr<mqtt::Connection> connection, edge::Snapshot config);
  void Disconnect();

  Status DoTrigger(const std::string& correlation_id, const Options& options) override;
  OpResult HandleOperation(const std::string& operation, const std::string& payload) override;
  void OnTick() override;
  std::string GetUploadUrl() const override;
  Status CheckPathPermitted(const std::string& path) const override;

  // Whether a trigger may name this pattern under the mode; a malformed files pattern is an error.
  [[nodiscard]] Result<bool> isGlobUploadPermitted(const std::string& pattern) const;
  [[nodiscard]] AutoUploadable& uploadable() { return *uploadable_; }

 private:
  const std::string files_glob_;
  const AccessMode mode_;
  const std::shared_ptr<log::Logger> log_;
  mutable std::mutex mu_;
  std::string upload_url_;  // guarded by mu_
  std::unique_ptr<AutoUploadable> uploadable_;
};

}  // namespace zavo::upload
