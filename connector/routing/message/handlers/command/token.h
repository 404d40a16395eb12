// The terminal-token record: the device's credential for the device-integration server and the
// enterprise it belongs to, as the cloud last delivered them.
//
// There is one record for the whole process (TokenStore::Process()); it is absent until the first
// usable token arrives and is never removed. Only the command handler writes it (under the write lock);
// the watchdog and the edge-configuration answer read it with Get, which copies everything in one read-
// locked section. Thread-safe. Tests make stores of their own.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace zavo::connector::message {

// Also the JSON body of a TERMINAL_TOKEN record (msg_type, security_token, enterprise).
struct tokenInfo {
  std::string Type;        // msg_type: kept, read by nothing
  std::string Token;       // security_token: never empty in a stored record
  std::string Enterprise;  // enterprise
  friend bool operator==(const tokenInfo&, const tokenInfo&) = default;
};

class TokenStore {
 public:
  // The process-wide record.
  [[nodiscard]] static const std::shared_ptr<TokenStore>& Process();

  // A copy of the record, or nullopt while no token has arrived.
  [[nodiscard]] std::optional<tokenInfo> Get() const;
  [[nodiscard]] bool Available() const;
  // Creates the record if needed and overwrites all three members.
  void Set(const tokenInfo& info);

 private:
  mutable std::shared_mutex mu_;
  std::optional<tokenInfo> info_;  // guarded by mu_
};

}  // namespace zavo::connector::message
