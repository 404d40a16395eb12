# The device-integration client: records, the API client and the task facade HttpServer. Linked into
# zavo-config and zavo-software (target zavo_ddi).
zavo_library(zavo_ddi
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/records.cc ${CMAKE_CURRENT_LIST_DIR}/api_client.cc
                     ${CMAKE_CURRENT_LIST_DIR}/server.cc
             DEPS zavo_base zavo_http zavo_cipher zavo_ditto_envelope fmt::fmt nlohmann_json::nlohmann_json)
# One poll of the device-integration server every few minutes.
zavo_compile_for_size(zavo_ddi)
zavo_test(ddi_records_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cc DEPS zavo_ddi)
zavo_test(ddi_client_test
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_client_test.cc ${CMAKE_CURRENT_LIST_DIR}/server_test.cc
          DEPS zavo_ddi zavo_testing_ddi zavo_testing LABELS integration)
