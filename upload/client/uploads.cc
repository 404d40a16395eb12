/*
 * Runs uploads of one or more files. AddMulti registers a group and its files by id, start on a
 * file launches its transfer as a task, and the outcome goes to the group, which keeps a single
 * status and passes changes to the listener. Success needs every file to finish; the first failure
 * or cancellation ends the whole group and flags the files still in it. A group owns its files
 * while they point back weakly, and running tasks hold both. Where two locks are held together,
 * the registry's is taken before the group's.
 */
#include "upload/client/uploads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/text.h"

namespace zavo::upload {

Result<std::unique_ptr<Uploader>> getUploader(const Options& options, const std::string& server_cert,
                                              log::Logger& log) {
  const auto it = options.find("storage.provider");
  const std::string provider = it == options.end() ? "" : ToLower(it->second);
  if (provider.empty() || provider == "generic") return NewHTTPUploader(options, server_cert, log);
  if (provider == "multipart") return NewMultipartUploader(options, server_cert, log);
  return Fail(fmt::format("unknown storage provider '{}'", provider));
}

// --- SingleUpload

SingleUpload::SingleUpload(std::string id, std::string path, const std::shared_ptr<MultiUpload>& parent,
                           Uploads& uploads)
    : id_(std::move(id)), path_(std::move(path)), parent_(parent), uploads_(uploads) {}

SingleUpload::~SingleUpload() {
  // The agent's own archive goes with the last reference to its file: the transfer ended, failed or was
  // cancelled, or the upload was dropped before it started.
  if (temporary_ && ::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    uploads_.log_.Errorf("failed to delete uploaded file '{}': {}", path_, std::strerror(errno));
  }
}

std::string SingleUpload::String() const {
  return fmt::format("[correlationID: {}, file: {}]", Excerpt(id_), Excerpt(path_));
}

Status SingleUpload::start(const Options& options) {
  Uploads& uploads = uploads_;
  // The group may be gone by now, since the file refers to it weakly; from here this shared
  // pointer keeps it alive, and the task takes a copy for the whole transfer.
  const std::shared_ptr<MultiUpload> parent = parent_.lock();
  if (!parent) return Fail(fmt::format("upload '{}' has ended", id_));
  // The uploader is built before started_ is claimed, so options it rejects leave the file free to
  // be started again with others.
  auto uploader = uploads.factory_ ? uploads.factory_(options, parent->flags_.server_cert)
                                   : getUploader(options, parent->flags_.server_cert, uploads.log_);
  if (!uploader) return Fail(uploader.error());
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) {
    return Fail(fmt::format("upload '{}' already started", id_));
  }
  // The status must exist before the task can report a result: uploadFinished and uploadFailed
  // return early when there is none.
  parent->uploadStarted(*this, ExtractDictionary(options, "info."));
  // Counted before the task is handed over, so Stop cannot see zero running transfers while one is
  // about to begin.
  uploads.TransferBegins();
  uploads.tasks_.Start(
      [self = shared_from_this(), parent, up = std::shared_ptr<Uploader>(std::move(*uploader))] {
        self->Transfer(*parent, *up);
        self->uploads_.TransferEnded();
      });
  return kOk;
}

void SingleUpload::Transfer(MultiUpload& parent, Uploader& uploader) {
  // A cancel can arrive between start and the moment this task runs. If it has already ended the
  // group, uploadFailed only logs and drops the file, keeping the CANCELED status.
  if (canceled_) {
    parent.uploadFailed(*this, Error::WithKind(ErrorKind::kCanceled, "upload canceled before it started"));
    return;
  }
  auto file = File::Open(path_);
  if (!file) {
    parent.uploadFailed(*this, file.error());
    return;
  }
  const Status sent = uploader.UploadFile(*file, parent.flags_.use_checksum, [this] { return !canceled_; });
  if (!sent) {
    parent.uploadFailed(*this, sent.error());
    return;
  }
  parent.uploadFinished(*this);
  // Reached only after success, so a file whose transfer failed stays on disk. Temporary archives
  // are left to the destructor, which removes them whatever the outcome.
  if (parent.flags_.delete_uploaded && !temporary_) {
    if (::unlink(path_.c_str()) != 0) {
      parent.uploads_.log_.Errorf("failed to delete uploaded file '{}': {}", path_, std::strerror(errno));
    } else {
      parent.uploads_.log_.Infof("uploaded file '{}' deleted", path_);
    }
  }
}

