/*
 * Runs a real mosquitto process for tests from generated settings and certificates, and learns
 * what the broker did by parsing its log file. Start turns the Config into text that is the same
 * for each launch and keeps it in config_.extra; Launch puts the listener lines around it, starts
 * the process and waits until it is ready. Restart stops the process and calls Launch again with
 * the same port and directory, so the log grows across runs and the queries on it count from the
 * first start. The certificates are made once per process under a mutex and shared by all brokers,
 * while MakeTestCertificate signs further ones into a directory of the test's choice.
 */
#include "testing/mosquitto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "testing/certificate.h"
#include "testing/paths.h"

namespace zavo::testing {
namespace {

using namespace std::chrono_literals;

// Runs a helper program to its end, for at most 60 seconds. A non-zero exit code becomes an error
// that carries the program's output, so a failed preparation step explains itself in the test's
// message.
Status RunTool(const std::string& program, std::vector<std::string> args, const std::string& dir = {}) {
  ProcessUnderTest::Launch launch;
  launch.program = program;
  launch.args = std::move(args);
  launch.dir = dir;
  auto p = ProcessUnderTest::Start(std::move(launch));
  if (!p) return std::unexpected(p.error());
  auto st = (*p)->Wait(60s);
  if (!st) return Fail(program + ": timed out");
  if (st->exit_code != 0)
    return Fail(fmt::format("{} failed ({}): {}", program, st->exit_code, (*p)->output()));
  return kOk;
}

// A key or certificate read from a PEM file by OpenSSL's reader of that kind.
template <class T, void (*Free)(T*)>
Result<Owned<T, Free>> LoadPem(const std::string& path, T* (*read)(FILE*, T**, pem_password_cb*, void*),
                               const char* what) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return Fail("cannot open " + path);
  // No password callback is given: the keys that WriteCertificate writes are not encrypted.
  Owned<T, Free> out(read(f, nullptr, nullptr, nullptr));
  // Closed before the result is checked, so the failure path below leaves no open file behind.
  std::fclose(f);
  if (!out) return Fail(fmt::format("cannot read the {} {}", what, path));
  return out;
}
Result<OwnedKey> LoadKey(const std::string& path) {
  return LoadPem<EVP_PKEY, EVP_PKEY_free>(path, PEM_read_PrivateKey, "key");
}
Result<OwnedCert> LoadCert(const std::string& path) {
  return LoadPem<X509, X509_free>(path, PEM_read_X509, "certificate");
}

// Writes the certificate and its key as PEM files; the key as "PRIVATE KEY" with pkcs8, else as the
// openssl tool writes a key it makes: in the form of its kind ("EC PRIVATE KEY"), for the owner only.
Status WriteCertificate(const std::string& cert_path, X509* cert, const std::string& key_path, EVP_PKEY* key,
                        bool pkcs8) {
  FILE* c = std::fopen(cert_path.c_str(), "w");
  FILE* k = std::fopen(key_path.c_str(), "w");
  // From here on `written` carries the first failure through: a later step runs only if those
  // before it succeeded, and both files are closed at the end in either case.
  bool written = c != nullptr && k != nullptr && PEM_write_X509(c, cert) == 1;
  if (written && pkcs8) {
    // The null cipher and password leave the key unencrypted, so a broker or client can load it
    // without a prompt.
    written = PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  } else if (written) {
    // PEM_write_PrivateKey yields the PKCS#8 form, so the form specific to the key's kind needs an
    // encoder. The selection EVP_PKEY_KEYPAIR includes the private part.
    Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
    written = encoder && OSSL_ENCODER_to_fp(encoder.get(), k) == 1 && ::fchmod(::fileno(k), 0600) == 0;
  }
  // Either pointer may be null when only one of the two files could be opened.
  if (c != nullptr) std::fclose(c);
  if (k != nullptr) std::fclose(k);
  if (!written) return Fail("cannot write " + cert_path);
  return kOk;
}

// Issues two unrelated self-signed CAs and then two server certificates under the first. Any
// failure ends the whole run, so a caller gets either the full set of files or an error.
// GetTestCertificates calls this once, under its lock.
Result<TestCertificates> MakeCertificates() {
  // Made once per test process and removed when it ends: it holds a CA and servers' private keys.
  static TempTree tree;
  // The reference stays valid after the return because the tree is static; the paths handed out
  // below depend on that tree as well.
  const std::string& d = tree.root();
  // In a self-signed certificate the authority key identifier repeats the certificate's own
  // subject key identifier, so keep that entry first.
  const Extensions ca_extensions = {{NID_subject_key_identifier, "hash"},
                                    {NID_authority_key_identifier, "keyid:always"},
                                    {NID_basic_constraints, "critical,CA:TRUE"},
                                    {NID_key_usage, "critical,keyCertSign,cRLSign"}};
  // The two server certificates differ only in their names, so a client's refusal of the wrong-san
  // one comes down to the name check.
  auto server_extensions = [](const std::string& san) -> Extensions {
    return {{NID_subject_alt_name, san},
            {NID_basic_constraints, "CA:FALSE"},
            {NID_ext_key_usage, "serverAuth"},
            {NID_subject_key_identifier, "hash"},
            {NID_authority_key_identifier, "keyid:always"}};
  };
  // Signing needs the issuer's key and certificate together, so both are handed back and stay
  // owned by the caller for as long as it issues more.
  struct Issued {
    OwnedKey key;
    OwnedCert cert;
  };
  // A new key and its certificate, valid for two days from now, written as <name>.crt and <name>.key.
  auto issue = [&d](const std::string& name, const std::string& cn, const Extensions& extensions,
                    const Issued* issuer) -> Result<Issued> {
    OwnedKey key(EVP_EC_gen("P-256"));
    if (!key) return Fail("cannot make a key");
    // Without an issuer both pointers are null, which makes the certificate self-signed. The
    // validity runs from 0 to 2 * 86400 = 172800 seconds from now.
    auto cert = SignedCertificate(key.get(), cn, extensions, issuer ? issuer->cert.get() : nullptr,
                                  issuer ? issuer->key.get() : nullptr, 0, 2 * 86400);
    if (!cert) return std::unexpected(cert.error());
    ZAVO_RETURN_IF_ERROR(
        WriteCertificate(d + "/" + name + ".crt", cert->get(), d + "/" + name + ".key", key.get(), false));
    return Issued{std::move(key), std::move(*cert)};
  };
  auto ca = issue("ca", "zavo test CA", ca_extensions, nullptr);
  if (!ca) return std::unexpected(ca.error());
  // Same extensions as the first CA but a key of its own, so it is a proper CA that none of the
  // server certificates chain to. Only its files are needed afterwards.
  if (auto wrong_ca = issue("wrong-ca", "zavo wrong CA", ca_extensions, nullptr); !wrong_ca)
    return std::unexpected(wrong_ca.error());
  // Each name is also the stem of the files, so it must agree with the paths filled in below.
  for (const auto& [name, san] : {std::pair<std::string, std::string>{"server", "DNS:localhost,IP:127.0.0.1"},
                                  {"wrong-san", "DNS:wrong.example"}}) {
    if (auto server = issue(name, "zavo test server", server_extensions(san), &*ca); !server)
      return std::unexpected(server.error());
  }
  TestCertificates c;
  c.ca_file = d + "/ca.crt";
  c.ca_key = d + "/ca.key";
  c.wrong_ca_file = d + "/wrong-ca.crt";
  c.server_cert = d + "/server.crt";
  c.server_key = d + "/server.key";
  c.wrong_san_cert = d + "/wrong-san.crt";
  c.wrong_san_key = d + "/wrong-san.key";
  return c;
}

// The device's broker settings for a test broker in `dir`: every line of device/broker/zavo.conf but
// its listener, its password file taken from below the root and its ACL from device/broker, each
// copied into dir (the password file with the test's users added, the ACL with the test's lines). A
// Unix socket listener becomes the broker's own socket in dir (Config::unix_socket); the test's port
// takes the place of a TCP one. The options that mosquitto takes per listener go to listener_options,
// which follow each listener of the test's broker.
Result<std::string> DeviceBrokerSettings(TempTree& dir, MosquittoBroker::Config& config,
                                         std::string& listener_options) {
  static const std::set<std::string> kListenerOptions = {"use_username_as_clientid", "max_connections",
                                                         "mount_point", "protocol"};
  auto installed = ReadFile(SourcePath("device/broker/zavo.conf"));
  if (!installed) return std::unexpected(installed.error());
  std::string conf;
  for (const auto& raw : Split(*installed, '\n')) {
    const std::string line(TrimSpace(raw));
    if (line.empty() || line.starts_with('#')) continue;
    // Without a space in the line, find returns npos and the whole line is the key; the value is
    // then empty.
    const std::string key = line.substr(0, line.find(' '));
    const std::string value(TrimSpace(line.substr(key.size())));
    if (key == "listener") {
      // Port 0 with a path is mosquitto's form of a Unix socket listener: "listener 0 /run/x.sock"
      // gives the value "0 /run/x.sock". The flag set in the caller's config makes Launch add a
      // socket listener; the line itself is dropped in any case.
      if (value.starts_with("0 /")) config.unix_socket = true;
      continue;
    }
    if (kListenerOptions.contains(key)) {
      // Held apart because mosquitto applies these to the listener named before them, and the
      // listener lines are written only in Launch.
      listener_options += line + "\n";
      continue;
    }
    if (key == "password_file") {
      // Joined without a separator, so the value has to be an absolute path: root "/tmp/r" and
      // "/etc/x/passwd" give "/tmp/r/etc/x/passwd".
      auto passwords = ReadFile(config.device_root + value);
      if (!passwords) return WrapErr(passwords, "the set-up step's password file");
      ZAVO_RETURN_IF_ERROR(dir.WriteFile("passwd", *passwords, 0600));
      for (const auto& [user, password] : config.users) {
        // Works on the copy, so the file below device_root stays as the set-up step left it. With
        // -b the password comes from the command line, so the tool does not prompt.
        ZAVO_RETURN_IF_ERROR(
            RunTool("/usr/bin/mosquitto_passwd", {"-b", dir.Path("passwd"), user, password}));
      }
      conf += "password_file " + dir.Path("passwd") + "\n";
    } else if (key == "acl_file") {
      // Only the file name counts, since the ACL comes from the source tree: "/etc/x/broker.acl"
      // becomes "broker.acl". With no slash, npos + 1 wraps to 0 and the whole value is used.
      auto acl = ReadFile(SourcePath("device/broker/" + value.substr(value.rfind('/') + 1)));
      if (!acl) return std::unexpected(acl.error());
      // The newline in between starts the test's lines on a line of their own even if the
      // installed file does not end with one.
      ZAVO_RETURN_IF_ERROR(dir.WriteFile("acl", *acl + "\n" + config.acl));
      conf += "acl_file " + dir.Path("acl") + "\n";
    } else {
      conf += line + "\n";
    }
  }
  return conf;
}

// A single attempt without waiting; Launch repeats it. The address is zeroed and at most its size
// less one byte is copied, so the path stays terminated.
bool UnixSocketAccepts(const std::string& path) {
  const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

// Picks the signer in this order: its own key if self_signed, else the certificate named by
// issuer, else the test CA. An issuer is read back from its files in dir, so it must have been
// made there first, with ca set if it is to be accepted as a CA.
Status MakeTestCertificate(const TempTree& dir, const std::string& name, CertificateOptions options) {
  auto certs = GetTestCertificates();
  if (!certs) return std::unexpected(certs.error());
  OwnedKey key(EVP_EC_gen("P-256"));
  if (!key) return Fail("cannot make a key");
  // Left empty for a self-signed certificate; SignedCertificate then gets null for both, as it
  // does for the CAs above.
  OwnedCert ca;
  OwnedKey ca_key;
  if (!options.self_signed) {
    const bool own = !options.issuer.empty();
    auto c = LoadCert(own ? dir.Path(options.issuer + ".crt") : certs->ca_file);
    if (!c) return std::unexpected(c.error());
    auto k = LoadKey(own ? dir.Path(options.issuer + ".key") : certs->ca_key);
    if (!k) return std::unexpected(k.error());
    ca = std::move(*c);
    ca_key = std::move(*k);
  }
  // No extended key usage is set, which leaves the certificate open to both the server and the
  // client role.
  Extensions extensions = {{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}};
  if (options.ca) {
    extensions.push_back({NID_basic_constraints, "critical,CA:TRUE"});
    extensions.push_back({NID_key_usage, "critical,keyCertSign,cRLSign"});
  }
  auto cert =
      SignedCertificate(key.get(), name, extensions, ca.get(), ca_key.get(), options.from, options.till);
  if (!cert) return std::unexpected(cert.error());
  return WriteCertificate(dir.Path(name + ".crt"), cert->get(), dir.Path(name + ".key"), key.get(), true);
}

// The outcome is kept whether good or bad: after a failure each later call returns the same error
// without another try. The lock is held while the files are made, so concurrent first callers wait
// for one set and do not make two.
Result<TestCertificates> GetTestCertificates() {
  static std::mutex mu;
  static std::optional<Result<TestCertificates>> made;
  std::lock_guard lock(mu);
  if (!made) made = MakeCertificates();
  return *made;
}

// Binding to port 0 lets the kernel choose, and getsockname tells what it chose. The descriptor
// closes on return, which frees the port for the broker. Returns 0 if any step fails.
int FreeLoopbackPort() {
  const UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  return port;
}

// The descriptor stays in fd_, which keeps the port taken until the object is destroyed. If any
// step fails, port_ remains 0, so a test can check port() first.
ClosedPort::ClosedPort() {
  fd_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
}

std::string ClosedPort::tcp_address() const { return fmt::format("tcp://127.0.0.1:{}", port_); }

// Tries a connect, then sleeps 1, 2, 4, 8, 16, 32 and from then on 50 ms between tries. The
// deadline is looked at only before a try, so the call can overrun by a pause, and a zero time-out
// returns false without trying.
bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = 1ms;
  while (std::chrono::steady_clock::now() < deadline) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Closed before the pause, so no probe connection is held open while waiting.
    fd.Reset();
    if (ok) return true;
    // Polling a port that nobody signals on; the pause grows to keep the loop cheap.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, 50ms);
  }
  return false;
}

Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::Start() { return Start(Config{}); }

Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::Start(Config config) {
  std::unique_ptr<MosquittoBroker> b(new MosquittoBroker());
  b->config_ = std::move(config);
  // "user root" stops a mosquitto started as root from switching to another account, which might
  // not be able to read the files here. The full log is needed, not a convenience: Launch,
  // WaitForSubscription and the PUBLISH queries all read it. With persistence off, sessions and
  // retained messages do not outlive a Restart.
  std::string conf = "user root\npersistence false\nlog_dest file " + b->dir_.Path("mosquitto.log") +
                     "\nlog_type all\nconnection_messages true\n";
  if (b->config_.mode == Mode::kDevice) {
    // Besides returning settings, this may set config_.unix_socket and fills listener_options_, so
    // it has to run before the first Launch.
    auto device = DeviceBrokerSettings(b->dir_, b->config_, b->listener_options_);
    if (!device) return WrapErr(device, "cannot lay out the device's broker settings");
    conf += *device;
  } else {
    // Written out for each of the other modes, so that access does not hang on mosquitto's
    // default. TLS mode allows anonymous clients too; require_certificate is its way to refuse
    // them.
    conf += std::string("allow_anonymous ") + (b->config_.mode == Mode::kPassword ? "false" : "true") + "\n";
  }
  if (b->config_.mode == Mode::kPassword) {
    std::string pw = b->dir_.Path("passwd");
    // mosquitto_passwd -b updates a file that exists, so an empty one is created first. It stays
    // empty, and nobody can log in, if the config names no users.
    if (auto st = b->dir_.WriteFile("passwd", "", 0600); !st) return std::unexpected(st.error());
    for (const auto& [user, password] : b->config_.users) {
      if (auto st = RunTool("/usr/bin/mosquitto_passwd", {"-b", pw, user, password}); !st)
        return std::unexpected(st.error());
    }
    conf += "password_file " + pw + "\n";
  }
  // The finished text replaces config_.extra, so each Launch, also one from Restart, writes the
  // same settings again. The test's own lines come last.
  b->config_.extra = conf + b->config_.extra;
  // A port taken by someone else between the probe and the bind: try a few.
  Status last = Fail("no free port");
  // Each try takes a new port, and any failure counts, not just a taken port. The error returned
  // is that of the fifth try.
  for (int attempt = 0; attempt < 5; ++attempt) {
    b->port_ = FreeLoopbackPort();
    last = b->Launch();
    if (last) return b;
  }
  return std::unexpected(last.error());
}

