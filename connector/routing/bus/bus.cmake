zavo_library(zavo_connector_bus SOURCES ${CMAKE_CURRENT_LIST_DIR}/message.cc ${CMAKE_CURRENT_LIST_DIR}/pubsub.cc
             ${CMAKE_CURRENT_LIST_DIR}/router.cc
             DEPS zavo_base zavo_log zavo_mqtt fmt::fmt Threads::Threads)
