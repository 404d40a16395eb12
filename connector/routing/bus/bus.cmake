zavo_library(zavo_connector_bus SOURCES ${CMAKE_CURRENT_LIST_DIR}/message.cc ${CMAKE_CURRENT_LIST_DIR}/pubsub.cc
             ${CMAKE_CURRENT_LIST_DIR}/router.cc
             DEPS zavo_base zavo_log zavo_mqtt fmt::fmt Threads::Threads)
# The router's core holds its routes by a type of the file's own; in a unit of several files g++ takes
# the file for a header and warns of that (-Wsubobject-linkage), so it is compiled alone.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/router.cc PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
zavo_test(connector_router_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_test.cc
          DEPS zavo_connector_bus zavo_testing LABELS unit)
