#include "testing/http_fake.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/base/text.h"
#include "testing/certificate.h"

namespace zavo::testing {
namespace {

// A CA certificate, or a certificate for a server on the loopback address, for `key`, signed by the
// issuer (self-signed when issuer is null).
Result<OwnedCert> MakeCert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                           bool ca) {
  // Clients compare the address they dial with the subject alternative names, so both the IP
  // address and localhost are listed. The CA variant needs CA:TRUE and keyCertSign to be accepted
  // as an issuer.
  const Extensions extensions = ca ? Extensions{{NID_basic_constraints, "critical,CA:TRUE"},
                                                {NID_key_usage, "critical,keyCertSign,cRLSign"}}
                                   : Extensions{{NID_basic_constraints, "CA:FALSE"},
                                                {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                                {NID_ext_key_usage, "serverAuth"}};
  return SignedCertificate(key, common_name, extensions, issuer, issuer_key, -3600, 7L * 24 * 3600);
}

bool WritePem(const std::string& path, X509* cert) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  return ok;
}

// For requests served through a content reader, req.body is still empty here and ReadBody fills in
// the body afterwards.
RecordedRequest Record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  r.path = req.path;
  for (const auto& [k, v] : req.headers) {
    // httplib adds these for its own bookkeeping; they were not sent by the client.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.headers.emplace_back(k, v);
  }
  r.body = req.body;
  r.remote_port = req.remote_port;
  return r;
}

}  // namespace

// Keeps the httplib types out of the header. The functions are static and take the fake; as
// members of a nested struct they may use its private fields.
struct HttpFake::Impl {
  // Null until Start, which is why Stop checks it.
  std::unique_ptr<httplib::Server> server;

  // The steps of Start: a TLS server with certificates made for it, the handlers of every method, the
  // listening thread.
  static Status MakeTlsServer(HttpFake& f);
  static void Route(HttpFake& f);
  static Status Listen(HttpFake& f);
  // What a handler does: reads the body (stalling where the test asks), records the request and answers
  // it as scripted.
  static void ReadBody(HttpFake& f, const httplib::Request& req, const httplib::ContentReader& reader,
                       RecordedRequest& recorded);
  static void Answer(HttpFake& f, RecordedRequest recorded, httplib::Response& res);
  static void StreamBody(HttpFake& f, const ScriptedResponse& answer, httplib::Response& res);
};

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

// Tells a header sent with an empty value from one that was not sent; Header returns an empty
// string for both.
bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return true;
  return false;
}

HttpFake::HttpFake() : HttpFake(Options{}) {}
HttpFake::HttpFake(Options options) : options_(options), impl_(std::make_unique<Impl>()) {}

// The server must have stopped before the members its handlers use are destroyed. dir_ is set only
// for TLS, and the error_code overload keeps a failed removal from throwing out of the destructor.
HttpFake::~HttpFake() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Status HttpFake::Start() {
  if (options_.tls) {
    ZAVO_RETURN_IF_ERROR(Impl::MakeTlsServer(*this));
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  // The handlers are registered before the server listens, so the first request already finds
  // them.
  Impl::Route(*this);
  return Impl::Listen(*this);
}

Status HttpFake::Impl::MakeTlsServer(HttpFake& f) {
  // mkdtemp overwrites the X's in place, so it needs a writable string. dir_ is set right after
  // it, so the destructor removes the directory even if a later step fails.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zavo-httpfake-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail("cannot make a directory for the certificates");
  f.dir_ = tmpl;
  OwnedKey ca_key(EVP_EC_gen("P-256")), server_key(EVP_EC_gen("P-256")), other_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key || !other_key) return Fail("cannot make keys");
  auto ca = MakeCert("zavo test CA", ca_key.get(), nullptr, nullptr, true);
  if (!ca) return std::unexpected(ca.error());
  // This CA signs nothing here: a client that trusts only it must reject the server.
  auto other = MakeCert("zavo unrelated CA", other_key.get(), nullptr, nullptr, true);
  if (!other) return std::unexpected(other.error());
  auto server_cert = MakeCert("127.0.0.1", server_key.get(), ca->get(), ca_key.get(), false);
  if (!server_cert) return std::unexpected(server_cert.error());
  f.ca_file_ = f.dir_ + "/ca.pem";
  f.other_ca_file_ = f.dir_ + "/other-ca.pem";
  if (!WritePem(f.ca_file_, ca->get()) || !WritePem(f.other_ca_file_, other->get())) {
    return Fail("cannot write the CA files");
  }
  // OpenSSL counts references to the certificate and key, so the local owners may let go of theirs
  // when this function returns.
  f.impl_->server = std::make_unique<httplib::SSLServer>(server_cert->get(), server_key.get());
  auto& ssl_server = static_cast<httplib::SSLServer&>(*f.impl_->server);
  if (!ssl_server.is_valid()) return Fail("cannot set up the TLS server");
  if (!f.options_.tls12_only_ciphers.empty()) {
    SSL_CTX* ctx = ssl_server.ssl_context();
    // The cipher list governs TLS 1.2 and older only. Without the version cap, a client could
    // negotiate TLS 1.3, whose suites are configured separately, and bypass the list.
    if (SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, f.options_.tls12_only_ciphers.c_str()) != 1) {
      // The OpenSSL error queue belongs to the thread; entries left behind could be taken for the
      // failure of a later, unrelated call.
      ERR_clear_error();
      return Fail("cannot restrict the TLS server to " + f.options_.tls12_only_ciphers);
    }
  }
  return kOk;
}

