# zavo-software: the software update agent.
zavo_library(zavo_software_internal
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/internal/config.cc ${CMAKE_CURRENT_LIST_DIR}/internal/packages.cc
                     ${CMAKE_CURRENT_LIST_DIR}/internal/appsync.cc ${CMAKE_CURRENT_LIST_DIR}/internal/agent.cc
                     ${CMAKE_CURRENT_LIST_DIR}/internal/storage/download.cc
                     ${CMAKE_CURRENT_LIST_DIR}/internal/storage/storage.cc
                     ${CMAKE_CURRENT_LIST_DIR}/internal/swupdatable/feature.cc
                     ${CMAKE_CURRENT_LIST_DIR}/util/tls/tls.cc
             DEPS zavo_agent zavo_agent_link zavo_env zavo_ddi zavo_cipher zavo_ditto zavo_http zavo_process zavo_settings zavo_settings_file
                  zavo_flags zavo_openssl fmt::fmt nlohmann_json::nlohmann_json)
zavo_program(zavo-software SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmd/zavo-software/main.cc DEPS zavo_software_internal)
# The agent works once per task, between long idle waits; a download's bytes go through the HTTP client
# and OpenSSL's digest.
zavo_compile_for_size(zavo_software_internal)
zavo_test(software_download_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/internal/storage/download_test.cc
          DEPS zavo_software_internal zavo_testing zavo_testing_artifacts LABELS integration)
zavo_test(software_storage_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/internal/storage/storage_test.cc
          DEPS zavo_software_internal zavo_testing zavo_testing_artifacts LABELS integration)
zavo_test(software_agent_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/internal/agent_test.cc
          DEPS zavo_software_internal zavo_testing zavo_testing_artifacts zavo_testing_ddi LABELS integration)
zavo_test(software_program_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmd/zavo-software/main_test.cc
          DEPS zavo_software_internal zavo_testing zavo_testing_ddi LABELS integration)
add_dependencies(software_program_test zavo-software)
zavo_test(software_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cc
          DEPS zavo_testing_suite zavo_testing_ddi zavo_testing LABELS integration TIMEOUT 180)
add_dependencies(software_e2e_test zavo-software zavo-connector)
