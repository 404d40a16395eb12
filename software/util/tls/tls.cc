/*
 * Picks the TLS settings for a broker connection from the scheme of its address. SoftwareTls
 * parses the address and calls NewTLSConfig for TLS schemes only.
 */
#include "software/util/tls/tls.h"

#include <unistd.h>

#include "agent/client/broker_tls.h"

namespace zavo::software {

Result<mqtt::TlsOptions> NewTLSConfig(const std::string& ca_cert, const std::string& cert,
                                      const std::string& key) {
  // Joined into one string so that the whole line goes out in a single write call.
  const std::string line = "NewTLS CONFIG! " + ca_cert + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  return agent::BrokerTlsConfig(ca_cert, cert, key, agent::CaFile::kRequired);
}

Result<std::optional<mqtt::TlsOptions>> SoftwareTls(const agent::BrokerConfig& broker) {
  auto address = mqtt::ParseAddress(broker.Broker);
  if (!address) return Fail(address.error());
  // An empty optional is a success meaning no TLS; the certificate paths are not looked at then.
  if (!mqtt::IsTlsScheme(address->scheme)) return std::optional<mqtt::TlsOptions>();
  auto tls = NewTLSConfig(broker.CaCert, broker.ClientCert, broker.ClientKey);
  if (!tls) return Fail(tls.error());
  return std::optional<mqtt::TlsOptions>(*tls);
}

}  // namespace zavo::software
