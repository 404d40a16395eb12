zavo_library(zavo_connector_bus SOURCES ${CMAKE_CURRENT_LIST_DIR}/message.cc ${CMAKE_CURRENT_LIST_DIR}/pubsub.cc
             ${CMAKE_CURRENT_LIST_DIR}/router.cc ${CMAKE_CURRENT_LIST_DIR}/bus.cc
             DEPS zavo_base zavo_log zavo_mqtt zavo_exec zavo_edge zavo_connector_config fmt::fmt Threads::Threads)
zavo_test(connector_bus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bus_test.cc
          DEPS zavo_connector_bus zavo_testing LABELS integration)
