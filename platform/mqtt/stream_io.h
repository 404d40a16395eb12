// What the WebSocket transport and Dial share: the waits and error words of platform/net and the
// constructor of the WebSocket stream. Not part of the MQTT client's contract.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/unique_fd.h"
#include "platform/mqtt/connection.h"
#include "platform/mqtt/stream.h"
#include "platform/net/dial.h"
#include "platform/net/wait.h"

namespace zavo::mqtt::internal {

// The waits and error words of platform/net, which the WebSocket transport shares.
using net::Clock;
using net::HostPort;
using net::kStopSlice;
using net::Left;
using net::TimedOut;

// What the MQTT client's streams fail with once the broker has ended them.
inline constexpr ErrorSentinel kClosedByBroker{"connection closed by the broker"};

// MQTT in binary WebSocket frames over the upgraded stream; `leftover` holds what arrived after the
// upgrade's answer.
[[nodiscard]] std::unique_ptr<Stream> NewWebSocketStream(std::unique_ptr<Stream> inner, std::string leftover);

}  // namespace zavo::mqtt::internal
