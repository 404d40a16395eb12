#include "connector/config/connections.h"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "connector/config/cipher.h"
#include "connector/config/identity.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/settings/file.h"

namespace zavo::connector {
namespace {

using namespace std::chrono_literals;

// The largest packet either link takes from its broker (mqtt::Options::max_incoming_packet).
constexpr size_t kLinkMaxIncomingPacket = size_t{64} << 20;

mqtt::Options LinkOptions(const std::string& address, const std::string& client_id, bool retain_will) {
  mqtt::Options o;
  o.address = address;
  o.client_id = client_id;
  o.clean_session = true;
  o.keep_alive = 60s;
  o.connect_timeout = 30s;
  o.will = mqtt::Will{kLinkStatusTopic, kLinkStatusWill, 1, retain_will};
  o.auto_reconnect = true;
  o.max_reconnect_interval = 5s;
  o.resubscribe_on_reconnect = true;
  o.resubscribe_timeout = 4s;
  // Both links carry messages of up to 16 MB; on the local link they come as envelopes whose JSON
  // escaping can make them several times larger. Anything beyond is dropped rather than held.
  o.max_incoming_packet = kLinkMaxIncomingPacket;
  return o;
}

// True when the PEM text holds at least one certificate.
bool HoldsCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

// Sleeps for the wait unless a stop is requested first; true when stopped.
bool StoppableWait(std::stop_token stop, std::chrono::milliseconds wait) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, wait, [] { return false; });
  return stop.stop_requested();
}

}  // namespace

std::chrono::milliseconds ConnectWaits::JitteredCloudWait() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> spread(3750, 6250);
  return std::chrono::milliseconds(spread(rng));
}

Result<std::shared_ptr<mqtt::Connection>> CreateMQTTConnection(const CloudSettings& settings,
                                                               std::string_view passphrase,
                                                               std::shared_ptr<log::Logger> logger,
                                                               std::shared_ptr<log::Logger> client_log) {
  auto address = mqtt::ParseAddress(settings.hub.address);
  if (!address) return std::unexpected(address.error());
  std::string client_id = settings.ClientFeature.DevSn.value_or(settings.hub.clientId);
  auto o = LinkOptions(settings.hub.address, client_id, true);
  // A hub under load answers pings late. Ending the link then (and so the connector) would send every
  // device it serves back to connect at once, and make the load worse: the hub gets as long as the
  // keep-alive to show life after a ping, and a hub that is gone is still found within twice the
  // keep-alive.
  o.ping_timeout = o.keep_alive;
  o.client_log = std::move(client_log);
  if (!settings.hub.username.empty()) {
    // Both values are stored encrypted; a plain one fails to decrypt, so say which setting and why.
    auto undecryptable = [](std::string_view setting, const Error& err) {
      return Fail(
          err.Wrap(fmt::format("cannot decrypt the hub setting \"{}\" (it must hold the value encrypted with "
                               "the suite's credential "
                               "cipher, see the README)",
                               setting)));
    };
    auto password = DecryptAES256CBC(settings.hub.password, passphrase);
    if (!password) return undecryptable("password", password.error());
    auto user = DecryptAES256CBC(settings.hub.username, passphrase);
    if (!user) return undecryptable("username", user.error());
    CustomMetadata identity = settings.ClientFeature;
    identity.Servicekey.reset();
    o.username = *user + "$$$$" + EncodeCustomMetadata(identity);
    o.password = *password;
  }
  if (settings.TLS && mqtt::IsTlsScheme(address->scheme)) {
    // CaCert is a key of the file only; "cacert" in any other letter case lands on the flag caCert.
    if (settings.CaCert.empty()) return Fail("failed to load CA: TLS is true but CaCert names no file");
    auto pem = settings::ReadSettingsText(*DefaultEnv(), settings.CaCert);
    if (!pem) return Fail(pem.error().Wrap("failed to load CA"));
    if (!HoldsCertificate(*pem)) return Fail("failed to parse CA " + settings.CaCert);
    o.tls = mqtt::TlsOptions{settings.CaCert};
  }
  return mqtt::NewConnection(std::move(o), std::move(logger));
}

