zavo_library(zavo_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings.cc ${CMAKE_CURRENT_LIST_DIR}/common.cc
             DEPS zavo_base zavo_flags zavo_log nlohmann_json::nlohmann_json)
zavo_test(settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cc DEPS zavo_settings)
# The settings files themselves: read through the environment seam, regular files only, size-limited.
zavo_library(zavo_settings_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/file.cc DEPS zavo_settings zavo_env fmt::fmt)
# Settings are read at start-up; the connector's token and group commands, which it decodes too, are rare.
zavo_compile_for_size(zavo_settings zavo_settings_file)
zavo_test(settings_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_test.cc
          DEPS zavo_settings_file zavo_env_testing zavo_testing)
