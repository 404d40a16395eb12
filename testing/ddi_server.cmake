# The played device-integration server, on the loopback HTTP fake.
zavo_library(zavo_testing_ddi SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddi_server.cc
             DEPS zavo_testing_http nlohmann_json::nlohmann_json)
