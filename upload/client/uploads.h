// The upload registry: uploads of sets of files under one correlation ID, each file sent on a task of its
// own, with one status per upload reported to a listener as it changes.
//
// Lock order: the registry lock, then an upload's lock, then whatever the listener takes (the status
// queue). No lock is held across a transfer and none is taken over another in the other order: a file's
// end leaves the upload's lock before it touches the registry, and cancelling only raises a flag that the
// transfer reads through its uploader's progress callback, so it never waits for a transfer.
//
// Thread-safe. Transfers run on the task group given at construction, which must outlive the registry's
// uploads (the feature joins it before it goes).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/tasks.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"
#include "upload/client/upload_status.h"
#include "upload/uploaders/uploader.h"

namespace zavo::upload {

class Uploads;
class MultiUpload;

// An entry of the registry: a whole upload or one of its files.
class Upload {
 public:
  virtual ~Upload() = default;
  virtual void cancel(const std::string& code, const std::string& message) = 0;
  [[nodiscard]] virtual Status start(const Options& options) = 0;
};

// What a registered upload does with its files besides sending them.
struct UploadFlags {
  bool delete_uploaded = false;  // remove each file after its successful transfer
  bool use_checksum = false;     // ask the uploader for a content checksum
  bool temporary = false;        // the files are the agent's own (archives): removed however the upload ends
  std::string server_cert;       // PEM file of trusted server certificates, or empty
};

class SingleUpload final : public Upload, public std::enable_shared_from_this<SingleUpload> {
 public:
  SingleUpload(std::string id, std::string path, const std::shared_ptr<MultiUpload>& parent,
               Uploads& uploads);
  ~SingleUpload() override;

  void cancel(const std::string& code, const std::string& message) override;
  [[nodiscard]] Status start(const Options& options) override;
  // Stops the transfer (at its next progress check) or keeps it from starting; changes no status.
  void internalCancel() { canceled_ = true; }
  [[nodiscard]] std::string String() const;
  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  friend class MultiUpload;
  friend class Uploads;
  void Transfer(MultiUpload& parent, Uploader& uploader);

  const std::string id_;
  const std::string path_;
  // The upload owns its files; a file reaches it only while the upload lives (a transfer holds it).
  const std::weak_ptr<MultiUpload> parent_;
  Uploads& uploads_;
  std::atomic<bool> started_{false};
  std::atomic<bool> canceled_{false};
  std::atomic<int64_t> size_{0};  // the file's size, 0 when not read
  bool temporary_ = false;        // set once before the file is shared
};

class MultiUpload final : public Upload, public std::enable_shared_from_this<MultiUpload> {
 public:
  MultiUpload(std::string id, UploadFlags flags, UploadStatusListener* listener, Uploads& uploads,
              size_t count);

  void cancel(const std::string& code, const std::string& message) override;
  // Files are started one by one.
  [[nodiscard]] Status start(const Options& options) override;

  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] const UploadFlags& flags() const { return flags_; }
  // Whether the upload's status is UPLOADING.
  [[nodiscard]] bool uploading() const;

 private:
  friend class SingleUpload;
  friend class Uploads;
  void uploadStarted(const SingleUpload& file, std::map<std::string, std::string> info);
  void uploadFailed(SingleUpload& file, const Error& error);
  void uploadFinished(SingleUpload& file);
  void uploadCancelled(SingleUpload& file, const std::string& code, const std::string& message);
  void cancelUploads();
  void addChild(std::shared_ptr<SingleUpload> file);
  void removeChild(const SingleUpload& file);
  [[nodiscard]] std::vector<std::string> getChildrenIDs() const;

  const std::string id_;
  const UploadFlags flags_;
  UploadStatusListener* const listener_;
  Uploads& uploads_;
  const size_t total_count_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<SingleUpload>> children_;  // guarded by mu_
  std::optional<UploadStatus> status_;                             // guarded by mu_
  int64_t total_bytes_transferred_ = 0;                            // guarded by mu_
  int64_t total_size_bytes_ = 0;                                   // guarded by mu_; -1: unknown
};

class Uploads {
 public:
  // Picks the uploader of a file by the option "storage.provider" ("generic" when absent, "multipart").
  using UploaderFactory =
      std::function<Result<std::unique_ptr<Uploader>>(const Options&, const std::string&)>;

  Uploads(agent::TaskGroup& tasks, log::Logger& log, UploaderFactory factory = {});
  ~Uploads();
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  // Registers an upload of the paths and returns the IDs of its files ("<id>#1", ...), in path order. An
  // upload of the same ID replaces the earlier registration.
  std::vector<std::string> AddMulti(const std::string& id, const std::vector<std::string>& paths,
                                    UploadFlags flags, UploadStatusListener* listener);
  [[nodiscard]] std::shared_ptr<Upload> Get(const std::string& id) const;
  // Deletes the entry; for a whole upload also the entries of its remaining files.
  void Remove(const std::string& id);
  [[nodiscard]] bool hasPendingUploads() const;
  // Waits up to the timeout for uploads in state UPLOADING to end, then cancels the files of every
  // registered upload and waits (a few seconds at most) until their transfers have ended.
  void Stop(std::chrono::nanoseconds timeout);
  // Cancels the files of every registered upload at once, without waiting and without a log line.
  void CancelAll();

  [[nodiscard]] log::Logger& log() const { return log_; }

 private:
  friend class SingleUpload;
  friend class MultiUpload;
  void Changed();  // an upload ended or its status changed: wakes Stop
  void TransferBegins();
  void TransferEnded();

  static constexpr std::chrono::seconds kCancelGrace{10};

  agent::TaskGroup& tasks_;
  log::Logger& log_;
  const UploaderFactory factory_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Upload>> entries_;  // guarded by mu_

  std::mutex changed_mu_;
  std::condition_variable changed_cv_;
  uint64_t changes_ = 0;  // guarded by changed_mu_
  int running_ = 0;       // guarded by changed_mu_: transfer tasks started and not yet ended
};

// The uploader for the options: "storage.provider" absent or "generic" (raw body), or "multipart".
[[nodiscard]] Result<std::unique_ptr<Uploader>> getUploader(const Options& options,
                                                            const std::string& server_cert, log::Logger& log);

}  // namespace zavo::upload