// Writes the configuration for the current port_, starts the process and waits up to 10 seconds
// for it. On failure process_ is empty again, so the caller can simply call it once more.
Status MosquittoBroker::Launch() {
  // The listener line must come first: the options after it, including the TLS lines below, belong
  // to the listener named last.
  std::string conf = fmt::format("listener {} 127.0.0.1\n", port_) + listener_options_;
  if (config_.mode == Mode::kTls) {
    auto certs = GetTestCertificates();
    if (!certs) return std::unexpected(certs.error());
    std::string cert = config_.wrong_san ? certs->wrong_san_cert : certs->server_cert;
    std::string key = config_.wrong_san ? certs->wrong_san_key : certs->server_key;
    // A certificate of the test's own wins over wrong_san. Only cert_file is tested, so key_file
    // must be set with it.
    if (!config_.cert_file.empty()) {
      cert = config_.cert_file;
      key = config_.key_file;
    }
    // The CA file stays the test CA even with a certificate of the test's own, since it is what
    // client certificates are checked against.
    conf += "cafile " + certs->ca_file + "\ncertfile " + cert + "\nkeyfile " + key +
            "\nrequire_certificate " + (config_.require_certificate ? "true" : "false") + "\n";
  }
  conf += config_.extra;
  // Placed after everything else so that lines in extra still apply to the TCP listener. The
  // per-listener options are repeated, as the socket would not inherit them; the TLS lines are
  // not, so the socket speaks plain MQTT.
  if (config_.unix_socket) conf += "listener 0 " + unix_socket() + "\n" + listener_options_;
  if (auto st = dir_.WriteFile("mosquitto.conf", conf); !st) return st;
  ProcessUnderTest::Launch launch;
  launch.program = "/usr/sbin/mosquitto";
  launch.args = {"-c", dir_.Path("mosquitto.conf")};
  const size_t log_from = log().size();  // a restart appends to the log of the run before
  auto p = ProcessUnderTest::Start(std::move(launch));
  if (!p) return std::unexpected(p.error());
  process_ = std::move(*p);
  // Ready once it says so, after opening all its listeners: a port that accepts could also be another
  // test's server that took the port first, which this broker then failed to bind.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A broker that has already exited, for instance because its port was taken, ends the wait at
    // once and not after 10 seconds.
    if (!process_->Running()) break;
    // The search starts at log_from, so the "running" line of an earlier run cannot pass for this
    // one's.
    if (log().find(" running\n", log_from) == std::string::npos) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    // The process is checked once more after the connects, so a broker that died in the meantime
    // is not reported as ready.
    if (WaitForPort(port_, 100ms) && (!config_.unix_socket || UnixSocketAccepts(unix_socket())) &&
        process_->Running())
      return kOk;
  }
  // Collected before the reset, because the output is read through the process object. The log
  // part covers earlier runs as well.
  std::string out = process_->output() + log();
  process_.reset();
  return Fail("mosquitto did not start: " + out);
}

