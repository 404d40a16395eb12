/*
 * Checks, against real .proto files in a temporary directory, how a JSON text and an event name
 * become the encoded bytes of an Any. A test writes its definitions below root_, then either
 * compiles one directly with LoadMessageDefinition or hands the paths to Make, whose in-memory
 * mapping Marshal looks up by type and event key. Expected values are spelled out as wire bytes
 * and most errors as complete texts, so a change in field choice, encoding or wording shows up
 * here. Event numbers come from the connector's own table, not from the enumerations declared in
 * the test files.
 */
#include "connector/routing/message/protobuf/marshaller.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/matchers.h"

namespace zavo::connector::message {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory tree and a marshaller built without a mapper file. The files must
// outlive the first Marshal for a key, since compilation happens then and not in Make.
class MarshallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string rather
    // than a literal; root_ then keeps a copy of the resulting path.
    std::string templ = (fs::temp_directory_path() / "marshaller-XXXXXX").string();
    root_ = mkdtemp(templ.data());
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes a file below the temporary root and returns its path.
  std::string Write(const std::string& name, const std::string& text) {
    // The name may hold subdirectories, such as "protos/upload.proto"; they are created first
    // because opening an ofstream does not create them.
    const fs::path p = fs::path(root_) / name;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned and compiled.
    std::ofstream(p) << text;
    return p.string();
  }
  // A marshaller whose telemetry table maps (type, event) to each file and message.
  struct Entry {
    std::string type, event, file, message;
  };
  jsonProtobufMarshaller Make(const std::vector<Entry>& entries) {
    MessageMapperConfig config;
    // Both levels start out disengaged and must be emplaced before the loop dereferences them.
    config.messageMappings.emplace().telemetry.emplace();
    for (const auto& e : entries) {
      auto& m = (*config.messageMappings->telemetry)[e.type][e.event];
      m.protoFile = e.file;
      // May be empty: the loader then takes the file's message if exactly one is declared at top
      // level, and fails otherwise.
      m.protoMessage = e.message;
    }
    // Built directly in the return statement: the marshaller holds a mutex and so can be neither
    // copied nor moved from a local variable.
    return jsonProtobufMarshaller(std::make_shared<const MessageMapperConfig>(std::move(config)));
  }

  std::string root_;
};

// Upload is the sole top-level message, so a mapping may leave its name out, and it has exactly
// two fields, the shape that Pack fills.
constexpr const char* kUploadProto = R"(syntax = "proto3";
package zavo.test;
enum Ev { RECONNECT = 0; TERMINAL_DIAGNOSTICS = 303; }
message Upload { Ev event_type = 1; string json_str = 2; }
)";

TEST_F(MarshallerTest, FillsEventAndTextOfATwoFieldMessage) {
  const auto file = Write("protos/upload.proto", kUploadProto);
  auto m = Make({{"UPLOAD", "TERMINAL_DIAGNOSTICS", file, ""}, {"UPLOAD", "RECONNECT", file, "Upload"}});
  auto any = m.Marshal("UPLOAD", "TERMINAL_DIAGNOSTICS", R"({"a":1})");
  ASSERT_THAT(any, IsOk());
  EXPECT_EQ(any->type_url(), "type.googleapis.com/zavo.test.Upload");
  // Event 303 is 0x12f: the low seven bits 0x2f with the continuation bit give 0xaf, the rest
  // gives 0x02. Tag 0x08 is field 1 as a varint, tag 0x12 is field 2 with a length, here 7 for
  // {"a":1}. That makes 3 + 2 + 7 = 12 bytes.
  EXPECT_EQ(any->value(), std::string("\x08\xaf\x02\x12\x07{\"a\":1}", 12));
  // proto3: event 0 is the default and is not written.
  auto zero = m.Marshal("UPLOAD", "RECONNECT", "null");
  ASSERT_THAT(zero, IsOk());
  EXPECT_EQ(zero->value(), std::string("\x12\x04null", 6));
}