void HttpFake::Impl::Route(HttpFake& f) {
  httplib::Server& s = *f.impl_->server;
  auto handle = [&f](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded = Record(req);
    recorded.body_bytes = static_cast<int64_t>(recorded.body.size());
    Answer(f, std::move(recorded), res);
  };
  // Requests with bodies are read piece by piece, so that reading can stall and large bodies need not
  // be kept.
  auto handle_body = [&f](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    RecordedRequest recorded = Record(req);
    // The request is added to the list in Answer, after its body has been read. While a body is
    // stalled, WaitForRequests does not see the request; WaitForBodyBytes shows the progress
    // instead.
    ReadBody(f, req, reader, recorded);
    Answer(f, std::move(recorded), res);
  };
  s.Get(".*", handle);
  s.Post(".*", handle_body);
  s.Put(".*", handle_body);
  s.Patch(".*", handle_body);
  s.Delete(".*", handle);
  s.Options(".*", handle);
}

void HttpFake::Impl::ReadBody(HttpFake& f, const httplib::Request& req, const httplib::ContentReader& reader,
                              RecordedRequest& recorded) {
  int64_t read = 0;
  // Accounts for one piece of the body and blocks once the limit is reached. The limit is compared
  // with what was read before this piece, so a piece that crosses it still counts whole: with a
  // limit of 1000 and pieces of 600, two pass and the third waits at 1200.
  auto take = [&](size_t len) {
    std::unique_lock lock(f.mu_);
    // Remembering the generation lets a release free this wait even if the test sets a new limit
    // before the thread wakes up.
    const uint64_t gen = f.release_generation_;
    f.cv_.wait(lock, [&] {
      return f.stopping_ || f.release_generation_ != gen || f.stop_reading_after_ < 0 ||
             read < f.stop_reading_after_;
    });
    // False makes httplib give up on the body, so a stalled upload does not hold up Stop.
    if (f.stopping_) return false;
    read += static_cast<int64_t>(len);
    f.body_bytes_read_ += static_cast<int64_t>(len);
    lock.unlock();
    f.cv_.notify_all();
    return true;
  };
  const bool keep = f.options_.keep_bodies;
  if (req.is_multipart_form_data()) {
    reader(
        [&](const httplib::MultipartFormData& part) {
          // Called at the start of each part; the data that follows belongs to the last entry of
          // parts. Without keep_bodies the parts are still listed, with empty content.
          recorded.parts.push_back({part.name, part.filename, part.content_type, ""});
          return true;
        },
        [&](const char* data, size_t len) {
          if (!take(len)) return false;
          if (keep && !recorded.parts.empty()) recorded.parts.back().content.append(data, len);
          return true;
        });
  } else {
    reader([&](const char* data, size_t len) {
      if (!take(len)) return false;
      if (keep) recorded.body.append(data, len);
      return true;
    });
  }
  // For a multipart body this is the sum of the part contents, without boundaries and part
  // headers.
  recorded.body_bytes = read;
}

void HttpFake::Impl::Answer(HttpFake& f, RecordedRequest recorded, httplib::Response& res) {
  // A release from the moment the request is counted lets it go: a test waits for the count, then
  // releases, and that may come before the answer is chosen.
  uint64_t gen = 0;
  {
    std::lock_guard lock(f.mu_);
    f.requests_.push_back(recorded);
    gen = f.release_generation_;
  }
  f.cv_.notify_all();
  const ScriptedResponse answer = f.Next(recorded);
  if (answer.delay.count() > 0) {
    std::unique_lock lock(f.mu_);
    // Only stopping cuts the delay short; ReleaseHeld does not. With no_answer set as well, the
    // delay runs first and the hold follows.
    f.cv_.wait_for(lock, answer.delay, [&] { return f.stopping_; });
  }
  if (answer.no_answer) {
    std::unique_lock lock(f.mu_);
    f.cv_.wait(lock, [&] { return f.stopping_ || f.release_generation_ != gen; });
    res.status = 503;
    return;
  }
  res.status = answer.status;
  for (const auto& [k, v] : answer.headers) res.set_header(k, v);
  if (answer.stream) {
    StreamBody(f, answer, res);
    return;
  }
  // set_content also sets a Content-Type, so a 204 without a body is left alone. Other statuses
  // get the header even when the body is empty.
  if (!answer.body.empty() || answer.status != 204) res.set_content(answer.body, answer.content_type.c_str());
}

