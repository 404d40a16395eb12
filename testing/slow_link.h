// SlowLink: a TCP relay on a free loopback port in front of a real broker, for tests of links slower than
// loopback and of what a client sends.
//
// Each client connection is carried to the broker's plain TCP port on 127.0.0.1. Toward the client the
// bytes are paced to a chosen rate (none: as fast as they come); toward the broker they pass at once,
// and the relay records every MQTT packet the clients send, whole and in order.
//
// Thread-safety: the accessors may be called from any thread while the relay runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/unique_fd.h"

namespace zavo::testing {

class SlowLink {
 public:
  struct Config {
    int broker_port = 0;          // the broker's plain TCP port on 127.0.0.1
    size_t bytes_per_second = 0;  // toward the client; 0: no limit
  };

  [[nodiscard]] static Result<std::unique_ptr<SlowLink>> Start(Config config);
  ~SlowLink();
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  // "tcp://127.0.0.1:<port>".
  [[nodiscard]] std::string address() const;
  // Every packet the clients sent, whole (fixed header included), in arrival order over all connections.
  [[nodiscard]] std::vector<std::string> client_packets() const;
  // The packets of the type the clients sent so far.
  [[nodiscard]] size_t CountClientPackets(int type) const;
  // Waits until the clients sent at least n packets of the type (the packet's first byte, upper four
  // bits: 4 PUBACK, 12 PINGREQ, ...).
  [[nodiscard]] bool WaitForClientPackets(int type, size_t n, std::chrono::milliseconds timeout) const;

 private:
  explicit SlowLink(Config config) : config_(config) {}
  void Accept();
  void Serve(UniqueFd client_fd);
  void Up(int client, int broker);
  void Down(int broker, int client);
  size_t CountLocked(int type) const;

  const Config config_;
  UniqueFd listen_fd_;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;             // guarded by mu_
  std::vector<int> fds_;              // guarded by mu_: client and broker sockets, to wake them
  std::vector<std::thread> servers_;  // guarded by mu_
  std::vector<std::string> packets_;  // guarded by mu_
};

}  // namespace zavo::testing
