# The process-wide HTTP client on libcurl.
zavo_library(zavo_http SOURCES ${CMAKE_CURRENT_LIST_DIR}/client.cc DEPS zavo_base zavo_tls CURL::libcurl fmt::fmt)
zavo_test(http_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cc DEPS zavo_http zavo_testing_http
          LABELS integration)
