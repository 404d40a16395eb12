zavo_library(zavo_cloud_record
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_record.cc ${CMAKE_CURRENT_LIST_DIR}/token.cc
             DEPS zavo_cloud_schema zavo_message_mapper zavo_ditto_envelope zavo_mqtt zavo_base fmt::fmt)
zavo_test(cloud_record_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_record_test.cc DEPS zavo_cloud_record)

# The handler itself lives on the message buses.
if(TARGET zavo_connector_bus)
  zavo_library(zavo_command_handler
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_handler.cc ${CMAKE_CURRENT_LIST_DIR}/group_router.cc
               DEPS zavo_cloud_record zavo_connector_bus zavo_exec zavo_settings zavo_connector_config zavo_log)
  zavo_test(command_handler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_handler_test.cc
            DEPS zavo_command_handler)
endif()
if(TARGET zavo_command_handler)
  zavo_test(group_router_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_router_test.cc
            DEPS zavo_command_handler zavo_testing LABELS integration)
endif()
