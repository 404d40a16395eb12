# The connector's settings record and the device identity.
zavo_library(zavo_connector_config
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings.cc ${CMAKE_CURRENT_LIST_DIR}/identity.cc
             DEPS zavo_base zavo_log zavo_flags zavo_settings zavo_settings_file nlohmann_json::nlohmann_json zavo_openssl fmt::fmt)
zavo_test(connector_identity_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/identity_test.cc
          DEPS zavo_connector_config zavo_env_testing LABELS unit)
zavo_test(connector_settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cc
          DEPS zavo_connector_config zavo_flags LABELS unit)