// Stops the broker before any member is destroyed, so its temporary directory does not go away
// under a running process.
MosquittoBroker::~MosquittoBroker() { Stop(); }

std::string MosquittoBroker::address() const {
  return fmt::format("{}://127.0.0.1:{}", config_.mode == Mode::kTls ? "ssl" : "tcp", port_);
}
std::string MosquittoBroker::localhost_address() const {
  return fmt::format("{}://localhost:{}", config_.mode == Mode::kTls ? "ssl" : "tcp", port_);
}

std::string MosquittoBroker::log() const { return dir_.Read("mosquitto.log"); }

namespace {

// The PUBLISH packets of the log lines "<time>: <verb> PUBLISH <direction> <client> (d0, q1, r0, m7,
// '<topic>', ... (<n> bytes))".
std::vector<MosquittoBroker::ReceivedPublish> PublishLines(const std::string& text, const std::string& mark) {
  // With the mark "Received PUBLISH from c1 (d", a line going on with "0, q1, r0, m7, 'a/b', ...
  // (5 bytes))" gives the topic a/b, QoS 1 and retain false.
  std::vector<MosquittoBroker::ReceivedPublish> out;
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const size_t flags = at + mark.size();
    const size_t open = text.find('\'', flags);
    const size_t close = open == std::string::npos ? open : text.find("', ", open + 1);
    // A line without its closing quote is still being written; parsing stops there and returns the
    // complete entries before it.
    if (close == std::string::npos) break;
    const std::string_view head(text.data() + flags, open - flags);  // "0, q1, r0, m7, "
    // Flags are looked up only in the part before the topic, so a topic such as "q2/r1" cannot
    // change them. With neither q1 nor q2 the QoS is 0.
    out.push_back({text.substr(open + 1, close - open - 1),
                   head.find("q1") != std::string_view::npos   ? 1
                   : head.find("q2") != std::string_view::npos ? 2
                                                               : 0,
                   head.find("r1") != std::string_view::npos});
  }
  return out;
}

}  // namespace

