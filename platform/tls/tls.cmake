# The TLS settings of every client connection of the suite.
zavo_library(zavo_tls SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_defaults.cc ${CMAKE_CURRENT_LIST_DIR}/ca_certificates.cc DEPS zavo_base OpenSSL::SSL fmt::fmt)
