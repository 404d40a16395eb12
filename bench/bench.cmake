# Benchmarks: built only with ZAVO_BENCH (CI turns it off). Run them by hand from build/<dir>/bin.
if(ZAVO_BENCH)
  # The benchmarks that run the real connector between the brokers of the connector rig.
  foreach(bench connector_latency connector_memory connector_stall)
    zavo_program(${bench} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${bench}.cc
                 DEPS zavo_testing zavo_cloud_sim zavo_base fmt::fmt)
    if(TARGET zavo-connector)
      add_dependencies(${bench} zavo-connector)
    endif()
  endforeach()
endif()
if(ZAVO_BENCH)
  zavo_program(mqtt_stall SOURCES ${CMAKE_CURRENT_LIST_DIR}/mqtt_stall.cc DEPS zavo_mqtt zavo_testing fmt::fmt)
endif()
if(ZAVO_BENCH)
  zavo_program(mqtt_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/mqtt_decode.cc DEPS zavo_mqtt fmt::fmt)
endif()
# The connector's handlers alone: CPU per routed message without the brokers (route_work).
if(ZAVO_BENCH AND TARGET zavo_telemetry_handler AND TARGET zavo_command_handler)
  zavo_program(route_work SOURCES ${CMAKE_CURRENT_LIST_DIR}/route_work.cc
               DEPS zavo_telemetry_handler zavo_command_handler zavo_cloud_sim zavo_testing fmt::fmt)
endif()
