# zavo-config: the configuration feature, its store and appliers, and the program.
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET GLOBAL yaml-cpp)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET GLOBAL pugixml)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET GLOBAL tomlplusplus)
set(ZAVO_CONFIG_DIR ${CMAKE_CURRENT_LIST_DIR}/internal/zavo)
zavo_library(zavo_configagent
             SOURCES ${ZAVO_CONFIG_DIR}/zavo_config.cc ${ZAVO_CONFIG_DIR}/paths.cc ${ZAVO_CONFIG_DIR}/store.cc
                     ${ZAVO_CONFIG_DIR}/ini.cc ${ZAVO_CONFIG_DIR}/structured.cc ${ZAVO_CONFIG_DIR}/appliers.cc
                     ${ZAVO_CONFIG_DIR}/system_env.cc ${ZAVO_CONFIG_DIR}/monitor.cc ${ZAVO_CONFIG_DIR}/zavo.cc
             DEPS zavo_agent zavo_ditto zavo_ddi zavo_process zavo_log SQLite::SQLite3 zavo_openssl PkgConfig::RE2
                  PkgConfig::YAMLCPP PkgConfig::PUGIXML PkgConfig::TOMLPP)
zavo_program(zavo-config SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmd/zavo-config/main.cc DEPS zavo_configagent)
# The agent works once per task, between long idle waits.
zavo_compile_for_size(zavo_configagent)
zavo_test(configagent_test
          SOURCES ${ZAVO_CONFIG_DIR}/documents_test.cc ${ZAVO_CONFIG_DIR}/appliers_test.cc
          DEPS zavo_configagent zavo_testing zavo_testing_ddi)
zavo_test(configagent_feature_test SOURCES ${ZAVO_CONFIG_DIR}/zavo_test.cc
          DEPS zavo_configagent zavo_testing zavo_testing_ddi LABELS integration)
# zavo-config end to end with the real connector, both brokers and a played device-integration server
# (needs root for the private views of /etc and /var/lib).
zavo_test(configagent_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmd/zavo-config/e2e_test.cc
          DEPS zavo_testing_suite zavo_testing_ddi nlohmann_json::nlohmann_json LABELS integration TIMEOUT 180)
add_dependencies(configagent_e2e_test zavo-connector zavo-config)