void SingleUpload::cancel(const std::string& code, const std::string& message) {
  // This file is flagged first because uploadCancelled takes it out of the children, where
  // cancelUploads would no longer find it. Cancelling one file thus cancels the whole group.
  internalCancel();
  if (auto parent = parent_.lock()) parent->uploadCancelled(*this, code, message);
}

// --- MultiUpload

MultiUpload::MultiUpload(std::string id, UploadFlags flags, UploadStatusListener* listener, Uploads& uploads,
                         size_t count)
    : id_(std::move(id)),
      flags_(std::move(flags)),
      listener_(listener),
      uploads_(uploads),
      total_count_(count) {}

Status MultiUpload::start(const Options&) {
  return Fail(fmt::format("multi-file upload '{}' cannot be started - start the individual uploads", id_));
}

bool MultiUpload::uploading() const {
  std::shared_lock lock(mu_);
  // Without a status, as before any file has started, the answer is false, so Stop does not wait
  // for a group nobody began.
  return status_ && status_->state == kStateUploading;
}

void MultiUpload::uploadStarted(const SingleUpload& file, std::map<std::string, std::string> info) {
  uploads_.log_.Infof("upload {} started", file.String());
  {
    std::unique_lock lock(mu_);
    // Only the first file to start opens the status; later ones keep its start time and info, and
    // a group that has already ended is not reopened.
    if (!status_ || status_->state == kStatePending) {
      UploadStatus s;
      s.correlation_id = id_;
      s.state = kStateUploading;
      s.start_time = std::chrono::system_clock::now();
      s.info = std::move(info);
      status_ = s;
      if (listener_ != nullptr) listener_->uploadStatusUpdated(*status_);
    }
  }
  uploads_.Changed();
}

void MultiUpload::uploadFinished(SingleUpload& file) {
  uploads_.log_.Infof("upload {} finished'", file.String());
  // The file leaves first, so an empty children_ below means that no other file is left. When two
  // files finish together, both may find it empty; the second then returns at the finished()
  // check.
  removeChild(file);
  bool done = false;
  {
    std::unique_lock lock(mu_);
    if (!status_ || status_->finished()) return;
    if (!children_.empty()) {
      if (total_size_bytes_ > 0) {
        // With 400 bytes in all, finishing a 300-byte file gives 75; a fraction of a percent is
        // cut off.
        total_bytes_transferred_ += file.size_;
        status_->progress = static_cast<int>(static_cast<double>(total_bytes_transferred_) /
                                             static_cast<double>(total_size_bytes_) * 100);
      } else {
        // Without a usable byte total, as when a size could not be read or all files are empty,
        // files are counted instead: with 2 of 3 still among the children, 1/3 gives 33.
        status_->progress = static_cast<int>(static_cast<float>(total_count_ - children_.size()) /
                                             static_cast<float>(total_count_) * 100);
      }
    } else {
      status_->progress = 100;
      status_->state = kStateSuccess;
      status_->end_time = std::chrono::system_clock::now();
      done = true;
    }
    if (listener_ != nullptr) listener_->uploadStatusUpdated(*status_);
  }
  // Remove takes the registry's lock and then the group's, so mu_ has to be free again here.
  if (done) uploads_.Remove(id_);
  uploads_.Changed();
}

void MultiUpload::uploadFailed(SingleUpload& file, const Error& error) {
  uploads_.log_.Errorf("upload {} failed: {}", file.String(), error.message());
  removeChild(file);
  {
    std::unique_lock lock(mu_);
    // After the first failure the flagged siblings can come through here too; they find the status
    // finished and leave the first error message in place.
    if (!status_ || status_->finished()) return;
    status_->state = kStateFailed;
    status_->end_time = std::chrono::system_clock::now();
    status_->message = error.message();
    if (listener_ != nullptr) listener_->uploadStatusUpdated(*status_);
  }
  cancelUploads();
  uploads_.Remove(id_);
  uploads_.Changed();
}

