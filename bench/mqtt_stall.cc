// mqtt_stall: what the MQTT client costs while the broker it forwards to has stalled.
//
// The connector's shape: a "local" connection whose handler forwards every message to a "hub"
// connection (QoS 1, without waiting), each to its own mosquitto (the hub's with TLS), and a publisher
// in a child process feeding the local broker at a steady rate (its cost is not counted). Three periods are
// measured, each for the same time: idle (no traffic), carrying (the publisher running) and stalled (the hub
// broker stopped with SIGSTOP while the publisher goes on, so the hub link's socket fills and the forwarding
// blocks). Prints this process's CPU time per second of each period and its context switches per second (the
// wake-ups of its threads). The stalled period stays shorter than the client's write time-out (30 s),
// so the link stays up throughout.
//
// Messages of 16 KB fill the hub link's socket buffers within a few seconds of the stall.
//
//   mqtt_stall [seconds per period] [messages per second] [bytes]     (default 10, 250, 16384)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/base/unique_fd.h"
#include "platform/mqtt/connection.h"
#include "testing/mosquitto.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zavo::testing::MosquittoBroker;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "mqtt_stall: %s\n", why.c_str());
  std::exit(1);
}

struct Usage {
  double cpu = 0;
  long switches = 0;
};

Usage Now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
              static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
          u.ru_nvcsw + u.ru_nivcsw};
}

std::shared_ptr<zavo::mqtt::Connection> Connect(const std::string& address, const std::string& id,
                                                const std::string& ca_file = "") {
  zavo::mqtt::Options o;
  o.address = address;
  o.client_id = id;
  o.keep_alive = 60s;
  if (!ca_file.empty()) o.tls = zavo::mqtt::TlsOptions{ca_file};
  auto c = zavo::mqtt::NewConnection(o, nullptr);
  if (!c) Die(c.error().message());
  if (auto st = (*c)->Connect(); !st) Die(st.error().message());
  return *c;
}

void Period(const char* name, int seconds) {
  const Usage before = Now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Usage after = Now();
  fmt::print("{:<10} cpu {:6.1f} ms/s   context switches {:8.0f} /s\n", name,
             (after.cpu - before.cpu) * 1000 / seconds,
             static_cast<double>(after.switches - before.switches) / seconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 250;
  if (seconds <= 0 || seconds > 25 || rate <= 0)
    Die("usage: mqtt_stall [seconds per period, at most 25] [rate]");
  auto certs = zavo::testing::GetTestCertificates();
  if (!certs) Die(certs.error().message());
  auto local_broker = MosquittoBroker::Start();
  if (!local_broker) Die(local_broker.error().message());
  MosquittoBroker::Config tls;
  tls.mode = MosquittoBroker::Mode::kTls;
  auto hub_broker = MosquittoBroker::Start(tls);
  if (!hub_broker) Die(hub_broker.error().message());

  auto hub = Connect((*hub_broker)->address(), "hub-link", certs->ca_file);
  auto local = Connect((*local_broker)->address(), "local-link");
  const std::string payload(argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 16384, 'x');
  if (auto st = local->Subscribe(
          {{"telemetry/#", 1}},
          [&](const zavo::mqtt::Message& m) { (void)hub->Publish("t/up", m.payload, 1, false); }, 5s);
      !st)
    Die(st.error().message());
  // The feeder: a child process told by a pipe when to feed (1) and when to end (0).
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) Die("pipe");
  zavo::UniqueFd go_read(pipe_fds[0]), go_write(pipe_fds[1]);
  const pid_t child = ::fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    go_write.Reset();
    char go = 0;
    if (::read(go_read.get(), &go, 1) != 1 || go == 0) ::_exit(0);
    auto feeder = Connect((*local_broker)->address(), "feeder");
    ::fcntl(go_read.get(), F_SETFL, O_NONBLOCK);
    auto next = Clock::now();
    while (::read(go_read.get(), &go, 1) != 1) {
      next += std::chrono::microseconds(1000000 / rate);
      std::this_thread::sleep_until(next);
      (void)feeder->Publish("telemetry/x", payload, 1, false);
    }
    feeder->Disconnect(0ms);
    ::_exit(0);
  }
  go_read.Reset();

  Period("idle", seconds);
  const char one = 1, zero = 0;
  (void)!::write(go_write.get(), &one, 1);
  Period("carrying", seconds);
  ::kill((*hub_broker)->pid(), SIGSTOP);
  Period("stalled", seconds);
  ::kill((*hub_broker)->pid(), SIGCONT);
  (void)!::write(go_write.get(), &zero, 1);
  ::waitpid(child, nullptr, 0);
  fmt::print("hub link {} after the stall\n", hub->IsConnected() ? "up" : "down");
  local->Disconnect(0ms);
  hub->Disconnect(0ms);
  return 0;
}
