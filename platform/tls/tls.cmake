# OpenSSL's functions for the suite's own code, each loading the library at its first call
# (openssl_on_demand.cc). Every program and layer links this instead of OpenSSL, so a program that never
# uses TLS, a digest or the cipher never loads OpenSSL. A static library of hidden functions: each binary
# that calls them holds its own copy, and the shared layers do not export them.
add_library(zavo_openssl STATIC ${CMAKE_CURRENT_LIST_DIR}/openssl_on_demand.cc)
target_include_directories(zavo_openssl PUBLIC ${OPENSSL_INCLUDE_DIR})
target_link_libraries(zavo_openssl PUBLIC ${CMAKE_DL_LIBS})
# The TLS settings of every client connection of the suite.
zavo_library(zavo_tls SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_defaults.cc ${CMAKE_CURRENT_LIST_DIR}/ca_certificates.cc ${CMAKE_CURRENT_LIST_DIR}/load.cc DEPS zavo_base zavo_openssl fmt::fmt)
# The CA index holds a type of the file's own: compiled alone (see bus.cmake's router.cc).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ca_certificates.cc PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
zavo_test(ca_certificates_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ca_certificates_test.cc
          DEPS zavo_tls zavo_http zavo_testing_http LABELS integration)
