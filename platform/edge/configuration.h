// The edge configuration: the record the connector answers on "edge/thing/response" when an agent
// asks on "edge/thing/request", and every agent's copy of it.
//
// One record and one codec serve both sides. The connector fills every field and encodes all eleven
// keys; an agent decodes only the keys it keeps (a Keys set), so the keys it does not keep stay empty,
// are never type-checked and play no part when it compares an answer with the one it applied last.
//
// The token is the device's credential encrypted with the credential cipher; Describe leaves it out
// and it is never to be logged.
//
// Programs hold an applied configuration as an immutable snapshot (std::shared_ptr<const
// Configuration>): the record is never changed after it has been handed on.
//
// This layer depends on nothing of the connector or the agent runtime, so the connector, the template
// agents and the software and upload agents' edge links all use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace zavo::edge {

// Every agent asks here (an empty message, QoS 1, not retained)...
inline constexpr std::string_view kRequestTopic = "edge/thing/request";
// ...and the connector answers here.
inline constexpr std::string_view kResponseTopic = "edge/thing/response";

struct Configuration {
  std::string DeviceID;           // "deviceId": thing ID, namespace and name joined by a colon
  std::string DeviceIDPattern;    // "deviceIdPattern"
  std::string TenantID;           // "tenantId"
  std::string PolicyID;           // "policyId"
  std::string ClientId;           // "clientId": the device serial
  std::string AuthID;             // "authId"
  std::string Token;              // "token": encrypted with the credential cipher; never logged
  std::string ServerAddress;      // "serverAddress": the device-integration server
  std::string LogUploadUrl;       // "logUploadUrl"
  std::string PrometheusAddress;  // "prometheusAddress": the metrics gateway
  std::string Enterprise;         // "enterprise": delivered by the cloud with the terminal token

  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// A set of the record's keys, in the record's order.
class Keys {
 public:
  enum Key : uint16_t {
    kDeviceId = 1u << 0,
    kDeviceIdPattern = 1u << 1,
    kTenantId = 1u << 2,
    kPolicyId = 1u << 3,
    kClientId = 1u << 4,
    kAuthId = 1u << 5,
    kToken = 1u << 6,
    kServerAddress = 1u << 7,
    kLogUploadUrl = 1u << 8,
    kPrometheusAddress = 1u << 9,
    kEnterprise = 1u << 10,
  };
  constexpr Keys(uint16_t bits = 0) : bits_(bits) {}  // NOLINT: a set from or-ed keys
  [[nodiscard]] constexpr bool Has(Key k) const { return (bits_ & k) != 0; }
  [[nodiscard]] constexpr Keys With(Key k) const { return Keys(bits_ | k); }
  [[nodiscard]] constexpr Keys Without(Key k) const { return Keys(bits_ & ~k); }
  friend constexpr bool operator==(Keys, Keys) = default;

 private:
  uint16_t bits_;
};

inline constexpr Keys kAllKeys{0x7ff};
// What the template agents keep: the device and its credential, and the enterprise; each program adds
// the one address it reads.
inline constexpr Keys kAgentKeys{Keys::kDeviceId | Keys::kTenantId | Keys::kPolicyId | Keys::kClientId |
                                 Keys::kToken | Keys::kEnterprise};

// The connector's answer: compact JSON, all eleven keys in record order, "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026.
[[nodiscard]] std::string Encode(const Configuration& configuration);

// One answer as an agent reads it: a JSON object; of the keys in `keep`, matched without regard to
// letter case, each must be a text (any other kind fails the whole answer); absent keys stay empty;
// every other key is ignored.
[[nodiscard]] Result<Configuration> Decode(std::string_view payload, Keys keep);

// The kept fields except the token, each as "<field name>:<value>", in record order, separated by
// blanks: "DeviceID:a:b TenantID:t ...". The password in an address's user part shows masked.
[[nodiscard]] std::string Describe(const Configuration& configuration, Keys keep);

using Snapshot = std::shared_ptr<const Configuration>;

}  // namespace zavo::edge
