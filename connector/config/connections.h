// The connector's two MQTT links: the cloud link to the hub and the local link to the device's broker.
//
// CreateMQTTConnection and CreateLocalMQTTConnection turn the settings (and the identity written into
// them at start) into connections, not yet connected. ConnectLocalLink and ConnectCloudLink are the two
// start-up procedures: the local link is retried every 5 seconds until it connects; the cloud link is
// retried with jittered waits while failures may pass, ends at once on a refused login, and reports
// every failed attempt as a link status cause. Both end with "context canceled" when a stop is
// requested, so the caller maps its stop signals onto the stop token.
//
// Thread-safety: the functions keep no state of their own; the connect procedures block the calling
// task until they end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "connector/config/settings.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"
#include "platform/mqtt/connection.h"

namespace zavo::connector {

// The topic of the link status record, also the will topic of both links.
inline constexpr const char* kLinkStatusTopic = "edge/connection/remote/status";
// The will of both links: the link status record with `connected` false and the cause
// "CONNECTION_UNKNOWN", without timestamp.
inline constexpr const char* kLinkStatusWill = R"({"connected":false,"cause":"CONNECTION_UNKNOWN"})";
inline constexpr const char* kLocalClientID = "zavo-connector";

inline constexpr const char* kCauseConnectionError = "CONNECTION_ERROR";
inline constexpr const char* kCauseNotAuthenticated = "CONNECTION_NOT_AUTHENTICATED";

// The cloud link: client ID the device serial, will retained, credentials decrypted with the pass
// phrase (password first, then user name, which gets "$$$$" and the identity record as JSON appended),
// and, with TLS set and a TLS scheme, the CA pool from CaCert. Fails with the address parser's error, the
// cipher's error, "failed to load CA: <cause>" (the cause names the path, or says that CaCert names no
// file) or "failed to parse CA <path>". client_log: where the MQTT client's own messages go
// (mqtt::Options::client_log), nullptr for nowhere; the same for the local link.
[[nodiscard]] Result<std::shared_ptr<mqtt::Connection>> CreateMQTTConnection(
    const CloudSettings& settings, std::string_view passphrase, std::shared_ptr<log::Logger> logger,
    std::shared_ptr<log::Logger> client_log = nullptr);

// The local link: client ID "zavo-connector", will not retained, the local credentials as they stand
// when localUsername is not empty, no TLS settings.
[[nodiscard]] Result<std::shared_ptr<mqtt::Connection>> CreateLocalMQTTConnection(
    const CloudSettings& settings, std::shared_ptr<log::Logger> logger,
    std::shared_ptr<log::Logger> client_log = nullptr);

// Waits used between connect attempts; tests shorten them.
struct ConnectWaits {
  // The pause between local attempts.
  std::chrono::milliseconds local_retry = std::chrono::seconds(5);
  // The next pause between cloud attempts: 5 seconds with a random spread of 25 % either way.
  std::function<std::chrono::milliseconds()> cloud_next = JitteredCloudWait;

  static std::chrono::milliseconds JitteredCloudWait();
};

// Connects the local link, retrying until it connects or a stop is requested ("context canceled").
// Only the first failure is logged ("Cannot connect to local broker", fields mqtt_url and clientid).
[[nodiscard]] Status ConnectLocalLink(mqtt::Connection& connection, std::stop_token stop, log::Logger& logger,
                                      const ConnectWaits& waits = {});

// Publishes a link status record with the given cause.
using StatusPublisherFunc = std::function<void(const std::string& cause)>;

// The cause a failed cloud connect is reported with, and whether to try again.
struct ConnectFailure {
  std::string cause;
  bool retry = false;
};
[[nodiscard]] ConnectFailure ClassifyConnectFailure(const Error& error);

// Connects the cloud link. After each failed attempt: ERROR "Cannot connect to Hub" (fields mqtt_url,
// client_id), the status record with the failure's cause, and either the end (refusal by CONNACK return
// code 1, 2, 4 or 5, with the client's error) or a jittered wait ("Reconnect after <wait>" at DEBUG).
[[nodiscard]] Status ConnectCloudLink(mqtt::Connection& connection, std::stop_token stop,
                                      const StatusPublisherFunc& publish_status, log::Logger& logger,
                                      const ConnectWaits& waits = {});

}  // namespace zavo::connector
