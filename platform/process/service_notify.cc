/*
 * Turns program state into single datagrams for the address held in socket_. Ready and Status both
 * end in Send, which opens a fresh descriptor for each message, so no connection is kept between
 * calls. The one piece of changing state is the last status text, guarded by mu_.
 */
#include "platform/process/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/base/unique_fd.h"

namespace zavo::process {

std::shared_ptr<ServiceNotifier> ServiceNotifier::FromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return std::make_shared<ServiceNotifier>(socket != nullptr ? socket : "");
}

bool ServiceNotifier::Ready() { return Send("READY=1"); }

bool ServiceNotifier::Status(std::string_view text) {
  if (!enabled()) return false;
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  {
    std::lock_guard lock(mu_);
    if (line == last_status_) return true;
    last_status_ = line;
  }
  return Send("STATUS=" + line);
}

bool ServiceNotifier::Send(std::string_view message) {
  if (!enabled()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The size test keeps the copy inside sun_path, and enabled() above has ruled out the empty
  // string, so socket_[0] exists.
  if (socket_.size() >= sizeof(address.sun_path) || (socket_[0] != '/' && socket_[0] != '@')) return false;
  std::memcpy(address.sun_path, socket_.data(), socket_.size());
  if (socket_[0] == '@') address.sun_path[0] = '\0';
  // Counts the address bytes without a terminator: in the abstract namespace trailing zeros would
  // be part of the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  // Never waits: a manager that does not read its socket holds no program back.
  const ssize_t sent = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address), length);
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace zavo::process
