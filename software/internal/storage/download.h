// Fetching one artifact of a module into the agent's storage.
//
// DownloadArtifact reuses a target that already carries the expected digest; otherwise it downloads
// into "_temporary-<name>" beside the target, continues a partial temporary file where the source
// allows it (Range for HTTP(S), a seek for local files), retries failed attempts, refuses more bytes
// than the artifact announced, reports progress, checks the digest, lets the caller post-process the
// finished file and only then renames it into place. A download that must start again from byte 0
// empties the temporary file first; a cancelled one keeps it for a later call to continue.
//
// HTTP(S): GET without a time-out, HTTP/1.1, no proxy; TLS 1.2 or later against the roots of the
// server certificate file when one is set (the system's roots otherwise). The Token header goes only
// to the device-integration server's origin, also across redirects, each followed one at a time.
//
// Thread-safety: calls for different targets may run at once; the cancellation signal may be raised
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/log/logger.h"

namespace zavo::software::storage {

// One file of a module.
struct Artifact {
  std::string FileName;
  int64_t Size = 0;       // bytes; 0 when not announced (then no limit applies)
  std::string HashType;   // "SHA256", "SHA1" or "MD5" (letter case ignored)
  std::string HashValue;  // hexadecimal
  std::string Link;       // URL, or a path when Local
  bool Local = false;
  bool Copy = false;
};

inline const ErrorSentinel kErrCancel{"cancel operation"};
inline const ErrorSentinel kErrFileSizeExceeded{"file size exceeded"};

// The storage's cancellation signal: raised once, never lowered. Thread-safe.
class CancelSignal {
 public:
  void Raise();
  [[nodiscard]] bool Raised() const;
  // Waits for d or until the signal is raised; true when it was raised.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Requests a stop when the signal is raised, for waits that end with it (Env::SleepUnlessStopped).
  [[nodiscard]] std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

struct DownloadOptions {
  std::function<void(int64_t bytes)> progress;  // bytes that now count as fetched; may be empty
  std::function<Status(const std::string& path)> post_process;  // on the finished temporary file
  std::string server_cert;   // PEM file of the accepted roots for HTTPS; empty: the system's
  std::string token;         // the decrypted device-integration token; empty: none is sent
  std::string token_origin;  // the device-integration server's address: the only origin the token goes to
  int64_t retry_count = 0;
  std::chrono::nanoseconds retry_interval{std::chrono::seconds(5)};  // waited for on env, ended by done
  std::shared_ptr<const CancelSignal> done;                          // may be null
  std::shared_ptr<Env> env = DefaultEnv();                           // never null
};

[[nodiscard]] Status DownloadArtifact(const std::string& target, const Artifact& artifact,
                                      const DownloadOptions& options, log::Logger& logger);

// validate: the digest of the file against the expected hexadecimal text.
[[nodiscard]] Status Validate(const std::string& path, const std::string& hash_type,
                              const std::string& expected, log::Logger& logger);

}  // namespace zavo::software::storage
