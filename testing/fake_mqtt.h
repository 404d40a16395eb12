// FakeMqttServer: a tiny MQTT 3.1.1 server for tests of what a client sends and how it takes refusals.
//
// Listens on a free loopback port, accepts any number of connections one after the other, records each
// raw CONNECT packet with its decoded fields, and answers with a chosen CONNACK return code (or stays
// silent). After an accepting CONNACK (code 0) it answers PINGREQ, SUBSCRIBE (granting the QoS asked) and
// QoS 1 PUBLISH, and records PUBLISH packets; DISCONNECT ends the connection. It can also play a
// scripted broker: bytes of its own right after the first SUBACK, pings left unanswered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/unique_fd.h"

namespace zavo::testing {

struct ConnectPacket {
  std::string raw;  // the whole packet, fixed header included
  std::string protocol_name;
  int protocol_level = 0;
  bool clean_session = false;
  int keep_alive = 0;
  std::string client_id;
  bool has_will = false;
  std::string will_topic;
  std::string will_payload;
  int will_qos = 0;
  bool will_retain = false;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct PublishPacket {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};

class FakeMqttServer {
 public:
  // return_code: the CONNACK code to answer; nullopt: never answer (a silent hub).
  explicit FakeMqttServer(std::optional<int> return_code = 0);
  ~FakeMqttServer();
  FakeMqttServer(const FakeMqttServer&) = delete;
  FakeMqttServer& operator=(const FakeMqttServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string address() const;  // "tcp://127.0.0.1:<port>"
  // Changes the answer for later connections.
  void set_return_code(std::optional<int> code);
  // Answers SUBSCRIBE with the failure code 0x80 for every filter that starts with the prefix.
  void set_refused_filter_prefix(std::string prefix);

  // Answers every SUBSCRIBE with delta return codes more (negative: fewer) than it has filters.
  void set_suback_miscount(int delta);
  // Bytes written to each later connection right after its first SUBACK.
  void set_after_suback(std::string bytes);
  // Off: PINGREQ goes unanswered (a broker that stopped answering).
  void set_answer_pings(bool on);
  // The CONNACK of later connections goes out this long after their CONNECT arrived (a slow broker).
  void set_connack_delay(std::chrono::milliseconds delay);
  // Ends every connection open now, without a word (a broker that went away).
  void DropConnections();

  // Waits until at least n CONNECT packets arrived.
  [[nodiscard]] bool WaitForConnects(size_t n, std::chrono::milliseconds timeout);
  [[nodiscard]] std::vector<ConnectPacket> connects() const;
  [[nodiscard]] bool WaitForPublishes(size_t n, std::chrono::milliseconds timeout);
  [[nodiscard]] std::vector<PublishPacket> publishes() const;
  // Every packet received after an accepting CONNACK, whole, in arrival order over all connections.
  [[nodiscard]] bool WaitForPackets(size_t n, std::chrono::milliseconds timeout);
  [[nodiscard]] std::vector<std::string> packets() const;
  // Number of connections that ended with a DISCONNECT packet.
  [[nodiscard]] size_t disconnects() const;

 private:
  void Accept();
  void Serve(UniqueFd owned);

  UniqueFd listen_fd_;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> return_code_;        // guarded by mu_
  std::string refused_prefix_;            // guarded by mu_
  std::string after_suback_;              // guarded by mu_
  int suback_miscount_ = 0;               // guarded by mu_
  bool answer_pings_ = true;              // guarded by mu_
  std::vector<std::string> packets_;      // guarded by mu_
  std::vector<ConnectPacket> connects_;   // guarded by mu_
  std::vector<PublishPacket> publishes_;  // guarded by mu_
  size_t disconnects_ = 0;                // guarded by mu_
  std::vector<int> client_fds_;           // guarded by mu_
  std::vector<std::thread> servers_;      // guarded by mu_
  bool stopping_ = false;                 // guarded by mu_

  std::chrono::milliseconds connack_delay_{0};  // guarded by mu_
};

// Decodes a CONNECT packet (fixed header included); nullopt when malformed.
[[nodiscard]] std::optional<ConnectPacket> DecodeConnect(std::string_view raw);

}  // namespace zavo::testing
