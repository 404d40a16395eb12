# The connector's handler interfaces and the two buses that put them on a router.
zavo_library(zavo_connector_buses SOURCES ${CMAKE_CURRENT_LIST_DIR}/buses.cc
             DEPS zavo_connector_bus zavo_connector_config zavo_edge zavo_log fmt::fmt)
zavo_test(connector_bus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/buses_test.cc
          DEPS zavo_connector_buses zavo_testing LABELS integration)
