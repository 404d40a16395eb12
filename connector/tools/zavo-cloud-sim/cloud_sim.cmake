# zavo-cloud-sim: encodes and decodes cloud records for the demo, the end-to-end tests and benchmarks.
zavo_library(zavo_cloud_sim SOURCES ${CMAKE_CURRENT_LIST_DIR}/records.cc
             DEPS zavo_cloud_schema zavo_ditto_envelope zavo_base fmt::fmt nlohmann_json::nlohmann_json)
zavo_program(zavo-cloud-sim SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc DEPS zavo_cloud_sim zavo_flags)
zavo_test(cloud_sim_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cc DEPS zavo_cloud_sim LABELS unit)
