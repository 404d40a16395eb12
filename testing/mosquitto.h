// MosquittoBroker: a real mosquitto broker for integration tests, on a free loopback port.
//
// Each broker runs /usr/sbin/mosquitto with a configuration generated into its own temporary
// directory: plain, with a password file (made with mosquitto_passwd), the device's own (the broker
// settings and ACL of device/broker with the set-up step's password file), or TLS with a server certificate
// for 127.0.0.1 and localhost signed by a CA made with the openssl command for this test process. For
// negative cases the process also has a second, unrelated CA (wrong_ca_file) and the broker can present
// a certificate whose names match neither 127.0.0.1 nor localhost.
//
// Start and Restart return once the broker accepts TCP connections (no fixed sleeps). Restart keeps
// the port, so clients can reconnect to the same address. The broker is stopped on destruction.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/unique_fd.h"
#include "testing/process.h"
#include "testing/temp_tree.h"

namespace zavo::testing {

// The certificates of this test process, made once on first use.
struct TestCertificates {
  std::string ca_file;        // the CA that signed the server certificates
  std::string ca_key;         // its private key, for tests that sign certificates of their own
  std::string wrong_ca_file;  // an unrelated CA
  std::string server_cert;    // SAN: DNS localhost, IP 127.0.0.1
  std::string server_key;
  std::string wrong_san_cert;  // signed by ca_file, SAN: DNS wrong.example only
  std::string wrong_san_key;
};
[[nodiscard]] Result<TestCertificates> GetTestCertificates();

// A certificate of its own for a test: names 127.0.0.1 and localhost, valid from `from` to `till`
// (seconds from now), signed by the test CA or, when self_signed, by its own key, or by the certificate
// made before in dir under the name `issuer`. Writes <name>.crt and <name>.key into dir. Usable by a
// server and as a client certificate; with ca, a CA that may sign others (an intermediate).
struct CertificateOptions {
  long from = -3600;
  long till = 86400;
  bool self_signed = false;
  std::string issuer = "";
  bool ca = false;
};
[[nodiscard]] Status MakeTestCertificate(const TempTree& dir, const std::string& name,
                                         CertificateOptions options = {});

class MosquittoBroker {
 public:
  enum class Mode { kPlain, kPassword, kTls, kDevice };
  struct Config {
    Mode mode = Mode::kPlain;
    // kPassword: the accepted users (anonymous clients are refused). kDevice: users of the test's own
    // beside the suite's, allowed what `acl` says.
    std::map<std::string, std::string> users;
    // kDevice: the root below which zavo-setup-broker wrote the broker's password file. The device's
    // broker settings (device/broker/zavo.conf) apply as installed, but for their listener (the test's
    // own port), with that password file and the ACL of device/broker followed by `acl`.
    std::string device_root;
    std::string acl;
    // kTls: present the certificate with the wrong names.
    bool wrong_san = false;
    // kTls: present this certificate and key (PEM files) instead; both or neither.
    std::string cert_file;
    std::string key_file;
    // kTls: refuse clients that offer no certificate signed by the test CA.
    bool require_certificate = false;
    // Also listen on a Unix socket (unix_socket()).
    bool unix_socket = false;
    // Lines appended to the generated configuration.
    std::string extra;
  };

  [[nodiscard]] static Result<std::unique_ptr<MosquittoBroker>> Start(Config config);
  [[nodiscard]] static Result<std::unique_ptr<MosquittoBroker>> Start();
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // The broker's process ID (0 while it is stopped).
  [[nodiscard]] int pid() const;
  // "tcp://127.0.0.1:<port>" (or "ssl://..." in TLS mode).
  [[nodiscard]] std::string address() const;
  // The same with the host "localhost".
  [[nodiscard]] std::string localhost_address() const;
  [[nodiscard]] const std::string& dir() const { return dir_.root(); }
  // The path of the Unix socket listener (Config::unix_socket).
  [[nodiscard]] std::string unix_socket() const { return dir_.Path("mqtt.sock"); }
  // The broker's own log so far.
  [[nodiscard]] std::string log() const;
  // Waits until the broker has taken the topic filter as a subscription at least `count` times in all
  // (its log names the client, QoS and filter once the subscription is in place).
  [[nodiscard]] bool WaitForSubscription(const std::string& filter, std::chrono::milliseconds timeout,
                                         size_t count = 1) const;

  // The PUBLISH packets the broker received from a client, in the order its log shows them (over
  // restarts too: the log file is kept).
  struct ReceivedPublish {
    std::string topic;
    int qos = 0;
    bool retain = false;
  };
  [[nodiscard]] std::vector<ReceivedPublish> PublishesFrom(const std::string& client_id) const;
  // The PUBLISH packets the broker sent to a client, likewise.
  [[nodiscard]] std::vector<ReceivedPublish> PublishesTo(const std::string& client_id) const;

  // Stops the broker (SIGTERM, then SIGKILL after 5 s) and waits for its end.
  void Stop();
  // Kills the broker (SIGKILL: no goodbye to its clients, as in a crash) and waits for its end.
  void Kill();
  // Starts it again on the same port.
  [[nodiscard]] Status Restart();
  [[nodiscard]] bool running() const;

 private:
  MosquittoBroker() = default;
  [[nodiscard]] Status Launch();

  Config config_;
  std::string listener_options_;  // kDevice: the device's options of each listener
  TempTree dir_;
  int port_ = 0;
  std::unique_ptr<ProcessUnderTest> process_;
};

// A free TCP port on 127.0.0.1 (bound and released; a small race with other processes remains).
[[nodiscard]] int FreeLoopbackPort();

// A TCP port on 127.0.0.1 where nobody listens, for as long as the object lives: it is bound but never
// listens, so a connect to it is refused, and no server of another test can take it meanwhile (as it
// could take a port FreeLoopbackPort released).
class ClosedPort {
 public:
  ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string tcp_address() const;  // "tcp://127.0.0.1:<port>"

 private:
  UniqueFd fd_;
  int port_ = 0;
};
// True once something accepts TCP connections on 127.0.0.1:port, within the time-out.
[[nodiscard]] bool WaitForPort(int port, std::chrono::milliseconds timeout);

}  // namespace zavo::testing
