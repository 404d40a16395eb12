# The suite on loopback (both brokers, the real zavo-connector, agents) for end-to-end tests and
# benchmarks. Whoever links it also needs the programs built: add_dependencies(<target> zavo-connector).
zavo_library(zavo_testing_suite SOURCES ${CMAKE_CURRENT_LIST_DIR}/suite.cc
             DEPS zavo_testing zavo_cloud_sim zavo_cloud_schema zavo_connector_config zavo_base fmt::fmt
                  nlohmann_json::nlohmann_json protobuf::libprotobuf)
