// The "os" collector: the installed operating system's identity from its os-release file, its
// major.minor version as a number and its end-of-support date.
//
// The file is read afresh at every gather; the last record read is kept under a reader-writer lock, so
// overlapping gathers never see a half-written one.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"

namespace zavo::collector {

struct osRelease {
  std::string Name, ID, IDLike, PrettyName, Variant, VariantID, Version, VersionID, VersionCodename, BuildID,
      ImageID, ImageVersion, SupportEnd;
};

// KEY=value lines with an optional "export ", shell-like quoting ('...', "...", backslash escapes), blank
// lines and "#" comments. A malformed line fails with its number.
[[nodiscard]] Result<std::map<std::string, std::string>> ParseEnvText(std::string_view text);
// The record from os-release text; the reader's error is returned beside the record.
[[nodiscard]] std::pair<osRelease, std::optional<Error>> parseOSRelease(std::string_view text);
// The record from a property list (ProductName, ProductVersion, ProductBuildVersion).
[[nodiscard]] Result<osRelease> parseMacosProductVersion(std::string_view xml);

class osReleaseCollector final : public Collector {
 public:
  // `rootfs` is put directly in front of each candidate name.
  osReleaseCollector(std::shared_ptr<FileSystem> fs, std::string rootfs, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;
  // Reads one candidate into the collector.
  [[nodiscard]] Status UpdateStruct(const std::string& path);

 private:
  const std::shared_ptr<FileSystem> fs_;
  const std::string rootfs_;
  const LoggerPtr logger_;
  const std::vector<std::string> osReleaseFilenames_;
  const prom::DescPtr infoDesc_;
  const prom::DescPtr versionDesc_;
  const prom::DescPtr supportEndDesc_;

  // Parses one candidate's text into the state below; called with osMutex_ held.
  [[nodiscard]] Status ParseInto(const std::string& path, std::string_view text);

  std::shared_mutex osMutex_;
  // The candidate and text the state was last read from without error: the same text again needs no
  // parse. Guarded by osMutex_.
  bool parsedOk_ = false;
  std::string parsedPath_, parsedText_;
  osRelease os_;            // guarded by osMutex_
  double version_ = 0;      // guarded by osMutex_
  int64_t supportEnd_ = 0;  // seconds since the epoch; guarded by osMutex_
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewOSCollector(const CollectorEnv& env);

}  // namespace zavo::collector