std::vector<MosquittoBroker::ReceivedPublish> MosquittoBroker::PublishesFrom(
    const std::string& client_id) const {
  // The " (d" after the ID ends the match there, so client "c1" does not pick up the lines of
  // "c10".
  return PublishLines(log(), "Received PUBLISH from " + client_id + " (d");
}

std::vector<MosquittoBroker::ReceivedPublish> MosquittoBroker::PublishesTo(
    const std::string& client_id) const {
  return PublishLines(log(), "Sending PUBLISH to " + client_id + " (d");
}

bool MosquittoBroker::WaitForSubscription(const std::string& filter, std::chrono::milliseconds timeout,
                                          size_t count) const {
  // The line "<time>: <client> <qos> <filter>" follows the SUBSCRIBE once the broker holds it.
  const std::string suffix = " " + filter;
  // Counts over the whole log, earlier runs included: to see a client subscribe again after a
  // Restart, pass a count one higher than before. The leading space in the suffix keeps "a/b" from
  // matching "x/a/b", and lines that hold a tab are not counted.
  auto taken = [&] {
    const std::string text = log();
    size_t n = 0, start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // The last line may lack its newline while the broker is writing; it is then compared as it
      // stands.
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + start, end - start);
      if (line.ends_with(suffix) && line.find('\t') == std::string_view::npos) ++n;
      start = end + 1;
    }
    return n >= count;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The log is read before the clock is checked, so even a zero time-out gets one look.
  while (!taken()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Does nothing without a process, so it can follow Kill, a failed Launch or another Stop. It can
// take up to 10 seconds: 5 for the orderly end and 5 after SIGKILL.
void MosquittoBroker::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  if (!process_->Wait(5s)) {
    process_->Signal(SIGKILL);
    (void)process_->Wait(5s);
  }
  process_.reset();
}

void MosquittoBroker::Kill() {
  if (!process_) return;
  process_->Signal(SIGKILL);
  (void)process_->Wait(5s);
  process_.reset();
}

// Also starts a broker that Kill ended, as Stop then has nothing to do. port_ is left alone:
// unlike Start, this keeps trying the same port, because clients reconnect to it.
Status MosquittoBroker::Restart() {
  Stop();
  // The port may linger for a moment after the old process ended.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  Status st = Fail("restart failed");
  // The deadline limits when a try may begin, not when it ends: a Launch begun just before it can
  // wait 10 seconds more, so allow about 20 for the tries.
  while (std::chrono::steady_clock::now() < deadline) {
    st = Launch();
    if (st) return st;
  }
  return st;
}

// Asks the process itself, so a broker that ended by its own doing counts as stopped although
// process_ is still set.
bool MosquittoBroker::running() const { return process_ && process_->Running(); }
int MosquittoBroker::pid() const { return running() ? process_->pid() : 0; }

}  // namespace zavo::testing
