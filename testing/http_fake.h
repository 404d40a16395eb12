// A loopback HTTP(S) server for tests that records every request and answers from a script: the metrics
// gateway, the device-integration server and the upload endpoint are all played by it.
//
//   zavo::testing::HttpFake gw;                    // or HttpFake(HttpFake::Tls()) with a CA made for the run
//   ASSERT_THAT(gw.Start(), IsOk());
//   gw.Enqueue(ScriptedResponse::Code(204));       // answers in order; then the default answer
//   ... client posts to gw.Url("/metrics") ...
//   ASSERT_TRUE(gw.WaitForRequests(1, 5s));
//   EXPECT_EQ(gw.Requests()[0].body, "...");
//
// An answer can be delayed, or withheld (no_answer) until the fake stops or ReleaseHeld is called, which
// lets a client's time-out be tested. The fake can also stop reading request bodies after a number of
// bytes (StopReadingAfter), as a stalled peer does, until ReleaseHeld. Listens on 127.0.0.1 only, on a free
// port. Thread-safe; the destructor releases held requests and stops the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace zavo::testing {

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // raw path and query as sent
  std::string path;    // path without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;             // empty for multipart bodies, which are kept as parts
  std::vector<FormPart> parts;  // the parts of a multipart/form-data body, in order
  int64_t body_bytes = 0;       // the body's length as received (also when bodies are not kept)
  int remote_port = 0;          // the client's port: equal for requests over one kept-alive connection
  // The first header of that name (letter case ignored); empty when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;
  [[nodiscard]] bool HasHeader(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before answering
  bool no_answer = false;              // hold the request until ReleaseHeld or the fake stops
  // A streamed body instead of `body`: sent in pieces of `chunk` bytes with `chunk_delay` before each,
  // announced with its whole length (a Range of the request is then served from it, with
  // Content-Range); with cut_after the connection is closed once that many bytes are out (a transfer
  // cut short).
  std::shared_ptr<const std::string> stream;
  size_t chunk = 16384;
  std::chrono::milliseconds chunk_delay{0};
  std::optional<size_t> cut_after;
  // Send the stream with chunked transfer coding (no length announced, so no Range is applied).
  bool chunked = false;

  // Builders, as designated initializers of this record trip -Wmissing-field-initializers.
  [[nodiscard]] static ScriptedResponse Code(int status, std::string body = "") {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  [[nodiscard]] static ScriptedResponse Hold() {
    ScriptedResponse r;
    r.no_answer = true;
    return r;
  }
  // Status 200 and the head of a 1000-byte body, then silence until the fake stops (a stalled transfer).
  [[nodiscard]] static ScriptedResponse StallAfterHead() {
    ScriptedResponse r;
    r.stream = std::make_shared<const std::string>(1000, 'a');
    r.chunk_delay = std::chrono::hours(1);
    return r;
  }
  ScriptedResponse& WithHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  ScriptedResponse& WithDelay(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
};

// Cipher suites for HttpFake::Tls12Only, each with whether the suite's clients may take it.
struct OfferedSuites {
  const char* ciphers;
  bool secure;
};
inline constexpr OfferedSuites kOfferedTls12Suites[] = {
    {"ECDHE-ECDSA-AES128-SHA", false},     // CBC with SHA-1
    {"ECDHE-ECDSA-AES256-SHA384", false},  // CBC with SHA-384
    {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
};

class HttpFake {
 public:
  struct Options {
    bool tls = false;         // serve HTTPS with a server certificate for 127.0.0.1 and localhost
    bool keep_bodies = true;  // false: count body bytes only (large uploads in benchmarks)
    // With tls: when set, speak TLS 1.2 only and offer just these cipher suites (an OpenSSL cipher list),
    // to play a server whose only suites are weak ones.
    std::string tls12_only_ciphers = "";
  };
  [[nodiscard]] static Options Tls() {
    Options o;
    o.tls = true;
    return o;
  }
  [[nodiscard]] static Options Tls12Only(std::string ciphers) {
    Options o = Tls();
    o.tls12_only_ciphers = std::move(ciphers);
    return o;
  }
  HttpFake();
  explicit HttpFake(Options options);
  ~HttpFake();
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  // Binds a free loopback port and serves on a thread of its own.
  [[nodiscard]] Status Start();
  void Stop();

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https for TLS).
  [[nodiscard]] std::string Url(std::string_view path = "/") const;
  // The PEM file of the CA that signed the server certificate (TLS only), and of an unrelated CA.
  [[nodiscard]] const std::string& ca_file() const { return ca_file_; }
  [[nodiscard]] const std::string& other_ca_file() const { return other_ca_file_; }

  // Answers are taken from the queue in order; when it is empty, from the handler if one is set, else the
  // default answer (200, empty body).
  void Enqueue(ScriptedResponse response);
  void SetDefault(ScriptedResponse response);
  void SetHandler(std::function<ScriptedResponse(const RecordedRequest&)> handler);

  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  [[nodiscard]] size_t RequestCount() const;
  // Waits until at least n requests have arrived.
  [[nodiscard]] bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Lets every held request go (they then answer 503), and bodies be read again.
  void ReleaseHeld();
  // From now on, a request body is read up to this many bytes, then no more until ReleaseHeld.
  void StopReadingAfter(int64_t bytes);
  // Body bytes read so far over all requests, also of requests still being read.
  [[nodiscard]] int64_t BodyBytesRead() const;
  // Waits until at least n body bytes have been read in all.
  [[nodiscard]] bool WaitForBodyBytes(int64_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  ScriptedResponse Next(const RecordedRequest& request);

  const Options options_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string dir_;
  std::string ca_file_;
  std::string other_ca_file_;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<ScriptedResponse> queue_;                               // guarded by mu_
  ScriptedResponse default_;                                         // guarded by mu_
  std::function<ScriptedResponse(const RecordedRequest&)> handler_;  // guarded by mu_
  std::vector<RecordedRequest> requests_;                            // guarded by mu_
  uint64_t release_generation_ = 0;                                  // guarded by mu_
  int64_t stop_reading_after_ = -1;                                  // guarded by mu_
  int64_t body_bytes_read_ = 0;                                      // guarded by mu_
  bool stopping_ = false;                                            // guarded by mu_
};

}  // namespace zavo::testing