Result<std::shared_ptr<mqtt::Connection>> CreateLocalMQTTConnection(const CloudSettings& settings,
                                                                    std::shared_ptr<log::Logger> logger,
                                                                    std::shared_ptr<log::Logger> client_log) {
  auto o = LinkOptions(settings.local.localAddress, kLocalClientID, false);
  o.client_log = std::move(client_log);
  // The local broker may restart while the cloud goes on sending: what the routes publish meanwhile
  // waits for the link, as much as the copies kept for a resend may hold. The cloud link needs no such
  // hold: losing it stops the connector.
  o.max_offline_messages = o.max_resend_messages;
  o.max_offline_bytes = o.max_resend_bytes;
  // What was held goes out 3 s after the link is back: the agents lost their links with the connector
  // and try again every second (agent/client/exchange.cc), so by then they are back and have their
  // subscriptions renewed, and none misses a command the connector held for it.
  o.held_release_delay = std::chrono::seconds(3);
  if (!settings.local.localUsername.empty()) {
    o.username = settings.local.localUsername;
    o.password = settings.local.localPassword;
  }
  return mqtt::NewConnection(std::move(o), std::move(logger));
}

Status ConnectLocalLink(mqtt::Connection& connection, std::stop_token stop, log::Logger& logger,
                        const ConnectWaits& waits) {
  const log::Fields fields{{"clientid", connection.options().client_id},
                           {"mqtt_url", RedactedUrl(connection.options().address)}};
  bool logged = false;
  while (true) {
    if (stop.stop_requested()) return Fail(kErrCanceled);
    auto st = connection.Connect(stop);
    if (st) return kOk;
    if (st.error().kind() == ErrorKind::kCanceled || stop.stop_requested()) return Fail(kErrCanceled);
    if (!logged) {
      auto f = fields;
      f.push_back({"err", st.error().message()});
      logger.Log(log::Level::kError, "Cannot connect to local broker", f);
      logged = true;
    }
    if (StoppableWait(stop, waits.local_retry)) return Fail(kErrCanceled);
  }
}

ConnectFailure ClassifyConnectFailure(const Error& error) {
  switch (mqtt::ConnackReturnCode(error)) {
    case 1:
    case 2:
    case 5:
      return {kCauseConnectionError, false};
    case 4:
      return {kCauseNotAuthenticated, false};
    default:
      return {kCauseConnectionError, true};
  }
}

Status ConnectCloudLink(mqtt::Connection& connection, std::stop_token stop,
                        const StatusPublisherFunc& publish_status, log::Logger& logger,
                        const ConnectWaits& waits) {
  const log::Fields fields{{"client_id", connection.options().client_id},
                           {"mqtt_url", RedactedUrl(connection.options().address)}};
  while (true) {
    if (stop.stop_requested()) return Fail(kErrCanceled);
    auto st = connection.Connect(stop);
    if (st) return kOk;
    if (st.error().kind() == ErrorKind::kCanceled || stop.stop_requested()) return Fail(kErrCanceled);
    auto f = fields;
    f.push_back({"err", st.error().message()});
    logger.Log(log::Level::kError, "Cannot connect to Hub", f);
    auto failure = ClassifyConnectFailure(st.error());
    if (publish_status) publish_status(failure.cause);
    if (!failure.retry) return st;
    auto wait = waits.cloud_next ? waits.cloud_next() : ConnectWaits::JitteredCloudWait();
    logger.Debugf("Reconnect after {}", FormatDuration(std::chrono::round<std::chrono::seconds>(wait)));
    if (StoppableWait(stop, wait)) return Fail(kErrCanceled);
  }
}

}  // namespace zavo::connector
