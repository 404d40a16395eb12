include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
zavo_fuzz_target(cloud_record_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_record_fuzz.cc
                 DEPS zavo_command_handler zavo_telemetry_handler CORPUS fuzz/corpus/cloud_record)
