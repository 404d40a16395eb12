zavo_library(zavo_ditto_envelope
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/json.cc ${CMAKE_CURRENT_LIST_DIR}/namespaced_id.cc
                     ${CMAKE_CURRENT_LIST_DIR}/topic.cc ${CMAKE_CURRENT_LIST_DIR}/envelope.cc
                     ${CMAKE_CURRENT_LIST_DIR}/paths.cc
             DEPS zavo_base fmt::fmt nlohmann_json::nlohmann_json)
zavo_test(ditto_envelope_test
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_test.cc ${CMAKE_CURRENT_LIST_DIR}/namespaced_id_test.cc
                  ${CMAKE_CURRENT_LIST_DIR}/topic_test.cc ${CMAKE_CURRENT_LIST_DIR}/envelope_test.cc
          DEPS zavo_ditto_envelope)
zavo_library(zavo_ditto SOURCES ${CMAKE_CURRENT_LIST_DIR}/client.cc DEPS zavo_ditto_envelope zavo_mqtt zavo_log)
# The agents' Ditto client and the envelopes: once per request or event. The JSON text of every
# telemetry message the connector forwards is read and written by json.cc, which keeps -O2.
zavo_compile_for_size(zavo_ditto_envelope zavo_ditto)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/json.cc PROPERTIES COMPILE_OPTIONS $<$<CONFIG:Release>:-O2>)
zavo_test(ditto_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cc DEPS zavo_ditto zavo_testing
          LABELS integration)
include(${PROJECT_SOURCE_DIR}/fuzz/fuzz.cmake)
zavo_fuzz_target(ditto_envelope_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/envelope_fuzz.cc DEPS zavo_ditto_envelope
                 CORPUS fuzz/corpus/ditto_envelope)
