// http_exchange: what the HTTP client costs per exchange, against a server in the same process on
// loopback that answers at once: small GETs on a kept-alive connection (time and CPU of the client's
// thread per exchange), a large download into a body sink and a large streamed upload (throughput and
// the client thread's CPU). The server costs the same whichever client runs, and its CPU is not counted.
// Then HTTPS against a loopback TLS server: exchanges on a new connection each (as a program that closes
// its idle connections polls), verified once against a single CA file and once against the system's
// roots with the server's CA added to their bundle, in alternating rounds; and the heap that one pooled
// HTTPS connection holds after its exchange, with either.
//
//   http_exchange [-requests N] [-mb M] [-rounds R] [-https N]
//
// Prints one line per figure: the median of the rounds, with the minimum and maximum.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/process_probe.h"
#include "platform/base/fs.h"
#include "platform/http/client.h"
#include "testing/http_fake.h"
#include "testing/temp_tree.h"

namespace {

using namespace std::chrono_literals;

double ThreadCpu() { return zavo::bench::RusageSeconds(RUSAGE_THREAD); }

// Answers every request on every connection: "/small" with a short body, "/big" with `big` bytes, and
// any request with a body (read and dropped) with 204.
class Server {
 public:
  explicit Server(size_t big) : big_(big) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Accept(); });
  }
  ~Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  [[nodiscard]] std::string Url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string in;
    std::vector<char> buf(256 * 1024);
    const std::string chunk(1 << 20, 'b');
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      in.append(buf.data(), static_cast<size_t>(n));
      while (true) {
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        size_t body = 0;
        if (const size_t cl = in.find("Content-Length: "); cl != std::string::npos && cl < end)
          body = std::strtoull(in.c_str() + cl + 16, nullptr, 10);
        const bool big = in.compare(0, 9, "GET /big ") == 0;
        in.erase(0, end + 4);
        // The body is read and dropped as it comes.
        while (body > 0) {
          if (in.empty()) {
            const ssize_t m = ::recv(c, buf.data(), std::min(buf.size(), body), 0);
            if (m <= 0) return;
            body -= static_cast<size_t>(m);
          } else {
            const size_t take = std::min(body, in.size());
            in.erase(0, take);
            body -= take;
          }
        }
        std::string head;
        if (big) {
          head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", big_);
          Send(c, head);
          for (size_t left = big_; left > 0;) {
            const size_t k = std::min(left, chunk.size());
            if (!Send(c, std::string_view(chunk.data(), k))) return;
            left -= k;
          }
        } else {
          Send(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
        }
      }
    }
    ::close(c);
  }
  static bool Send(int c, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  const size_t big_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

struct Figures {
  std::vector<double> us_per_request, cpu_us_per_request, download_mbps, download_cpu, upload_mbps,
      upload_cpu;
};

void Print(const char* name, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%-28s median %10.2f  min %10.2f  max %10.2f %s\n", name, v[v.size() / 2], v.front(), v.back(),
              unit);
}

// Wall and client-thread CPU time per exchange of n GETs, each on a new connection, verified with the CA
// file (empty: the system's roots). False when an exchange fails.
bool HttpsRound(const zavo::testing::HttpFake& server, const std::string& ca_file, int n, double& wall_us,
                double& cpu_us) {
  zavo::http::ClientOptions o;
  o.ca_file = ca_file;
  o.proxy = zavo::http::ProxyConfig{};
  o.max_idle_handles = 0;
  zavo::http::Client client(o);
  zavo::http::Request r;
  r.url = server.Url("/small");
  r.timeout = 10s;
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = ThreadCpu();
  for (int i = 0; i < n; ++i) {
    auto resp = client.Do(r);
    if (!resp || resp->status != 200) {
      std::fprintf(stderr, "HTTPS request failed: %s\n",
                   resp ? resp->Status().c_str() : resp.error().message().c_str());
      return false;
    }
  }
  wall_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
  cpu_us = (ThreadCpu() - c0) * 1e6 / n;
  return true;
}

