# The process-wide HTTP client, on the suite's own streams (platform/net).
zavo_library(zavo_http SOURCES ${CMAKE_CURRENT_LIST_DIR}/client.cc ${CMAKE_CURRENT_LIST_DIR}/internal/response_reader.cc
             DEPS zavo_base zavo_net zavo_tls fmt::fmt)
# Requests are set up and answers parsed here; the bytes of a large transfer go through the reader's
# buffer and the caller's sink.
zavo_compile_for_size(zavo_http)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/internal/response_reader.cc PROPERTIES COMPILE_OPTIONS
                            $<$<CONFIG:Release>:-O2>)
zavo_test(http_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cc DEPS zavo_http zavo_testing_http
          zavo_netns_testing LABELS integration)