TEST_F(MarshallerTest, FieldKinds) {
  struct Case {
    std::string fields;       // the two (or more) field declarations
    std::string expectValue;  // encoded value, or empty when an error is expected
    // Empty when Marshal must succeed; expectValue is then compared even if it is empty itself, as
    // for messages without exactly two fields.
    std::string error;
  };
  // The event is CONTROL, number 2, and the text is "x". The sint kinds use zigzag encoding, so 2
  // is written as 4; the sfixed kinds write 4 or 8 little-endian bytes, whose zeros are why the
  // strings carry explicit lengths. With numbers 7 and 3 the event still goes to the field
  // declared first, but the output is ordered by number: 0x1a (field 3) precedes 0x38 (field 7).
  // In the oneof, setting the text clears the event set just before.
  const Case cases[] = {
      {"int32 e = 1; string s = 2;", std::string("\x08\x02\x12\x01x", 5), ""},
      {"sint32 e = 1; string s = 2;", std::string("\x08\x04\x12\x01x", 5), ""},
      {"sfixed32 e = 1; string s = 2;", std::string("\x0d\x02\x00\x00\x00\x12\x01x", 8), ""},
      {"int64 e = 1; string s = 2;", std::string("\x08\x02\x12\x01x", 5), ""},
      {"sint64 e = 1; string s = 2;", std::string("\x08\x04\x12\x01x", 5), ""},
      {"sfixed64 e = 1; string s = 2;", std::string("\x09\x02\x00\x00\x00\x00\x00\x00\x00\x12\x01x", 12), ""},
      // Declaration order counts, not field numbers.
      {"string s = 1; int32 e = 2;", "", "field 's' (string) cannot take the event number"},
      {"int32 e = 7; string s = 3;", std::string("\x1a\x01x\x38\x02", 5), ""},
      {"uint32 e = 1; string s = 2;", "", "field 'e' (uint32) cannot take the event number"},
      {"bool e = 1; string s = 2;", "", "field 'e' (bool) cannot take the event number"},
      {"double e = 1; string s = 2;", "", "field 'e' (double) cannot take the event number"},
      {"repeated int32 e = 1; string s = 2;", "", "field 'e' (repeated int32) cannot take the event number"},
      {"int32 e = 1; bytes s = 2;", "", "field 's' (bytes) cannot take the JSON text"},
      {"int32 e = 1; repeated string s = 2;", "", "field 's' (repeated string) cannot take the JSON text"},
      {"int32 e = 1; Inner s = 2;", "", "field 's' (message) cannot take the JSON text"},
      {"int32 e = 1; map<string, string> s = 2;", "",
       "field 's' (repeated message) cannot take the JSON text"},
      // Any other number of fields: nothing is set.
      {"int32 e = 1; string s = 2; string t = 3;", "", ""},
      {"int32 e = 1;", "", ""},
      {"", "", ""},
      // proto3 optional has presence.
      {"optional int32 e = 1; optional string s = 2;", std::string("\x08\x02\x12\x01x", 5), ""},
      {"oneof o { int32 e = 1; string s = 2; }", std::string("\x12\x01x", 3), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case a file of its own. Inner makes P one of two top-level messages,
    // so the mapping below has to name P.
    const auto file =
        Write("kinds/k" + std::to_string(n++) + ".proto",
              "syntax = \"proto3\";\nmessage Inner { int32 a = 1; }\nmessage P { " + c.fields + " }\n");
    auto m = Make({{"UPLOAD", "CONTROL", file, "P"}});
    auto any = m.Marshal("UPLOAD", "CONTROL", "x");
    if (!c.error.empty()) {
      EXPECT_THAT(
          any, HasError("cannot serialize D2C message payload to protobuf format for message type 'UPLOAD' "
                        "and message subtype 'CONTROL': " +
                        c.error))
          << c.fields;
      continue;
    }
    ASSERT_THAT(any, IsOk()) << c.fields;
    EXPECT_EQ(any->type_url(), "type.googleapis.com/P") << c.fields;
    EXPECT_EQ(any->value(), c.expectValue) << c.fields;
  }
}

TEST_F(MarshallerTest, Proto2WritesSetDefaultsAndChecksRequiredFields) {
  const auto file = Write("p2/a.proto", R"(syntax = "proto2";
package two;
enum E { RECONNECT = 0; CONTROL = 2; }
message A { optional E event = 1; optional string text = 2; }
message R { required int32 a = 1; optional string b = 2; optional string c = 3; }
)");
  // A has two fields and gets filled. R has three, so Pack sets nothing in it and its required
  // field a stays missing, which the last expectation relies on.
  auto m = Make({{"UPLOAD", "RECONNECT", file, "A"},
                 {"UPLOAD", "CONTROL", file, "A"},
                 {"UPLOAD", "UPGRADE", file, "R"}});
  auto zero = m.Marshal("UPLOAD", "RECONNECT", "");
  ASSERT_THAT(zero, IsOk());
  EXPECT_EQ(zero->value(), std::string("\x08\x00\x12\x00", 4));  // set means written in proto2
  // An event the closed enumeration does not know is still carried (as an unknown field), never an abort.
  auto unknown = Make({{"UPLOAD", "HEARTBEAT", file, "A"}}).Marshal("UPLOAD", "HEARTBEAT", "t");
  ASSERT_THAT(unknown, IsOk());
  EXPECT_NE(unknown->value().find('t'), std::string::npos);
  EXPECT_THAT(m.Marshal("UPLOAD", "UPGRADE", "t"), HasErrorContaining("missing required fields: a"));
}

TEST_F(MarshallerTest, ChoosingTheMessage) {
  // Nested sits inside Only and is not top-level: the file still counts as having one message, and
  // asking for Nested fails.
  const auto one = Write(
      "m/one.proto",
      "syntax = \"proto3\";\nmessage Only { message Nested { int32 x = 1; } int32 e = 1; string s = 2; }\n");
  // With two candidates there is no default, so an empty name matches neither and is reported as
  // ''.
  const auto two = Write("m/two.proto",
                         "syntax = \"proto3\";\nmessage First { int32 e = 1; string s = 2; }\nmessage Second "
                         "{ int32 e = 1; string s = 2; }\n");
  const auto imp =
      Write("m/imp.proto",
            "syntax = \"proto3\";\nimport \"two.proto\";\nmessage Mine { int32 e = 1; string s = 2; }\n");
  struct Case {
    std::string file, message, full, error;
  };
  const Case cases[] = {
      {one, "", "Only", ""},
      {one, "Only", "Only", ""},
      {one, "Nested", "", "no proto message 'Nested' in proto file '" + one + "'"},
      {one, "only", "", "no proto message 'only' in proto file '" + one + "'"},
      {two, "Second", "Second", ""},
      {two, "", "", "no proto message '' in proto file '" + two + "'"},
      {two, "Third", "", "no proto message 'Third' in proto file '" + two + "'"},
      {imp, "", "Mine", ""},  // messages of imported files do not count
      {imp, "First", "", "no proto message 'First' in proto file '" + imp + "'"},
  };
  for (const auto& c : cases) {
    auto def = LoadMessageDefinition(c.file, c.message);
    if (c.error.empty()) {
      ASSERT_THAT(def, IsOk()) << c.file << " " << c.message;
      EXPECT_EQ((*def)->message->full_name(), c.full);
    } else {
      EXPECT_THAT(def, HasError(c.error));
    }
  }
}

TEST_F(MarshallerTest, ImportsAndCompileErrors) {
  Write("imp/common.proto", "syntax = \"proto3\";\npackage c;\nmessage Shared { int32 a = 1; }\n");
  // A valid file that does exist, so the two escape cases below fail because of the directory
  // check and not because nothing could be opened.
  Write("outside.proto", "syntax = \"proto3\";\nmessage Out { int32 a = 1; }\n");
  const auto sibling =
      Write("imp/sibling.proto",
            "syntax = \"proto3\";\nimport \"common.proto\";\nimport \"google/protobuf/any.proto\";\n"
            "import \"google/protobuf/timestamp.proto\";\n"
            "message M { c.Shared s = 1; google.protobuf.Any a = 2; google.protobuf.Timestamp t = 3; }\n");
  EXPECT_THAT(LoadMessageDefinition(sibling, "M"), IsOk());

  const std::string dir = root_ + "/imp";
  // This import already starts with the file's directory, so it is opened as written instead of
  // having the directory put in front a second time.
  const auto prefixed = Write("imp/prefixed.proto", "syntax = \"proto3\";\nimport \"" + dir +
                                                        "/common.proto\";\nmessage M { c.Shared s = 1; }\n");
  EXPECT_THAT(LoadMessageDefinition(prefixed, "M"), IsOk());

  // The expected text has no "file:line:column" prefix: a failed open is reported without a line,
  // and the message already contains the import name. Follow-up errors of the importing file are
  // dropped, as just the first is kept.
  const auto missing =
      Write("imp/missing.proto", "syntax = \"proto3\";\nimport \"nothere.proto\";\nmessage M {}\n");
  EXPECT_THAT(LoadMessageDefinition(missing, "M"),
              HasError("open " + dir + "/nothere.proto: No such file or directory"));

  const auto escape =
      Write("imp/escape.proto", "syntax = \"proto3\";\nimport \"../outside.proto\";\nmessage M {}\n");
  EXPECT_THAT(LoadMessageDefinition(escape, "M"),
              HasErrorContaining("import \"../outside.proto\" reaches outside"));
  // Starts with the permitted directory and so passes the prefix test; only cleaning the path,
  // which resolves the "..", reveals that it leaves it.
  const auto escape2 = Write(
      "imp/escape2.proto", "syntax = \"proto3\";\nimport \"" + dir + "/../outside.proto\";\nmessage M {}\n");
  EXPECT_THAT(LoadMessageDefinition(escape2, "M"), HasErrorContaining("reaches outside the directory"));
  const auto absolute =
      Write("imp/abs.proto", "syntax = \"proto3\";\nimport \"/etc/passwd\";\nmessage M {}\n");
  // An absolute import name is still looked up below the directory.
  EXPECT_THAT(LoadMessageDefinition(absolute, "M"),
              HasError("open " + dir + "//etc/passwd: No such file or directory"));

  const auto broken = Write("imp/broken.proto", "syntax = \"proto3\";\nmessage M { int32 = 1; }\n");
  EXPECT_THAT(LoadMessageDefinition(broken, "M"), HasErrorContaining(broken + ":2:19: "));

  const auto gone = root_ + "/imp/gone.proto";
  EXPECT_THAT(LoadMessageDefinition(gone, "M"), HasError("open " + gone + ": No such file or directory"));

  // A file name without a directory: its imports are looked up below a directory of its own name.
  const auto cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back below, before TearDown
  // deletes the tree. The checks in between use EXPECT, which does not leave the test early and
  // skip that.
  fs::current_path(root_ + "/imp");
  EXPECT_THAT(LoadMessageDefinition("sibling.proto", "M"),
              HasError("open sibling.proto/common.proto: Not a directory"));
  // Loads even without a directory in its name, because it has no imports to look up.
  EXPECT_THAT(LoadMessageDefinition("common.proto", "Shared"), IsOk());
  fs::current_path(cwd);
}

TEST_F(MarshallerTest, CachesSuccessesOnlyAndChecksTheEventAfterLoading) {
  // Only the path is formed here; the file is left out at first so that the opening calls fail to
  // load it.
  const auto file = root_ + "/c/upload.proto";
  auto m = Make({{"UPLOAD", "CONTROL", file, ""}, {"UPLOAD", "NOT_AN_EVENT", file, ""}});
  const std::string ctx =
      "cannot serialize D2C message payload to protobuf format for message type 'UPLOAD' and message subtype "
      "'CONTROL': ";
  EXPECT_THAT(m.Marshal("UPLOAD", "CONTROL", "x"),
              HasError(ctx + "open " + file + ": No such file or directory"));
  // A broken file is compiled before the event key is looked at.
  EXPECT_THAT(m.Marshal("UPLOAD", "NOT_AN_EVENT", "x"), HasErrorContaining("No such file or directory"));
  Write("c/upload.proto", kUploadProto);  // failures are not cached: the next message retries
  ASSERT_THAT(m.Marshal("UPLOAD", "CONTROL", "x"), IsOk());
  EXPECT_THAT(m.Marshal("UPLOAD", "NOT_AN_EVENT", "x"), HasError("invalid event type: NOT_AN_EVENT"));
  fs::remove(file);  // cached: the file is not read again
  EXPECT_THAT(m.Marshal("UPLOAD", "CONTROL", "x"), IsOk());
  // The same error with the file gone shows that the definition was cached although the earlier
  // call failed on the event name; a reload would report the missing file instead.
  EXPECT_THAT(m.Marshal("UPLOAD", "NOT_AN_EVENT", "x"), HasError("invalid event type: NOT_AN_EVENT"));

  // DOWNLOAD has no entry in the table, so the lookup's own error comes back behind the
  // marshaller's context.
  EXPECT_THAT(
      m.Marshal("DOWNLOAD", "CONTROL", "x"),
      HasError("cannot serialize D2C message payload to protobuf format for message type 'DOWNLOAD' and "
               "message subtype 'CONTROL': no telemetry message mapping configurations for message type "
               "'DOWNLOAD'"));
}

// The cache lock is held during compilation, so threads arriving meanwhile wait and then find the
// finished definition. After that, each call fills a new message of its own.
TEST_F(MarshallerTest, ConcurrentCallsShareOneDefinition) {
  const auto file = Write("t/upload.proto", kUploadProto);
  auto m = Make({{"UPLOAD", "CONTROL", file, ""}});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j)
        if (m.Marshal("UPLOAD", "CONTROL", "{}")) ++ok;
    });
  // Joining first makes the final count complete, 8 threads times 20 calls = 160, and keeps m and
  // ok alive while the threads use them by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 160);
}

}  // namespace
}  // namespace zavo::connector::message
