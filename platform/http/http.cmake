# The process-wide HTTP client on libcurl.
zavo_library(zavo_http SOURCES ${CMAKE_CURRENT_LIST_DIR}/client.cc DEPS zavo_base zavo_tls CURL::libcurl fmt::fmt)
# A transfer's bytes go through libcurl and the caller's sink; this code sets requests up.
zavo_compile_for_size(zavo_http)
zavo_test(http_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cc DEPS zavo_http zavo_testing_http
          LABELS integration)
