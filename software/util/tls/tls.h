// The TLS settings of the software agent's broker connection (NewTLSConfig), made when the broker
// address names a TLS scheme: the agents' broker TLS rules (agent/client/broker_tls.h) with the CA file
// required, so it is the only source of trusted roots; a client certificate and key are offered when
// either is set. TLS 1.2 or later, the broker's chain and host name always verified.
#pragma once

#include <optional>
#include <string>

#include "agent/config/config.h"
#include "platform/base/error.h"
#include "platform/mqtt/connection.h"

namespace zavo::software {

// Prints "NewTLS CONFIG! <CA path>" on standard output, then checks the files as the connection will use
// them: "failed to load CA: <read error>", "failed to parse CA <path>", "failed to load X509 key pair:
// <reason>".
[[nodiscard]] Result<mqtt::TlsOptions> NewTLSConfig(const std::string& ca_cert, const std::string& cert,
                                                    const std::string& key);

// The link's TLS rule for the software agent: TLS settings for a TLS scheme, none otherwise.
[[nodiscard]] Result<std::optional<mqtt::TlsOptions>> SoftwareTls(const agent::BrokerConfig& broker);

}  // namespace zavo::software
