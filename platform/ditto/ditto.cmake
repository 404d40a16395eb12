zavo_library(zavo_ditto_envelope
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/json.cc ${CMAKE_CURRENT_LIST_DIR}/namespaced_id.cc
                     ${CMAKE_CURRENT_LIST_DIR}/topic.cc ${CMAKE_CURRENT_LIST_DIR}/envelope.cc
                     ${CMAKE_CURRENT_LIST_DIR}/paths.cc
             DEPS zavo_base fmt::fmt nlohmann_json::nlohmann_json)
zavo_test(ditto_envelope_test
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_test.cc ${CMAKE_CURRENT_LIST_DIR}/namespaced_id_test.cc
                  ${CMAKE_CURRENT_LIST_DIR}/topic_test.cc ${CMAKE_CURRENT_LIST_DIR}/envelope_test.cc
          DEPS zavo_ditto_envelope)
