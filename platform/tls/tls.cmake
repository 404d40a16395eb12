# The TLS settings of every client connection of the suite.
zavo_library(zavo_tls SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_defaults.cc DEPS zavo_base OpenSSL::SSL fmt::fmt)
