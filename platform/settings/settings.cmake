zavo_library(zavo_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings.cc
             DEPS zavo_base zavo_flags nlohmann_json::nlohmann_json)
zavo_test(settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cc DEPS zavo_settings)
