/*
 * Covers the status record from its JSON text up to the listeners that trigger it. The fixture
 * joins a real StatusPublisher and a real Publisher to a recording connection, so the tests can
 * read what would have gone to the broker. A fixed clock makes the payloads exact, and a memory
 * logger shows the lines written on success, failure and loss.
 */
#include "connector/app/link_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/app/fake_connection_test.h"

namespace zavo::connector {
namespace {

using ::testing::HasSubstr;

// The four cases pair a set or zero timestamp with a set or empty cause, to show that each field
// is left out independently of the other.
TEST(LinkStatus, Encoding) {
  struct Case {
    LinkStatus status;
    const char* want;
  };
  const Case cases[] = {
      {{true, 1700000000, ""}, R"({"connected":true,"timestamp":1700000000})"},
      {{false, 1700000001, kConnectionClosed},
       R"({"connected":false,"timestamp":1700000001,"cause":"CONNECTION_CLOSED"})"},
      {{false, 0, kConnectionUnknown}, R"({"connected":false,"cause":"CONNECTION_UNKNOWN"})"},
      {{false, 0, ""}, R"({"connected":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeLinkStatus(c.status), c.want);
  // The links' will is the same record.
  EXPECT_EQ(EncodeLinkStatus({false, 0, kConnectionUnknown}), kLinkStatusWill);
}

class StatusPublisherTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeConnection> connection_ = std::make_shared<testing::FakeConnection>();
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
  // Built from connection_ and logger_, so it must stay declared after them: members are
  // initialized in order of declaration.
  std::shared_ptr<StatusPublisher> publisher_ = std::make_shared<StatusPublisher>(
      std::make_shared<Publisher>(connection_, 1), logger_,
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); });
};

TEST_F(StatusPublisherTest, PublishesRetainedWithTheTime) {
  publisher_->Publish(kCauseConnectionError);
  publisher_->Publish("");
  auto sent = connection_->published();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].topic, "edge/connection/remote/status");
  EXPECT_EQ(sent[0].payload, R"({"connected":false,"timestamp":1700000000,"cause":"CONNECTION_ERROR"})");
  EXPECT_EQ(sent[0].qos, 1);
  EXPECT_TRUE(sent[0].retain);
  EXPECT_EQ(sent[1].payload, R"({"connected":true,"timestamp":1700000000})");
  EXPECT_TRUE(logger_->Contains(R"(Connection status {"connected":true,"timestamp":1700000000})"));
}

TEST_F(StatusPublisherTest, FailureIsLoggedWithTheRecord) {
  // Closing the publisher is the way to make the next publication fail; the fake connection itself
  // would accept it.
  publisher_->Close();
  publisher_->Publish(kConnectionClosed);
  EXPECT_TRUE(connection_->published().empty());
  // The expected text stops after the colon, because the wording of the error that follows belongs
  // to the publisher.
  EXPECT_TRUE(logger_->Contains(
      "Failed to publish connection status LinkStatus{Connected:false, Timestamp:1700000000, "
      "Cause:\"CONNECTION_CLOSED\"}: "));
}

TEST_F(StatusPublisherTest, ListenersReactToConnectsAndLosses) {
  int stops = 0;
  StatusListener listener(publisher_);
  // The stop callback only counts, so the test can tell how many times a stop was requested.
  CustomConnectionHandler handler(publisher_, logger_, [&] { ++stops; });

  listener.Connected(false, Error("gone"));  // a loss: the status listener stays silent
  EXPECT_TRUE(connection_->published().empty());
  listener.Connected(true, std::nullopt);
  EXPECT_EQ(connection_->published().size(), 1u);

  handler.Connected(true, std::nullopt);
  // The count runs on through the test: one record from the listener and one from the handler make
  // 2.
  EXPECT_EQ(connection_->published().size(), 2u);
  EXPECT_TRUE(logger_->Contains("MQTT connection established"));
  EXPECT_EQ(stops, 0);

  handler.Connected(false, Error("connection reset"));
  EXPECT_EQ(stops, 1);
  handler.Connected(false, std::nullopt);  // the clean close at shutdown asks again, harmlessly
  // The handler does not remember an earlier loss, so each one calls the stop callback again.
  EXPECT_EQ(stops, 2);
  bool logged_with_error = false;
  for (const auto& e : logger_->entries()) {
    // The error text travels as a log field and not in the message, so the entries are searched
    // one by one. The check for empty fields must come before fields[0] is read.
    if (e.message == "MQTT connection lost, exit!" && !e.fields.empty() &&
        e.fields[0].value == "connection reset")
      logged_with_error = true;
  }
  EXPECT_TRUE(logged_with_error);
  // The clean close writes the same error line, without an error field.
  int lost_lines = 0;
  for (const auto& e : logger_->entries()) {
    if (e.message != "MQTT connection lost, exit!") continue;
    ++lost_lines;
    EXPECT_EQ(e.level, log::Level::kError);
  }
  EXPECT_EQ(lost_lines, 2);
  // The clean close came last, so the final entry must be its line, and it carries no field.
  EXPECT_EQ(logger_->entries().back().message, "MQTT connection lost, exit!");
  EXPECT_TRUE(logger_->entries().back().fields.empty());
  // Still 2 after both losses: the handler publishes no record when the link goes down.
  EXPECT_EQ(connection_->published().size(), 2u);
}

}  // namespace
}  // namespace zavo::connector
