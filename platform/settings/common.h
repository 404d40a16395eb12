// The rows every program of the suite declares alike: its local broker connection and its log.
//
// Each program keeps these settings in a record of its own and names some of them its own way (the
// connector's local broker keys, zavo-software's "cert" and "key", the agents' "LogFile"), so the rows
// are declared here once over pointers into the record, with the program's keys and help texts. The
// defaults are the record's values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/flags/flags.h"
#include "platform/log/logger.h"
#include "platform/settings/settings.h"

namespace zavo::settings {

// A row's key (its flag is named after it) and its flag's help text.
struct RowText {
  std::string_view key;
  std::string_view help;
};

// The local broker: its address, the credentials and the TLS files.
struct BrokerFields {
  std::string* address = nullptr;
  std::string* username = nullptr;
  std::string* password = nullptr;  // a secret
  std::string* ca_cert = nullptr;
  std::string* cert = nullptr;
  std::string* key = nullptr;
};

struct BrokerRows {
  RowText address{"broker", "Local MQTT broker address"};
  RowText username{"username", "Username for authorized local client"};
  RowText password{"password", "Password for authorized local client"};
  RowText ca_cert{"caCert", "A PEM encoded CA certificates `file` for MQTT broker connection"};
  RowText cert{"clientCert", "A PEM encoded certificate `file` to authenticate to the MQTT server/broker"};
  RowText key{"clientKey",
              "A PEM encoded unencrypted private key `file` to authenticate to the MQTT server/broker"};
  flags::TextParser address_check = {};  // set: the address flag takes a text checked by it
  bool text_flags = false;               // every flag takes a text (TextFlag)
};

// The log: where it is written and how it is rotated. The level is a text the program reads itself, or
// a log::Level.
struct LogFields {
  std::string* file = nullptr;
  std::string* level_text = nullptr;
  log::Level* level = nullptr;
  int64_t* size = nullptr;
  int64_t* count = nullptr;
  int64_t* max_age = nullptr;
};

struct LogRows {
  RowText file{"logFile", "Log file location in storage directory"};
  RowText level{"logLevel", "Log levels are ERROR, WARN, INFO, DEBUG, TRACE"};
  RowText size{"logFileSize", "Log file size in MB before it gets rotated"};
  RowText count{"logFileCount", "Log file max rotations count"};
  RowText max_age{"logFileMaxAge", "Log file rotations max age in days"};
  bool text_flags = false;  // every flag takes a text (TextFlag)
};

// The six broker rows in the order address, username, password, CA, certificate, key.
void DeclareBroker(Binding& binding, const BrokerFields& fields, const BrokerRows& rows = {});
// The five log rows in the order file, level, size, count, age.
void DeclareLog(Binding& binding, const LogFields& fields, const LogRows& rows = {});

}  // namespace zavo::settings
