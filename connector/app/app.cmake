# The running connector: main loop, link status, edge configuration answer.
zavo_library(zavo_connector_loop
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_status.cc ${CMAKE_CURRENT_LIST_DIR}/edge_response.cc
                     ${CMAKE_CURRENT_LIST_DIR}/main_loop.cc
             DEPS zavo_edge zavo_connector_config zavo_connector_connections zavo_connector_buses zavo_ditto_envelope zavo_mqtt zavo_process zavo_log
                  zavo_base fmt::fmt Threads::Threads)
zavo_test(connector_loop_test
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_status_test.cc ${CMAKE_CURRENT_LIST_DIR}/edge_response_test.cc
                  ${CMAKE_CURRENT_LIST_DIR}/main_loop_test.cc
          DEPS zavo_connector_loop zavo_cipher LABELS unit)

# The program: start-up (settings, identity, log, handlers) and the parts put together.
zavo_library(zavo_connector_app
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/app.cc ${CMAKE_CURRENT_LIST_DIR}/wiring.cc
             DEPS zavo_connector_loop zavo_connector_connections zavo_command_handler zavo_telemetry_handler
                  zavo_payload_marshaller zavo_protobuf_log zavo_message_mapper zavo_cipher zavo_connector_config zavo_flags
                  zavo_log zavo_mqtt zavo_process zavo_base)
# Start-up, the links' status and the edge's requests; messages are routed by the buses and handlers.
# The settings and the mapper configuration, decoded at start-up too, keep -O2: they hold the program's
# copies of the JSON parser and writer, the ones that decoding every forwarded message then runs (the
# linker keeps one copy of such library code, the first it meets, and the shared library calls the
# program's).
zavo_compile_for_size(zavo_connector_loop zavo_connector_app)
