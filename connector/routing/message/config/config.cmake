zavo_library(zavo_message_mapper SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapper_config.cc
             DEPS zavo_base zavo_settings_file fmt::fmt nlohmann_json::nlohmann_json)
zavo_test(message_mapper_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mapper_config_test.cc DEPS zavo_message_mapper)