void HttpFake::Impl::StreamBody(HttpFake& f, const ScriptedResponse& answer, httplib::Response& res) {
  // The provider runs after the handler has returned, when `answer` is gone, so it captures its
  // own share of the data and copies of the settings.
  const auto data = answer.stream;
  // A chunk of 0 would write nothing and never get further.
  const size_t chunk = std::max<size_t>(answer.chunk, 1);
  const auto pause = answer.chunk_delay;
  // Without a cut the limit is one past the end, which no offset reaches: for 1000 bytes the
  // offset stops at 1000 and the limit is 1001.
  const size_t cut = answer.cut_after.value_or(data->size() + 1);
  auto piece = [&f, data, chunk, pause, cut](size_t offset, httplib::DataSink& sink) {
    if (offset >= cut) return false;
    if (pause.count() > 0) {
      std::unique_lock lock(f.mu_);
      if (f.cv_.wait_for(lock, pause, [&] { return f.stopping_; })) return false;
    }
    if (offset >= data->size()) {
      sink.done();
      return true;
    }
    // The last piece shrinks to end exactly at the cut: with 5000 bytes, chunk 400 and cut 1000
    // the pieces are 400, 400 and 200. The next call then returns false, which makes httplib drop
    // the connection.
    const size_t n = std::min({chunk, data->size() - offset, cut - offset});
    return sink.write(data->data() + offset, n);
  };
  if (answer.chunked) {
    res.set_chunked_content_provider(answer.content_type.c_str(), piece);
  } else {
    // The whole size is announced even when a cut is set, so the client can tell that the body
    // ended early.
    res.set_content_provider(
        data->size(), answer.content_type.c_str(),
        [piece](size_t offset, size_t, httplib::DataSink& sink) { return piece(offset, sink); });
  }
}

Status HttpFake::Impl::Listen(HttpFake& f) {
  httplib::Server& s = *f.impl_->server;
  // Idle kept-alive connections hold a server thread until this time-out, also when the fake stops.
  s.set_keep_alive_timeout(1);
  // Headers and body go out in separate writes: without this, delayed acknowledgements add ~40 ms per answer.
  s.set_tcp_nodelay(true);
  // Binding happens on the calling thread, so port_ is known, and a failure reported, before the
  // listening thread exists.
  f.port_ = s.bind_to_any_port("127.0.0.1");
  if (f.port_ <= 0) return Fail("cannot bind a loopback port");
  f.thread_ = std::thread([&s] { s.listen_after_bind(); });
  // A stop that comes before the loop runs would be lost: wait until it does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!s.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) return Fail("the HTTP fake did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return kOk;
}

// stopping_ is set before the server is told to stop, because the listening thread ends only after
// the running handlers return, and a held one would otherwise keep the join waiting. The flag
// stays set, so a stopped fake no longer holds requests. A second call, as from the destructor,
// finds no thread to join.
void HttpFake::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (impl_->server) impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

// The path is appended as it is, so it needs its leading slash. The port is known only after
// Start.
std::string HttpFake::Url(std::string_view path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

void HttpFake::Enqueue(ScriptedResponse response) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(response));
}

void HttpFake::SetDefault(ScriptedResponse response) {
  std::lock_guard lock(mu_);
  default_ = std::move(response);
}

void HttpFake::SetHandler(std::function<ScriptedResponse(const RecordedRequest&)> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

// Each queued answer serves one request. The handler is copied and called without the lock, so it
// may itself call methods of the fake that take mu_; requests served in parallel may run it at the
// same time.
ScriptedResponse HttpFake::Next(const RecordedRequest& request) {
  std::function<ScriptedResponse(const RecordedRequest&)> handler;
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      ScriptedResponse r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    if (!handler_) return default_;
    handler = handler_;
  }
  return handler(request);
}

std::vector<RecordedRequest> HttpFake::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t HttpFake::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool HttpFake::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpFake::ReleaseHeld() {
  {
    std::lock_guard lock(mu_);
    // A counter rather than a flag: waiting requests see it differ from the value they noted,
    // while requests that arrive later note the new value and are held again, with nothing to
    // reset.
    ++release_generation_;
    stop_reading_after_ = -1;
  }
  cv_.notify_all();
}

void HttpFake::StopReadingAfter(int64_t bytes) {
  std::lock_guard lock(mu_);
  // The limit applies to each request's own count, not to the total in body_bytes_read_. With 0, a
  // body stalls before its first piece is counted; a negative value means no limit.
  stop_reading_after_ = bytes;
}

int64_t HttpFake::BodyBytesRead() const {
  std::lock_guard lock(mu_);
  return body_bytes_read_;
}

bool HttpFake::WaitForBodyBytes(int64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return body_bytes_read_ >= n; });
}

}  // namespace zavo::testing
