// A log file that rotates by size and keeps a bounded set of gzip-compressed rotated files.
//
// The file is opened for appending at the first write (created with the options' mode, 0640 unless a
// program asks for another; a rotated and compressed file keeps its file's mode). Before a write that would
// make it pass max_size_mb, it is renamed to "<name>-YYYY-MM-DDThh-mm-ss.mmm<.ext>" (local time of the
// rotation, in the same directory) and a new file is started. A single write longer than the limit is
// refused. Compression of rotated files and removal of those beyond max_count or older than max_age_days
// run on a thread owned by the writer, never on the caller's path. The thread runs only while such work is
// pending (a program that is not rotating its log keeps no thread for it); Close (and the destructor)
// waits for the work and joins it.
//
// The directory may be one that other users can write: the log writes, rotates, compresses and removes
// only files it made itself (regular files of the process's user with no second name), and never opens
// a name through a link. Whatever else lies under the log's name is moved aside like a full log and a
// new file is started; a compressed copy is always a new file; entries of other users under the rotated
// files' names are neither compressed nor counted nor removed.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/unique_fd.h"
#include "platform/log/sink.h"

namespace zavo::log {

class RotatingFile final : public Sink {
 public:
  explicit RotatingFile(LogFileOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  bool Write(std::string_view line) override;
  // Waits for pending compression and clean-up, closes the file and stops the worker thread.
  void Close() override;

  // Appends data as one write. Fails when data alone is longer than the limit, or the file cannot be
  // opened or rotated.
  [[nodiscard]] Status Append(std::string_view data);
  // Rotates now (the next write starts a new file).
  [[nodiscard]] Status Rotate();
  // Blocks until the compression and clean-up requested so far are done; for tests and shutdown.
  void WaitIdle();

  // The rotated name for a rotation at time t.
  [[nodiscard]] std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  [[nodiscard]] Status OpenLocked(size_t write_len);
  [[nodiscard]] Status RotateLocked();
  [[nodiscard]] Status RotateLocked(int dir);  // dir: the log's directory, open
  [[nodiscard]] std::string BackupBase(
      std::chrono::system_clock::time_point t) const;  // BackupName's last element
  void CloseFileLocked();
  void RequestMillLocked();  // mu_ held; starts the worker when none runs
  void Worker();
  void Mill();  // compression and clean-up, on the worker thread

  const LogFileOptions options_;
  const int64_t max_bytes_;
  const std::string dir_;
  const std::string base_;    // the log's name in dir_
  const std::string prefix_;  // base name without extension, plus "-"
  const std::string ext_;     // extension with its dot, or empty

  std::mutex mu_;
  std::condition_variable cv_;  // wakes the waiters of WaitIdle
  UniqueFd fd_;                 // guarded by mu_
  int64_t size_ = 0;            // guarded by mu_
  uint64_t requested_ = 0;      // mill runs asked for; guarded by mu_
  uint64_t done_ = 0;           // mill runs finished; guarded by mu_
  bool working_ = false;        // a worker runs; guarded by mu_
  bool closed_ = false;         // guarded by mu_
  std::thread worker_;          // the running or the last worker; guarded by mu_ until Close
};

}  // namespace zavo::log
