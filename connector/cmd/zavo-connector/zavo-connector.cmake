# zavo-connector: the device's one link to the cloud hub.
zavo_program(zavo-connector SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc ${CMAKE_CURRENT_LIST_DIR}/large_blocks.cc DEPS zavo_connector_app zavo_process)

# The program as a whole on its real fixed paths (private /etc overlay; needs root, as CI runs).
zavo_test(connector_startup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cc
          DEPS zavo_testing_suite LABELS integration TIMEOUT 180)
zavo_test(connector_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cc
          DEPS zavo_testing_suite zavo_cipher nlohmann_json::nlohmann_json
          LABELS integration TIMEOUT 180)
add_dependencies(connector_startup_test zavo-connector)
add_dependencies(connector_e2e_test zavo-connector zavo-cloud-sim)
