include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
zavo_fuzz_target(mqtt_packet_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/mqtt_packet_fuzz.cc
                 DEPS zavo_mqtt CORPUS fuzz/corpus/mqtt_packet)