void MultiUpload::uploadCancelled(SingleUpload& file, const std::string& code, const std::string& message) {
  uploads_.log_.Infof("upload {} cancelled", file.String());
  removeChild(file);
  cancel(code, message);
}

void MultiUpload::cancel(const std::string& code, const std::string& message) {
  uploads_.log_.Infof("multi-upload {} cancelled - code: {}, message: {}", Excerpt(id_), Excerpt(code),
                      Excerpt(message));
  {
    std::unique_lock lock(mu_);
    if (status_ && status_->finished()) return;
    if (!status_) status_ = UploadStatus{};
    status_->state = kStateCanceled;
    status_->status_code = code;
    status_->message = message;
    status_->end_time = std::chrono::system_clock::now();
    if (listener_ != nullptr) listener_->uploadStatusUpdated(*status_);
  }
  cancelUploads();
  uploads_.Remove(id_);
  uploads_.Changed();
}

void MultiUpload::cancelUploads() {
  std::vector<std::shared_ptr<SingleUpload>> files;
  {
    std::unique_lock lock(mu_);
    for (const auto& [id, f] : children_) files.push_back(f);
  }
  for (const auto& f : files) {
    f->internalCancel();
    uploads_.log_.Infof("upload {} cancelled", f->String());
  }
}

void MultiUpload::addChild(std::shared_ptr<SingleUpload> file) {
  std::unique_lock lock(mu_);
  children_[file->id()] = std::move(file);
}

void MultiUpload::removeChild(const SingleUpload& file) {
  // The registry's entry goes first: Uploads::Remove of this upload takes out the entries of the files
  // still among its children, so a file that has left them must already be out of the registry, or a
  // cancel of the whole upload could return with the file's entry still there.
  std::shared_ptr<Upload> entry;  // both released after the locks
  {
    std::unique_lock lock(uploads_.mu_);
    // The id may have been registered anew by AddMulti meanwhile. Comparing the address makes sure
    // a file removes its own entry and not its successor's.
    if (auto it = uploads_.entries_.find(file.id());
        it != uploads_.entries_.end() && it->second.get() == &file) {
      entry = std::move(it->second);
      uploads_.entries_.erase(it);
    }
  }
  // Declared outside the block so that dropping the last reference, which may delete a file on
  // disk, happens without mu_.
  std::shared_ptr<SingleUpload> keep;
  {
    std::unique_lock lock(mu_);
    if (auto it = children_.find(file.id()); it != children_.end()) {
      keep = std::move(it->second);
      children_.erase(it);
    }
  }
}

std::vector<std::string> MultiUpload::getChildrenIDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, f] : children_) ids.push_back(id);
  return ids;
}

// --- Uploads

Uploads::Uploads(agent::TaskGroup& tasks, log::Logger& log, UploaderFactory factory)
    : tasks_(tasks), log_(log), factory_(std::move(factory)) {}

Uploads::~Uploads() {
  std::map<std::string, std::shared_ptr<Upload>> all;  // released after the lock
  std::unique_lock lock(mu_);
  all.swap(entries_);
}

