// The "logind" collector (disabled by default): the number of login sessions for every combination of
// seat, remote flag, session type and session class, from the login manager over D-Bus.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/hardware/dbus.h"

namespace zavo::collector {

struct logindSessionEntry {
  std::string SessionID;
  uint32_t UserID = 0;
  std::string UserName, SeatID, SessionObjectPath;
};
struct logindSession {
  std::string seat, remote, sessionType, sessionClass;
  auto operator<=>(const logindSession&) const = default;
};

// The source of one gather.
class logindInterface {
 public:
  virtual ~logindInterface() = default;
  [[nodiscard]] virtual Result<std::vector<std::string>> listSeats() = 0;
  [[nodiscard]] virtual Result<std::vector<logindSessionEntry>> listSessions() = 0;
  [[nodiscard]] virtual std::optional<logindSession> getSession(const logindSessionEntry& entry) = 0;
};

// The login manager on a bus connection.
class logindDbus final : public logindInterface {
 public:
  explicit logindDbus(std::shared_ptr<Bus> conn) : conn_(std::move(conn)) {}
  Result<std::vector<std::string>> listSeats() override;
  Result<std::vector<logindSessionEntry>> listSessions() override;
  std::optional<logindSession> getSession(const logindSessionEntry& entry) override;

 private:
  const std::shared_ptr<Bus> conn_;
};

class logindCollector final : public Collector {
 public:
  logindCollector(std::function<Result<std::shared_ptr<Bus>>()> connect, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;
  // Counts and sends the sessions of one source.
  [[nodiscard]] Status collectMetrics(prom::MetricChannel& ch, logindInterface& source);

 private:
  const std::function<Result<std::shared_ptr<Bus>>()> connect_;
  const LoggerPtr logger_;
  const prom::DescPtr sessions_;
};

}  // namespace zavo::collector
