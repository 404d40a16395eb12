#include "connector/routing/message/protobuf/library_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/routing/message/handlers/command/cloud_record.h"
#include "testing/matchers.h"

namespace zavo::connector::message {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A MessageInfo of type 1 whose msg_id (field 3) is the single byte 0xff: no valid UTF-8, so the library
// refuses the record and says why.
const std::string kInvalidUtf8Record("\x08\x01\x1a\x01\xff", 5);

TEST(ProtobufLog, LibraryMessagesGoToOurLogNotToStandardError) {
  // Without the bridge the library writes to standard error; this also shows the capture sees it.
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(DecodeCloudRecord(kInvalidUtf8Record), HasErrorContaining("cannot deserialize cloud message"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("invalid UTF-8"));

  auto logger = std::make_shared<log::MemoryLogger>();
  InstallProtobufLog(logger);
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(DecodeCloudRecord(kInvalidUtf8Record), HasErrorContaining("cannot deserialize cloud message"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto entries = logger->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kError);
  EXPECT_THAT(entries[0].message,
              HasSubstr("protobuf: String field 'proto.MessageInfo.msg_id' contains invalid UTF-8"));

  // A logger that does not take errors drops the line; it still does not reach standard error.
  InstallProtobufLog(std::make_shared<log::NullLogger>());
  ::testing::internal::CaptureStderr();
  (void)DecodeCloudRecord(kInvalidUtf8Record);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Removing the bridge gives the library its own handler back.
  InstallProtobufLog(nullptr);
  ::testing::internal::CaptureStderr();
  (void)DecodeCloudRecord(kInvalidUtf8Record);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("invalid UTF-8"));
  EXPECT_EQ(logger->entries().size(), 1u);
}

}  // namespace
}  // namespace zavo::connector::message