std::vector<std::string> Uploads::AddMulti(const std::string& id, const std::vector<std::string>& paths,
                                           UploadFlags flags, UploadStatusListener* listener) {
  auto multi = std::make_shared<MultiUpload>(id, std::move(flags), listener, *this, paths.size());
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<Upload>> replaced;  // released after the lock
  for (size_t i = 0; i < paths.size(); ++i) {
    auto file = std::make_shared<SingleUpload>(fmt::format("{}#{}", id, i + 1), paths[i], multi, *this);
    file->temporary_ = multi->flags().temporary;
    ids.push_back(file->id());
    std::unique_lock lock(multi->mu_);
    // One unreadable size sets the total to -1 for the whole group, and the remaining files are no
    // longer measured.
    if (multi->total_size_bytes_ != -1) {
      struct stat st{};
      if (::stat(paths[i].c_str(), &st) != 0) {
        log_.Warnf("cannot get size of file {}", paths[i]);
        multi->total_size_bytes_ = -1;
      } else {
        multi->total_size_bytes_ += st.st_size;
        file->size_ = st.st_size;
      }
    }
    multi->children_[file->id()] = file;
    // Released before the registry's lock is taken: Remove nests the two the other way round, and
    // holding both here could deadlock with it.
    lock.unlock();
    std::unique_lock reg(mu_);
    auto& slot = entries_[file->id()];
    if (slot) replaced.push_back(std::move(slot));
    slot = file;
  }
  // The group is entered last, so whoever finds it by id finds its children already added.
  std::unique_lock reg(mu_);
  auto& slot = entries_[id];
  if (slot) replaced.push_back(std::move(slot));
  slot = multi;
  return ids;
}

std::shared_ptr<Upload> Uploads::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  const auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

void Uploads::Remove(const std::string& id) {
  std::vector<std::shared_ptr<Upload>> gone;  // released after the lock
  std::unique_lock lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (auto multi = std::dynamic_pointer_cast<MultiUpload>(it->second)) {
    for (const std::string& child : multi->getChildrenIDs()) {
      if (auto c = entries_.find(child); c != entries_.end()) {
        gone.push_back(std::move(c->second));
        entries_.erase(c);
      }
    }
  }
  gone.push_back(std::move(it->second));
  entries_.erase(it);
}

bool Uploads::hasPendingUploads() const {
  std::shared_lock lock(mu_);
  for (const auto& [id, u] : entries_)
    if (auto m = std::dynamic_pointer_cast<MultiUpload>(u); m && m->uploading()) return true;
  return false;
}

void Uploads::Changed() {
  {
    std::lock_guard lock(changed_mu_);
    ++changes_;
  }
  changed_cv_.notify_all();
}

void Uploads::TransferBegins() {
  std::lock_guard lock(changed_mu_);
  ++running_;
}

void Uploads::TransferEnded() {
  {
    std::lock_guard lock(changed_mu_);
    --running_;
    ++changes_;
  }
  changed_cv_.notify_all();
}

void Uploads::Stop(std::chrono::nanoseconds timeout) {
  log_.Infof("waiting for pending uploads...");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A zero timeout skips the loop with pending still true and goes straight to cancelling.
  bool pending = true;
  while (pending && std::chrono::steady_clock::now() < deadline) {
    std::unique_lock lock(changed_mu_);
    // Read before the check: an upload that ends between hasPendingUploads and the wait has raised
    // changes_ past seen, so the wait returns at once instead of sleeping to the deadline.
    const uint64_t seen = changes_;
    lock.unlock();
    pending = hasPendingUploads();
    if (!pending) break;
    // Woken as soon as an upload ends instead of polling.
    lock.lock();
    changed_cv_.wait_until(lock, deadline, [&] { return changes_ != seen; });
  }
  log_.Infof("cancelling pending uploads...");
  if (!pending) return;
  CancelAll();
  // A cancelled transfer notices at its next progress call (at least once a second) and ends as FAILED;
  // waiting for that keeps its last lines before the caller's and lets no transfer outlive the stop.
  std::unique_lock lock(changed_mu_);
  changed_cv_.wait_for(lock, kCancelGrace, [&] { return running_ == 0; });
}

void Uploads::CancelAll() {
  // Groups alone are enough, since cancelUploads reaches their files. The shared pointers keep a
  // group alive should its last transfer remove it from the registry before its turn.
  std::vector<std::shared_ptr<MultiUpload>> multis;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, u] : entries_)
      if (auto m = std::dynamic_pointer_cast<MultiUpload>(u)) multis.push_back(m);
  }
  for (const auto& m : multis) m->cancelUploads();
}

}  // namespace zavo::upload
