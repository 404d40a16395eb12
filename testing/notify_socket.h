// A service manager's notification socket for tests (platform/process/service_notify.h): a datagram
// socket of its own in a temporary directory, whose path goes into a program's NOTIFY_SOCKET, read all
// the time by a thread of its own (as the manager reads its socket), and the messages it received.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "testing/temp_tree.h"

namespace zavo::testing {

class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The socket's path (empty when it could not be made).
  [[nodiscard]] const std::string& path() const { return path_; }
  // "NOTIFY_SOCKET=<path>".
  [[nodiscard]] std::string env() const { return "NOTIFY_SOCKET=" + path_; }
  // Every message received so far, in order.
  [[nodiscard]] std::vector<std::string> messages() const;
  // Waits until a message received so far satisfies the predicate; true when one did.
  [[nodiscard]] bool WaitFor(const std::function<bool(const std::string&)>& match,
                             std::chrono::milliseconds timeout) const;
  // The text of the last "STATUS=" message ("" before any).
  [[nodiscard]] std::string LastStatus() const;

 private:
  void Read();

  TempTree dir_;
  std::string path_;
  UniqueFd fd_;
  UniqueFd stop_;  // an eventfd that ends the reader
  mutable std::mutex mu_;
  std::vector<std::string> got_;  // guarded by mu_
  std::thread reader_;
};

}  // namespace zavo::testing
