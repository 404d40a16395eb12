// WsRelay: a WebSocket front for a real broker in tests, plain or TLS, on a free loopback port.
//
// The broker of the tests has no WebSocket listener of its own. The relay takes each client's HTTP/1.1
// upgrade, checks it (GET, Host, Upgrade, Connection, Sec-WebSocket-Version 13, a key of 16 bytes, the
// subprotocol "mqtt"), answers 101 with the key's accept value and then carries the payload of the
// client's binary frames to the broker's TCP port and the broker's bytes back to the client. Going back
// it cuts the bytes into fragments of random sizes (a binary frame and continuation frames) and puts a
// ping between them now and then, starting with one before the first bytes; it counts the pongs that
// answer a ping with its payload. Client frames must be masked: anything else ends the connection and
// is counted as a bad frame. A client's close frame is recorded and answered, and ends the connection.
// For tests of what a client refuses, the answer to the upgrade and the bytes right after it can be
// chosen.
//
// Thread-safety: the accessors may be called from any thread while the relay runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/unique_fd.h"
#include "testing/mosquitto.h"

namespace zavo::testing {

class WsRelay {
 public:
  struct Config {
    int broker_port = 0;  // the broker's plain TCP port on 127.0.0.1
    bool tls = false;     // speak TLS with the test server certificate (localhost, 127.0.0.1)
    // The answer to the upgrade: its status, whether its accept value is wrong, the subprotocol it names
    // (empty: none).
    std::string status = "101 Switching Protocols";
    bool wrong_accept = false;
    std::string protocol = "mqtt";
    // Raw bytes sent right after the answer, before anything is relayed.
    std::string after_upgrade = {};
    uint32_t seed = 1;  // of the fragment sizes and the pings
  };

  [[nodiscard]] static Result<std::unique_ptr<WsRelay>> Start(Config config);
  ~WsRelay();
  WsRelay(const WsRelay&) = delete;
  WsRelay& operator=(const WsRelay&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "ws://127.0.0.1:<port>/mqtt" (or "wss://localhost:<port>/mqtt" with TLS).
  [[nodiscard]] std::string url() const;
  // The head (request line and header fields) of the last upgrade request.
  [[nodiscard]] std::string last_request() const;
  // Why the relay refused the last upgrade request it refused; empty when it refused none.
  [[nodiscard]] std::string refusal() const;
  // Pongs that answered a ping with its payload, and client frames the relay could not accept.
  [[nodiscard]] size_t pongs() const;
  [[nodiscard]] size_t bad_frames() const;
  // The payloads of the close frames clients sent (a status code of two bytes, maybe a reason).
  [[nodiscard]] std::vector<std::string> closes() const;

 private:
  struct Connection;
  struct Relaying;
  explicit WsRelay(Config config) : config_(std::move(config)) {}
  void Accept();
  // One client, on a thread of its own: the upgrade, the connection to the broker, the relaying both
  // ways until either side ends.
  void Serve(int fd);
  [[nodiscard]] bool Upgrade(Connection& client, std::string& in);
  [[nodiscard]] bool ConnectBroker(int& broker);
  void Relay(Relaying& r);
  // The client's whole frames: data to the broker, pings answered, pongs and closes noted. False once
  // the relaying ends.
  [[nodiscard]] bool TakeClientFrames(Relaying& r);
  // The broker's bytes as one message in fragments of random sizes, pings between them now and then.
  [[nodiscard]] bool SendToClient(Relaying& r, std::string_view bytes);
  // Closes a socket of Serve's and stops waking it.
  void Forget(int fd);

  const Config config_;
  UniqueFd listen_fd_;
  int port_ = 0;
  std::thread acceptor_;
  void* ctx_ = nullptr;  // SSL_CTX* with TLS

  mutable std::mutex mu_;
  bool stopping_ = false;             // guarded by mu_
  std::vector<UniqueFd> fds_;         // guarded by mu_: client and broker sockets, to wake them
  std::vector<std::thread> servers_;  // guarded by mu_
  std::string last_request_;          // guarded by mu_
  std::string refusal_;               // guarded by mu_
  size_t pongs_ = 0;                  // guarded by mu_
  size_t bad_frames_ = 0;             // guarded by mu_
  std::vector<std::string> closes_;   // guarded by mu_
};

// One real broker on every transport a client can pick: plain TCP with a Unix socket listener (plain),
// TLS with the test server certificate (tls), and relays in front of the plain one for WebSocket
// without and with TLS (ws, wss).
struct BrokerOnEveryTransport {
  std::unique_ptr<MosquittoBroker> plain;
  std::unique_ptr<MosquittoBroker> tls;
  std::unique_ptr<WsRelay> ws;
  std::unique_ptr<WsRelay> wss;

  [[nodiscard]] static Result<BrokerOnEveryTransport> Start();
};

}  // namespace zavo::testing
