# The connector's cloud and local MQTT links.
zavo_library(zavo_connector_connections SOURCES ${CMAKE_CURRENT_LIST_DIR}/connections.cc
             DEPS zavo_connector_config zavo_cipher zavo_mqtt zavo_base zavo_log zavo_openssl fmt::fmt)
# Sets the links up when they connect; the traffic goes through the MQTT layer.
zavo_compile_for_size(zavo_connector_connections)
zavo_test(connector_connections_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/connections_test.cc
          DEPS zavo_connector_connections zavo_testing LABELS integration)
