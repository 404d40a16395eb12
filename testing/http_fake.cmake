# Certificates made in the test process (a CA and the servers it signs).
zavo_library(zavo_testing_certificate SOURCES ${CMAKE_CURRENT_LIST_DIR}/certificate.cc
             DEPS zavo_base OpenSSL::SSL OpenSSL::Crypto)
# The loopback HTTP(S) fake that plays gateways and servers in tests (cpp-httplib, built with OpenSSL).
if(NOT TARGET PkgConfig::HTTPLIB AND ZAVO_TESTS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
elseif(NOT TARGET PkgConfig::HTTPLIB)
  add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)  # without the tests: nothing links it
endif()
zavo_library(zavo_testing_http SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_fake.cc
             DEPS zavo_testing_certificate zavo_base PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
# The upload endpoint on top of it, with a reader of the uploaded archives.
zavo_library(zavo_testing_upload SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_fake.cc
             DEPS zavo_testing_http PkgConfig::LIBARCHIVE)
