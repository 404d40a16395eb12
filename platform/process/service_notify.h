// The service manager's notifications (systemd's notify protocol): a program that systemd starts with
// Type=notify says when it has started (READY=1) and, in one line, how it is doing (STATUS=...), which
// `systemctl status` shows as "Status:". The messages are datagrams to the socket NOTIFY_SOCKET names (a
// path, or one in the abstract namespace when it starts with "@"); without it every call does nothing.
//
// Thread-safe; a call never waits. A message that cannot be sent (no socket, or a manager that has not read
// the ones before) is lost without notice: the program goes on all the same.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zavo::process {

class ServiceNotifier {
 public:
  // Sends to this socket address; empty: does nothing.
  explicit ServiceNotifier(std::string socket) : socket_(std::move(socket)) {}
  // The socket of NOTIFY_SOCKET in the process's environment (none when unset).
  [[nodiscard]] static std::shared_ptr<ServiceNotifier> FromEnvironment();

  // "READY=1". True when sent.
  bool Ready();
  // "STATUS=<text>", line breaks made blanks; the same text as the last one is not sent again. True
  // when sent.
  bool Status(std::string_view text);
  // Any message of the protocol ("STOPPING=1", ...). True when sent.
  bool Send(std::string_view message);

  [[nodiscard]] bool enabled() const { return !socket_.empty(); }

 private:
  const std::string socket_;
  std::mutex mu_;
  std::string last_status_;  // guarded by mu_
};

}  // namespace zavo::process
