/*
 * Turns a cause text into a status record and publishes it on the local broker. Both listeners end
 * in StatusPublisher::Publish when their link connects; on a loss one does nothing and the other
 * logs and requests a stop. Publishing errors go to the log and never back to the caller.
 */
#include "connector/app/link_status.h"

#include <fmt/format.h>

#include "platform/base/text.h"
#include "platform/ditto/json.h"

namespace zavo::connector {

std::string EncodeLinkStatus(const LinkStatus& status) {
  nlohmann::ordered_json j;
  j["connected"] = status.connected;
  if (status.timestamp != 0) j["timestamp"] = status.timestamp;
  if (!status.cause.empty()) j["cause"] = status.cause;
  // Only texts of our own and integers: encoding cannot fail.
  return ditto::EncodeJson(j).value_or("{}");
}

std::string DescribeLinkStatus(const LinkStatus& status) {
  return fmt::format("LinkStatus{{Connected:{}, Timestamp:{}, Cause:{}}}", status.connected, status.timestamp,
                     Quote(status.cause));
}

// An empty clock would throw when called, so the system clock takes its place.
StatusPublisher::StatusPublisher(std::shared_ptr<Publisher> publisher, std::shared_ptr<log::Logger> logger,
                                 WallClock clock)
    : publisher_(std::move(publisher)),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })) {}

void StatusPublisher::Publish(std::string_view cause) {
  LinkStatus status;
  status.cause = std::string(cause);
  // The cause alone decides the state: "" gives connected true, "CONNECTION_CLOSED" gives false.
  status.connected = status.cause.empty();
  // The cast drops fractions: 1700000000.9 s is sent as 1700000000.
  status.timestamp = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  std::string json = EncodeLinkStatus(status);
  RouterMessage message = NewMessage(json);
  // The broker keeps a retained message, so a client that subscribes later still receives the
  // latest state.
  message.Retain = true;
  auto ok = publisher_->Publish(kLinkStatusTopic, {message});
  if (ok) {
    logger_->Infof("Connection status {}", json);
  } else {
    logger_->Errorf("Failed to publish connection status {}: {}", DescribeLinkStatus(status),
                    ok.error().message());
  }
}

void StatusPublisher::Close() { publisher_->Close(); }

void StatusListener::Connected(bool connected, const std::optional<Error>&) {
  if (connected) publisher_->Publish("");
}

void CustomConnectionHandler::Connected(bool connected, const std::optional<Error>& error) {
  if (connected) {
    Pub->Publish("");
    Logger->Infof("MQTT connection established");
    return;
  }
  // Also our own disconnect in the stop sequence comes here: the same line, and a second stop request
  // that changes nothing.
  if (error) {
    Logger->Log(log::Level::kError, "MQTT connection lost, exit!", {{"err", error->message()}});
  } else {
    Logger->Errorf("MQTT connection lost, exit!");
  }
  // The stop callback is optional; calling an empty std::function would throw.
  if (stop_) stop_();
}

}  // namespace zavo::connector
