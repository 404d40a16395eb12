// zavo-upload: lists directories and uploads files and archives of them to an HTTP endpoint on request
// of the twin's AutoUploadable feature, or on a period.
#include <malloc.h>

#include <csignal>
#include <iostream>

#include <fmt/format.h>

#include "agent/client/edge_link.h"
#include "agent/client/pem.h"
#include "agent/logger/link_log.h"
#include "agent/program.h"
#include "platform/base/fs.h"
#include "platform/log/line_logger.h"
#include "platform/process/signals.h"
#include "upload/client/file_upload.h"
#include "upload/client/glob.h"
#include "upload/flagparse/config.h"

namespace zavo::upload {
namespace {

// Hands each edge configuration of the link to the feature.
class EdgeClient final : public agent::link::EdgeClient {
 public:
  explicit EdgeClient(FileUpload& upload) : upload_(upload) {}
  Status Connect(std::shared_ptr<mqtt::Connection> connection, edge::Snapshot config) override {
    upload_.Connect(std::move(connection), std::move(config));
    return kOk;
  }
  void Disconnect(bool) override { upload_.Disconnect(); }

 private:
  FileUpload& upload_;
};

// TLS settings of the broker connection: only with a client certificate and key (both or none, checked
// at start); the CA file is optional, the system's roots serve without it. The files are read and
// checked here, whatever the broker's scheme, so that a missing or broken one ends the start.
Result<std::optional<mqtt::TlsOptions>> TlsSettings(const agent::BrokerConfig& b) {
  if (b.ClientCert.empty() && b.ClientKey.empty()) return std::optional<mqtt::TlsOptions>();
  if (Status s = agent::link::CheckKeyPair(b.ClientCert, b.ClientKey); !s) {
    return Fail(fmt::format("error reading x509 key pair files(\"{}, {}\") - {}", b.ClientCert, b.ClientKey,
                            s.error().message()));
  }
  if (!b.CaCert.empty()) {
    auto pem = ReadFile(b.CaCert);
    if (!pem) {
      return Fail(
          fmt::format("error reading CA certificate file \"{}\" - {}", b.CaCert, pem.error().message()));
    }
    if (agent::link::CountCertificates(*pem) == 0) {
      return Fail(fmt::format("cannot append CA certificate loaded from \"{}\" to pool", b.CaCert));
    }
  }
  mqtt::TlsOptions t;
  t.ca_file = b.CaCert;
  t.cert_file = b.ClientCert;
  t.key_file = b.ClientKey;
  return std::optional<mqtt::TlsOptions>(std::move(t));
}

int Run(int argc, char** argv) {
  // Large blocks (a request of many megabytes and its copies) come from mmap and go back to the system
  // when freed; without a fixed threshold glibc raises it after the first such block, and the next
  // burst stays resident in the heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  if (!process::BlockSignals({SIGINT, SIGTERM})) return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedSettings parsed = ParseFlags(args, agent::kVersion);
  UploadConfig& config = parsed.config;
  if (Status s = Validate(config); !s) {
    log::WriteStderrLine(s.error().message(), false);
    return 1;
  }
  auto out = agent::link::SetupLogger(config.log, agent::link::UploadLog("[UPLOAD]"));
  if (!out) {
    log::WriteStderrLine(fmt::format("Failed to initialize logger:  {}", out.error().message()), false);
    return 1;
  }
  std::shared_ptr<log::Logger> logger = out->logger;
  if (parsed.missing_file) {
    logger->Warnf("{}", parsed.missing_file->message());
    log::WriteStderrBesideLog(config.log.LogFile, parsed.missing_file->message());
  }
  logger->Infof("uploadable config: {}", config.uploadable.String());
  logger->Infof("log config: {}", LogConfigText(config.log));
  logger->Infof("files glob: '{}', mode: '{}'", config.Files, AccessModeText(config.Mode));
  if (logger->Enabled(log::Level::kDebug) && !config.Files.empty()) {
    const auto matches = Glob(config.Files);
    std::string listed;
    if (matches)
      for (const auto& m : *matches) listed += (listed.empty() ? "" : " ") + m;
    logger->Debugf("Files matching glob filter '{}': [{}]", config.Files, listed);
  }
  std::cout << "Press Ctrl+C to exit." << std::endl;

  FileUpload upload(config.Files, config.Mode, config.UploadUrl, config.uploadable, logger);
  auto client = std::make_shared<EdgeClient>(upload);
  agent::link::LinkOptions options;
  options.tls = TlsSettings;
  auto link = agent::link::EdgeLink::New(config.broker, agent::link::kUploadLink, client, logger, options);
  if (!link) {
    const std::string reason = fmt::format("cannot connect to the local broker: {}", link.error().message());
    logger->Errorf("{}", reason);
    log::WriteStderrBesideLog(config.log.LogFile, reason);
    return 1;
  }
  // A signal that came during the start is still pending and is taken here at once.
  (void)process::WaitForSignal({SIGINT, SIGTERM});
  (*link)->Close();
  out->out->Close();
  return 0;
}

}  // namespace
}  // namespace zavo::upload

int main(int argc, char** argv) { return zavo::upload::Run(argc, argv); }
