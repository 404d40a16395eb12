zavo_library(zavo_value_template SOURCES ${CMAKE_CURRENT_LIST_DIR}/value_template.cc
             DEPS zavo_message_mapper zavo_ditto_envelope zavo_settings zavo_base fmt::fmt)
zavo_test(value_template_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/value_template_test.cc DEPS zavo_value_template)

# The handler itself lives on the message buses.
if(TARGET zavo_connector_bus)
  zavo_library(zavo_telemetry_handler SOURCES ${CMAKE_CURRENT_LIST_DIR}/telemetry_handler.cc
               DEPS zavo_value_template zavo_payload_marshaller zavo_cloud_schema zavo_connector_bus
                    zavo_connector_config)
  zavo_test(telemetry_handler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/telemetry_handler_test.cc
            DEPS zavo_telemetry_handler)
endif()
