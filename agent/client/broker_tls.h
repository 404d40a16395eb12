// The TLS settings of an agent's local broker connection, from the CA certificate, client certificate and
// client key files of its broker settings (caCert, clientCert, clientKey). One set of rules for every
// agent that uses them: the template agents and zavo-software.
//
// The settings are made only for a broker address whose scheme asks for TLS ("ssl", "tls", "wss", "tcps",
// "mqtts", "mqtt+ssl"); the broker's chain and host name are always verified. The CA file, when given,
// is then the only source of trusted roots; without it the system's roots serve, unless the program
// requires one. A client certificate and key are offered when either is set (the settings check has
// made sure both are). The files are read and checked here, so that a missing or broken one is reported
// before the connection is made.
//
// Thread-safe: no state.
#pragma once

#include <optional>
#include <string>

#include "agent/config/config.h"
#include "platform/base/error.h"
#include "platform/mqtt/connection.h"

namespace zavo::agent {

enum class CaFile { kOptional, kRequired };

// The settings from the three files. Fails with "failed to load CA: <read error>" (also for an empty CA
// path when it is required), "failed to parse CA <path>" (no PEM certificate in it) or "failed to load
// X509 key pair: <reason>".
[[nodiscard]] Result<mqtt::TlsOptions> BrokerTlsConfig(const std::string& ca_cert, const std::string& cert,
                                                       const std::string& key, CaFile ca);

// The settings for the broker address of the settings: made as above for a TLS scheme, none for any other
// scheme or for an address that is no URL (the connection reports that one when it dials).
[[nodiscard]] Result<std::optional<mqtt::TlsOptions>> BrokerTls(const BrokerConfig& broker, CaFile ca);

}  // namespace zavo::agent
