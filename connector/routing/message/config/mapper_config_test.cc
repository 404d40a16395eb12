/*
 * Checks how a mapper configuration is decoded, looked up and refused, with real files in a
 * temporary directory and with texts given directly. A complete document goes through
 * LoadMessageMapperConfig and its command and telemetry lookups; small ones without tables go
 * through ParseMessageMapperConfig and show which error each accessor gives. Broken documents pin
 * the error text down to the dotted path of the offending field, and a FIFO and a missing file
 * cover failures before decoding. The lookups return pointers into the configuration, so the tests
 * keep the loaded result in a local variable while they use them.
 */
#include "connector/routing/message/config/mapper_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/matchers.h"

namespace zavo::connector::message {
namespace {

// Owns a fresh directory for one test: created on construction, removed with all its content on
// destruction, so files with the same name in different tests do not meet.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place with a unique suffix, hence the mutable
    // string and data() rather than a constant.
    std::string templ = (std::filesystem::temp_directory_path() / "mapper-XXXXXX").string();
    path_ = mkdtemp(templ.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string p = path_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned. An existing file is truncated, and binary mode writes the
    // bytes unchanged, NUL included.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Mixes the forms the decoder has to accept: keys in other letter case (MessageMappings, ACTION),
// an unknown key, and null for an event and for a whole message type. EMPTY is a type that exists
// without events, so it fails a lookup at a later step than NULLTYPE.
constexpr const char* kValid = R"({
  "MessageMappings": {
    "Command": {
      "DOWNLOAD": {
        "MODULE_OS": {
          "DittoMapping": {"thing": "", "ACTION": "install", "path": "/features/SoftwareUpdatable", "value": "x"},
          "protoFile": "a.proto", "retainCorrelationId": true, "valueMapping": {"a": 1},
          "fieldMappings": {"$x": {"1": "on"}}, "unknownKey": [1, 2]
        },
        "NULLED": null
      },
      "EMPTY": {},
      "NULLTYPE": null
    },
    "telemetry": {
      "UPLOAD": {
        "TERMINAL_DIAGNOSTICS": {
          "dittoMapping": {"topic": "live/messages/diagnosis", "path": "/features/transaction"},
          "protoFile": "protos/diag.proto", "protoMessage": "Diag",
          "valueMapping": {"req_id": "$req_id"},
          "fieldMappings": {"$result.code": {"0": "ok", "default": "failed"}},
          "serialization": "json"
        }
      }
    }
  }
})";

TEST(MessageMapperConfig, LoadsAValidFileAndLooksMappingsUp) {
  TempDir dir;
  auto config = LoadMessageMapperConfig(dir.Write("m.json", kValid));
  ASSERT_THAT(config, IsOk());
  // The first star opens the Result, the second the shared_ptr; config stays in scope, which keeps
  // the mapping pointers below valid.
  const auto& c = **config;

  auto cmd = c.GetCommandMessageMapping("DOWNLOAD", "MODULE_OS");
  ASSERT_THAT(cmd, IsOk());
  ASSERT_TRUE((*cmd)->dittoMapping.has_value());
  EXPECT_EQ((*cmd)->dittoMapping->action, "install");
  EXPECT_EQ((*cmd)->dittoMapping->path, "/features/SoftwareUpdatable");
  EXPECT_EQ((*cmd)->dittoMapping->value, "x");
  EXPECT_TRUE((*cmd)->retainCorrelationId);
  EXPECT_EQ((*cmd)->protoFile, "a.proto");

  auto tel = c.GetTelemetryMessageMapping("UPLOAD", "TERMINAL_DIAGNOSTICS");
  ASSERT_THAT(tel, IsOk());
  EXPECT_EQ((*tel)->dittoMapping->topic, "live/messages/diagnosis");
  EXPECT_EQ((*tel)->protoMessage, "Diag");
  ASSERT_TRUE((*tel)->valueMapping.has_value());
  EXPECT_EQ((*tel)->valueMapping->dump(), R"({"req_id":"$req_id"})");
  EXPECT_EQ((*tel)->fieldMappings.at("$result.code").at("default"), "failed");
  EXPECT_EQ((*tel)->serialization, "json");

  struct Case {
    std::string type, event, error;
  };
  // The error tells how far the lookup came: NULLTYPE stops at the type, as if the key were
  // absent, while EMPTY and NULLED find the type and stop at the event. The last row shows that
  // type names are compared exactly, although field names such as ACTION are not: 'download' does
  // not find DOWNLOAD.
  const Case commandCases[] = {
      {"UPLOAD", "MODULE_OS", "no supported command message mapping configuration for message type 'UPLOAD'"},
      {"NULLTYPE", "X", "no supported command message mapping configuration for message type 'NULLTYPE'"},
      {"EMPTY", "X",
       "no supported command message mapping configuration for message type 'EMPTY' and message subtype 'X'"},
      {"DOWNLOAD", "NULLED",
       "no supported command message mapping configuration for message type 'DOWNLOAD' and message subtype "
       "'NULLED'"},
      {"DOWNLOAD", "",
       "no supported command message mapping configuration for message type 'DOWNLOAD' and message subtype "
       "''"},
      {"download", "MODULE_OS",
       "no supported command message mapping configuration for message type 'download'"},
  };
  for (const auto& k : commandCases)
    EXPECT_THAT(c.GetCommandMessageMapping(k.type, k.event), HasError(k.error));
  // The telemetry table has its own wording when the type is missing. DOWNLOAD exists among the
  // commands, so this also shows that the two tables are not mixed.
  EXPECT_THAT(c.GetTelemetryMessageMapping("DOWNLOAD", "X"),
              HasError("no telemetry message mapping configurations for message type 'DOWNLOAD'"));
  EXPECT_THAT(
      c.GetTelemetryMessageMapping("UPLOAD", "X"),
      HasError("no supported telemetry message mapping configuration for message type 'UPLOAD' and message "
               "subtype 'X'"));
}

TEST(MessageMapperConfig, MissingTables) {
  struct Case {
    std::string text;
    std::string commands, telemetries, oneCommand, oneTelemetry;
  };
  // An empty object, a bare null and a null messageMappings all decode and mean the same: no
  // mappings at all. An empty messageMappings object differs, since the outer level is there and
  // just the tables are absent, so the accessors name the missing table. The single telemetry
  // lookup gives the telemetry wording in all four rows.
  const Case cases[] = {
      {"{}", "no message mapping configurations", "no message mapping configurations",
       "no message mapping configurations", "no telemetry message mapping configurations"},
      {"null", "no message mapping configurations", "no message mapping configurations",
       "no message mapping configurations", "no telemetry message mapping configurations"},
      {R"({"messageMappings": null})", "no message mapping configurations",
       "no message mapping configurations", "no message mapping configurations",
       "no telemetry message mapping configurations"},
      {R"({"messageMappings": {}})", "no command message mapping configurations",
       "no telemetry message mapping configurations", "no command message mapping configurations",
       "no telemetry message mapping configurations"},
  };
  for (const auto& k : cases) {
    auto c = ParseMessageMapperConfig(k.text);
    ASSERT_THAT(c, IsOk()) << k.text;
    EXPECT_THAT(c->GetCommandMessageMappings(), HasError(k.commands)) << k.text;
    EXPECT_THAT(c->GetTelemetryMessageMappings(), HasError(k.telemetries)) << k.text;
    EXPECT_THAT(c->GetCommandMessageMapping("DOWNLOAD", "X"), HasError(k.oneCommand)) << k.text;
    EXPECT_THAT(c->GetTelemetryMessageMapping("DOWNLOAD", "X"), HasError(k.oneTelemetry)) << k.text;
  }
  // An empty table counts as present: GetTelemetryMessageMappings succeeds with it, and the absent
  // command table still gives its own error.
  auto onlyTelemetry = ParseMessageMapperConfig(R"({"messageMappings": {"telemetry": {}}})");
  ASSERT_THAT(onlyTelemetry, IsOk());
  EXPECT_THAT(onlyTelemetry->GetTelemetryMessageMappings(), IsOk());
  EXPECT_THAT(onlyTelemetry->GetCommandMessageMappings(),
              HasError("no command message mapping configurations"));
}

TEST(MessageMapperConfig, BrokenFilesAndWrongKinds) {
  TempDir dir;
  const std::string prefixFor = "cannot parse message mapper config file '";
  // Each row pairs a document with a part of the expected cause. The NUL row passes its length, 2
  // + 1 + 22 = 25 bytes, because a string built from the bare literal would end at the NUL and be
  // a valid empty object.
  const std::pair<std::string, std::string> cases[] = {
      {"", "parse error"},
      {"{", "parse error"},
      // A second document after a NUL is not skipped.
      {std::string("{}\0{\"messageMappings\": 5}", 25), "line 1, column 3: syntax error while parsing value"},
      {"[]", "cannot unmarshal array"},
      {R"({"messageMappings": 5})", "cannot unmarshal number into field messageMappings of type object"},
      {R"({"messageMappings": {"command": []}})",
       "cannot unmarshal array into field messageMappings.command"},
      {R"({"messageMappings": {"command": {"DOWNLOAD": "x"}}})", "field messageMappings.command.DOWNLOAD "},
      {R"({"messageMappings": {"command": {"DOWNLOAD": {"A": 1}}}})",
       "field messageMappings.command.DOWNLOAD.A "},
      {R"({"messageMappings": {"command": {"D": {"A": {"dittoMapping": {"action": 7}}}}}})",
       "cannot unmarshal number into field messageMappings.command.D.A.dittoMapping.action of type string"},
      {R"({"messageMappings": {"command": {"D": {"A": {"retainCorrelationId": "yes"}}}}})",
       "cannot unmarshal string into field messageMappings.command.D.A.retainCorrelationId of type bool"},
      {R"({"messageMappings": {"command": {"D": {"A": {"fieldMappings": {"$x": 1}}}}}})",
       "field messageMappings.command.D.A.fieldMappings.$x of type object"},
      {R"({"messageMappings": {"telemetry": {"D": {"A": {"valueMapping": [1]}}}}})",
       "cannot unmarshal array into field messageMappings.telemetry.D.A.valueMapping of type object"},
      {R"({"messageMappings": {"telemetry": {"D": {"A": {"fieldMappings": {"$x": "y"}}}}}})",
       "field messageMappings.telemetry.D.A.fieldMappings.$x of type object"},
      {R"({"messageMappings": {"telemetry": {"D": {"A": {"dittoMapping": {"topic": true}}}}}})",
       "cannot unmarshal bool into field messageMappings.telemetry.D.A.dittoMapping.topic of type string"},
  };
  for (const auto& [text, cause] : cases) {
    const std::string path = dir.Write("bad.json", text);
    auto c = LoadMessageMapperConfig(path);
    EXPECT_THAT(c, HasErrorContaining(prefixFor + path + "': ")) << text;
    EXPECT_THAT(c, HasErrorContaining(cause)) << text;
  }
  // The mapper file comes with the device; a FIFO or device in its place fails to load instead of
  // blocking the start.
  const std::string fifo = dir.path() + "/fifo.json";
  // No process opens the writing end, so a plain blocking open for reading would wait here and
  // hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THAT(LoadMessageMapperConfig(fifo), HasError("cannot load message mapper config file '" + fifo +
                                                      "': open " + fifo + ": not a regular file"));
  const std::string missing = dir.path() + "/missing.json";
  EXPECT_THAT(LoadMessageMapperConfig(missing),
              HasError("cannot load message mapper config file '" + missing + "': open " + missing +
                       ": No such file or directory"));
}

// Both documents give event E of type D the same action and path; the second adds a proto file, a
// value mapping and retainCorrelationId, none of which may alter the dittoMapping.
TEST(MessageMapperConfig, CommandExtrasChangeNothing) {
  auto plain = ParseMessageMapperConfig(
      R"({"messageMappings":{"command":{"D":{"E":{"dittoMapping":{"action":"a","path":"/p"}}}}}})");
  auto extras = ParseMessageMapperConfig(
      R"({"messageMappings":{"command":{"D":{"E":{"dittoMapping":{"action":"a","path":"/p"},
          "protoFile":"x.proto","valueMapping":{"k":"$v"},"retainCorrelationId":true}}}}})");
  ASSERT_THAT(plain, IsOk());
  ASSERT_THAT(extras, IsOk());
  auto a = plain->GetCommandMessageMapping("D", "E");
  auto b = extras->GetCommandMessageMapping("D", "E");
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ((*a)->dittoMapping->action, (*b)->dittoMapping->action);
  EXPECT_EQ((*a)->dittoMapping->path, (*b)->dittoMapping->path);
}

}  // namespace
}  // namespace zavo::connector::message