// The heap a client holds with one pooled HTTPS connection after its exchange, in kB; negative on failure.
double PooledHttpsHeapKb(const zavo::testing::HttpFake& server, const std::string& ca_file) {
  const size_t before = ::mallinfo2().uordblks;
  zavo::http::ClientOptions o;
  o.ca_file = ca_file;
  o.proxy = zavo::http::ProxyConfig{};
  zavo::http::Client client(o);
  zavo::http::Request r;
  r.url = server.Url("/small");
  r.timeout = 10s;
  if (auto resp = client.Do(r); !resp || resp->status != 200) return -1;
  return (static_cast<double>(::mallinfo2().uordblks) - static_cast<double>(before)) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 20000;
  size_t mb = 256;
  int rounds = 5;
  int https = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "-requests")
      requests = std::atoi(argv[i + 1]);
    else if (flag == "-mb")
      mb = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "-rounds")
      rounds = std::atoi(argv[i + 1]);
    else if (flag == "-https")
      https = std::atoi(argv[i + 1]);
  }
  const size_t big = mb << 20;
  Server server(big);
  zavo::http::ClientOptions options;
  options.proxy = zavo::http::ProxyConfig{};
  zavo::http::Client client(options);
  Figures f;
  for (int round = 0; round < rounds; ++round) {
    zavo::http::Request small;
    small.url = server.Url("/small");
    small.timeout = 10s;
    small.headers = {{"Token", "abc"}};
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ThreadCpu();
    for (int i = 0; i < requests; ++i) {
      auto r = client.Do(small);
      if (!r || r->body != "ok") {
        std::fprintf(stderr, "small request failed: %s\n",
                     r ? r->Status().c_str() : r.error().message().c_str());
        return 1;
      }
    }
    f.us_per_request.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / requests);
    f.cpu_us_per_request.push_back((ThreadCpu() - c0) * 1e6 / requests);

    zavo::http::Request get;
    get.url = server.Url("/big");
    get.timeout = 120s;
    size_t got = 0;
    get.body_sink = [&got](std::string_view piece) {
      got += piece.size();
      return true;
    };
    t0 = std::chrono::steady_clock::now();
    c0 = ThreadCpu();
    auto r = client.Do(get);
    if (!r || got != big) {
      std::fprintf(stderr, "download failed: %s\n", r ? r->Status().c_str() : r.error().message().c_str());
      return 1;
    }
    f.download_mbps.push_back(static_cast<double>(mb) /
                              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    f.download_cpu.push_back(ThreadCpu() - c0);

    zavo::http::Request put;
    put.method = "PUT";
    put.url = server.Url("/up");
    put.timeout = 120s;
    put.body_size = static_cast<int64_t>(big);
    size_t sent = 0;
    put.body_source = [&sent, big](char* buf, size_t n) -> zavo::Result<size_t> {
      const size_t k = std::min(n, big - sent);
      std::memset(buf, 'u', k);
      sent += k;
      return k;
    };
    t0 = std::chrono::steady_clock::now();
    c0 = ThreadCpu();
    auto u = client.Do(put);
    if (!u || u->status != 200) {
      std::fprintf(stderr, "upload failed: %s\n", u ? u->Status().c_str() : u.error().message().c_str());
      return 1;
    }
    f.upload_mbps.push_back(static_cast<double>(mb) /
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    f.upload_cpu.push_back(ThreadCpu() - c0);
  }
  Print("small GET, wall", f.us_per_request, "us/request");
  Print("small GET, client CPU", f.cpu_us_per_request, "us/request");
  Print("download into a sink", f.download_mbps, "MB/s");
  Print("download, client CPU", f.download_cpu, "s");
  Print("streamed upload", f.upload_mbps, "MB/s");
  Print("streamed upload, client CPU", f.upload_cpu, "s");

  // The system's bundle with the server's CA in it stands for the system's roots; the hashed directory is
  // the system's own.
  zavo::testing::HttpFake tls_server(zavo::testing::HttpFake::Tls());
  if (!tls_server.Start()) return 1;
  zavo::testing::TempTree dir;
  auto system_bundle = zavo::ReadFile("/etc/ssl/certs/ca-certificates.crt");
  auto ca = zavo::ReadFile(tls_server.ca_file());
  if (!ca || !dir.WriteFile("bundle.pem", (system_bundle ? *system_bundle : std::string()) + *ca)) return 1;
  ::setenv("SSL_CERT_FILE", dir.Path("bundle.pem").c_str(), 1);
  std::vector<double> one_wall, one_cpu, sys_wall, sys_cpu, one_heap, sys_heap;
  for (int round = 0; round < rounds; ++round) {
    double wall = 0, cpu = 0;
    if (!HttpsRound(tls_server, tls_server.ca_file(), https, wall, cpu)) return 1;
    one_wall.push_back(wall);
    one_cpu.push_back(cpu);
    if (!HttpsRound(tls_server, "", https, wall, cpu)) return 1;
    sys_wall.push_back(wall);
    sys_cpu.push_back(cpu);
    one_heap.push_back(PooledHttpsHeapKb(tls_server, tls_server.ca_file()));
    sys_heap.push_back(PooledHttpsHeapKb(tls_server, ""));
  }
  Print("HTTPS, one CA, wall", one_wall, "us/exchange");
  Print("HTTPS, one CA, client CPU", one_cpu, "us/exchange");
  Print("HTTPS, system roots, wall", sys_wall, "us/exchange");
  Print("HTTPS, system roots, client CPU", sys_cpu, "us/exchange");
  Print("pooled HTTPS, one CA, heap", one_heap, "kB");
  Print("pooled HTTPS, system, heap", sys_heap, "kB");
  return 0;
}
