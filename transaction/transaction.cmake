zavo_library(zavo_transaction_zavo
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/internal/zavo/params.cc
                     ${CMAKE_CURRENT_LIST_DIR}/internal/zavo/transaction.cc
                     ${CMAKE_CURRENT_LIST_DIR}/internal/zavo/feature.cc
             DEPS zavo_agent zavo_ditto zavo_process zavo_log)
zavo_program(zavo-transaction SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc DEPS zavo_transaction_zavo)
# The agent works once per command.
zavo_compile_for_size(zavo_transaction_zavo)
zavo_test(transaction_operations_test
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/internal/zavo/params_test.cc
                  ${CMAKE_CURRENT_LIST_DIR}/internal/zavo/transaction_test.cc
          DEPS zavo_transaction_zavo zavo_testing)
zavo_test(transaction_feature_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/internal/zavo/feature_test.cc
          DEPS zavo_transaction_zavo zavo_testing LABELS integration)
zavo_test(transaction_program_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_test.cc DEPS zavo_testing zavo_base PkgConfig::RE2
          LABELS integration TIMEOUT 180)
add_dependencies(transaction_program_test zavo-transaction)
# The cloud's command through the real connector to the agent and its result back to the cloud.
zavo_test(transaction_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cc
          DEPS zavo_testing_suite nlohmann_json::nlohmann_json LABELS integration TIMEOUT 180)
add_dependencies(transaction_e2e_test zavo-transaction zavo-connector)
