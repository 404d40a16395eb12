/*
 * Encodes, decodes and describes the edge configuration from one table, kFields, which ties each
 * key bit to its JSON key, its printed name and its member. The three functions walk that table in
 * order, so a new row reaches them all. Decode and Describe pass over rows whose key is not in the
 * caller's set; Encode writes every row.
 */
#include "platform/edge/configuration.h"

#include <array>

#include "platform/base/text.h"
#include "platform/ditto/json.h"
#include "platform/settings/settings.h"

namespace zavo::edge {
namespace {

struct Field {
  Keys::Key key;
  std::string_view json;
  std::string_view name;
  // A pointer to member, so one loop can read or write the field of whichever record it is given.
  std::string Configuration::* member;
  bool address = false;  // a URL whose user part may hold a password
};

// The record's order is the order of the answer and of Describe.
constexpr std::array<Field, 11> kFields{{
    {Keys::kDeviceId, "deviceId", "DeviceID", &Configuration::DeviceID},
    {Keys::kDeviceIdPattern, "deviceIdPattern", "DeviceIDPattern", &Configuration::DeviceIDPattern},
    {Keys::kTenantId, "tenantId", "TenantID", &Configuration::TenantID},
    {Keys::kPolicyId, "policyId", "PolicyID", &Configuration::PolicyID},
    {Keys::kClientId, "clientId", "ClientId", &Configuration::ClientId},
    {Keys::kAuthId, "authId", "AuthID", &Configuration::AuthID},
    {Keys::kToken, "token", "Token", &Configuration::Token},
    {Keys::kServerAddress, "serverAddress", "ServerAddress", &Configuration::ServerAddress, true},
    {Keys::kLogUploadUrl, "logUploadUrl", "LogUploadUrl", &Configuration::LogUploadUrl, true},
    {Keys::kPrometheusAddress, "prometheusAddress", "PrometheusAddress", &Configuration::PrometheusAddress,
     true},
    {Keys::kEnterprise, "enterprise", "Enterprise", &Configuration::Enterprise},
}};

}  // namespace

std::string Encode(const Configuration& c) {
  // The ordered type keeps keys as inserted; plain nlohmann::json would sort them by name.
  nlohmann::ordered_json j;
  for (const Field& f : kFields) j[std::string(f.json)] = c.*f.member;
  // Texts only: encoding cannot fail (invalid UTF-8 is repaired by the encoder).
  return ditto::EncodeJson(j).value_or("{}");
}

Result<Configuration> Decode(std::string_view payload, Keys keep) {
  Configuration c;
  auto status = settings::DecodeRecord(payload, &c, [keep](settings::Binding& b, Configuration& r) {
    for (const Field& f : kFields) {
      // A key outside keep is never bound, so its member stays empty whatever the payload holds
      // for it.
      if (keep.Has(f.key)) b.Text(std::string(f.json), &(r.*f.member), std::string(f.name));
    }
  });
  // Returns the error alone; fields already filled in c are dropped with it.
  if (!status) return Fail(status.error());
  return c;
}

std::string Describe(const Configuration& c, Keys keep) {
  std::string out;
  for (const Field& f : kFields) {
    // The token is skipped even when keep contains it, so a caller cannot print it by passing
    // kAllKeys.
    if (!keep.Has(f.key) || f.key == Keys::kToken) continue;
    // Tests the output, not the row, so skipped fields leave no leading or double blank. A kept
    // but empty field still prints, as "TenantID:".
    if (!out.empty()) out += ' ';
    out.append(f.name).append(":").append(f.address ? RedactedUrl(c.*f.member) : c.*f.member);
  }
  return out;
}

}  // namespace zavo::edge
