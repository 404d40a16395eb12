// Runs the real zavo-connector binary for the end-to-end tests: on its real fixed paths, inside a
// private view of /etc (connector/tools/with-private-etc), with stand-ins for dmidecode and lsblk
// first on its PATH, against brokers on loopback.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector/config/identity.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/process.h"
#include "testing/temp_tree.h"

namespace zavo::connector::e2e {

using namespace std::chrono_literals;

inline std::string SourcePath(const std::string& relative) { return std::string(ZAVO_SOURCE_DIR) + "/" + relative; }
inline std::string ExamplesDir() { return SourcePath("connector/resources/examples"); }
inline std::string MapperConfig() { return ExamplesDir() + "/zavo-message-mapper.json"; }

// The device the connector believes it runs on.
struct Device {
  std::string service_key = "svc-key-1";
  std::string cpu_ids = "Handle 0x0004\n\tID: 57 06 05 00 FF FB EB BF\n";
  std::string disk_serials = "DISK-A\nDISK-B\n";
};

class ConnectorRun {
 public:
  // root: holds etc/ (the overlay on /etc), bin/ (stand-ins) and the settings file.
  explicit ConnectorRun(const Device& device = {}) {
    SetDevice(device);
    EXPECT_TRUE(root_.MakeDir("etc/zavo-connector").has_value());
  }
  void SetDevice(const Device& device) {
    EXPECT_TRUE(root_.WriteFile("etc/.moinfo", "[servicekey]\nkey = " + device.service_key + "\n").has_value());
    EXPECT_TRUE(root_.WriteFile("bin/dmidecode", "#!/bin/sh\nprintf '%s' '" + device.cpu_ids + "'\n", 0755)
                    .has_value());
    EXPECT_TRUE(root_.WriteFile("bin/lsblk", "#!/bin/sh\nprintf '%s' '" + device.disk_serials + "'\n", 0755)
                    .has_value());
  }
  void WriteSettings(const std::string& json) { EXPECT_TRUE(root_.WriteFile("settings.json", json).has_value()); }

  // Starts zavo-connector with the settings file (when written) and the arguments.
  [[nodiscard]] bool Start(std::vector<std::string> args) {
    std::vector<std::string> all = {root_.root(), std::string(ZAVO_BIN_DIR) + "/zavo-connector"};
    if (!root_.Read("settings.json").empty()) {
      all.push_back("-configFile");
      all.push_back(root_.Path("settings.json"));
    }
    all.insert(all.end(), args.begin(), args.end());
    testing::ProcessUnderTest::Spec spec;
    spec.program = SourcePath("connector/tools/with-private-etc");
    spec.args = all;
    const char* path = std::getenv("PATH");
    spec.extra_env = {"PATH=" + root_.Path("bin") + ":" + (path ? path : "/usr/bin:/bin"),
                      "ZAVO_CIPHER_PASSPHRASE_FILE=" + root_.Path("no-passphrase-file")};
    spec.dir = ExamplesDir();
    auto p = testing::ProcessUnderTest::Start(spec);
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return false;
    }
    process_ = std::move(*p);
    return true;
  }

  testing::ProcessUnderTest& process() { return *process_; }
  [[nodiscard]] std::string DevSnFile() const { return root_.Read("etc/zavo-connector/DevSn"); }
  [[nodiscard]] unsigned DevSnMode() const {
    struct stat st {};
    if (stat(root_.Path("etc/zavo-connector/DevSn").c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  [[nodiscard]] std::string Serial() const {
    auto record = DecodeCustomMetadata(DevSnFile());
    return record ? record->DevSn.value_or("") : "";
  }
  // Waits for the end and returns the exit code (-1 on a time-out or a signal).
  int ExitCode(std::chrono::milliseconds timeout = 30s) {
    auto status = process_->Wait(timeout);
    if (!status) return -1;
    return status->exit_code;
  }
  testing::TempTree& root() { return root_; }

 private:
  testing::TempTree root_;
  std::unique_ptr<testing::ProcessUnderTest> process_;
};

}  // namespace zavo::connector::e2e
