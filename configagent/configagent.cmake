# zavo-config: the configuration feature, its store and appliers, and the program.
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET GLOBAL yaml-cpp)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET GLOBAL pugixml)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET GLOBAL tomlplusplus)
set(ZAVO_CONFIG_DIR ${CMAKE_CURRENT_LIST_DIR}/internal/zavo)
zavo_library(zavo_configagent
             SOURCES ${ZAVO_CONFIG_DIR}/configuration.cc ${ZAVO_CONFIG_DIR}/paths.cc ${ZAVO_CONFIG_DIR}/store.cc
                     ${ZAVO_CONFIG_DIR}/ini.cc ${ZAVO_CONFIG_DIR}/structured.cc ${ZAVO_CONFIG_DIR}/appliers.cc
                     ${ZAVO_CONFIG_DIR}/system_env.cc ${ZAVO_CONFIG_DIR}/monitor.cc ${ZAVO_CONFIG_DIR}/feature.cc
                     ${ZAVO_CONFIG_DIR}/formats/load.cc
             DEPS zavo_agent zavo_ditto zavo_ddi zavo_process zavo_log SQLite::SQLite3 zavo_openssl PkgConfig::RE2
                  PkgConfig::PUGIXML)
# yaml and toml documents: a plugin that zavo-config loads when a task first needs one (formats.h). It
# lies beside the suite's shared library, where the loader looks for the suite's plugins.
add_library(zavo_config_formats SHARED ${ZAVO_CONFIG_DIR}/formats/yaml.cc ${ZAVO_CONFIG_DIR}/formats/toml.cc)
target_include_directories(zavo_config_formats PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
target_link_libraries(zavo_config_formats PRIVATE zavo_base nlohmann_json::nlohmann_json PkgConfig::YAMLCPP
                      PkgConfig::TOMLPP)
set_target_properties(zavo_config_formats PROPERTIES OUTPUT_NAME zavo-config-formats CXX_VISIBILITY_PRESET hidden
                      VISIBILITY_INLINES_HIDDEN ON INSTALL_RPATH "$ORIGIN"
                      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${ZAVO_PRIVATE_LIBDIR})
install(TARGETS zavo_config_formats LIBRARY DESTINATION ${ZAVO_PRIVATE_LIBDIR})
zavo_program(zavo-config SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmd/zavo-config/main.cc DEPS zavo_configagent)
add_dependencies(zavo-config zavo_config_formats)
# The agent works once per task, between long idle waits.
zavo_compile_for_size(zavo_configagent zavo_config_formats)
zavo_test(configagent_test
          SOURCES ${ZAVO_CONFIG_DIR}/documents_test.cc ${ZAVO_CONFIG_DIR}/appliers_test.cc
                  ${ZAVO_CONFIG_DIR}/formats/formats_test.cc
          DEPS zavo_configagent zavo_testing zavo_testing_ddi PkgConfig::TOMLPP)
zavo_test(configagent_feature_test SOURCES ${ZAVO_CONFIG_DIR}/feature_test.cc
          DEPS zavo_configagent zavo_testing zavo_testing_ddi LABELS integration)
# zavo-config end to end with the real connector, both brokers and a played device-integration server
# (needs root for the private views of /etc and /var/lib).
zavo_test(configagent_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmd/zavo-config/e2e_test.cc
          DEPS zavo_testing_suite zavo_testing_ddi nlohmann_json::nlohmann_json LABELS integration TIMEOUT 180)
add_dependencies(configagent_e2e_test zavo-connector zavo-config)
add_dependencies(configagent_test zavo_config_formats)
add_dependencies(configagent_feature_test zavo_config_formats)
