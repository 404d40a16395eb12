zavo_library(zavo_agent
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/config/config.cc ${CMAKE_CURRENT_LIST_DIR}/logger/logger.cc
                     ${CMAKE_CURRENT_LIST_DIR}/client/exchange.cc ${CMAKE_CURRENT_LIST_DIR}/client/edge_manager.cc
                     ${CMAKE_CURRENT_LIST_DIR}/client/broker_tls.cc ${CMAKE_CURRENT_LIST_DIR}/client/pem.cc
                     ${CMAKE_CURRENT_LIST_DIR}/feature.cc ${CMAKE_CURRENT_LIST_DIR}/run.cc
             DEPS zavo_cipher zavo_edge zavo_ditto zavo_exec zavo_settings zavo_settings_file zavo_flags zavo_log zavo_mqtt zavo_process fmt::fmt
                  zavo_openssl)
zavo_test(agent_config_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config/config_test.cc DEPS zavo_agent zavo_env_testing zavo_testing)
zavo_test(agent_edge_manager_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client/edge_manager_test.cc
          DEPS zavo_agent zavo_testing LABELS integration)
zavo_test(agent_tasks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasks_test.cc DEPS zavo_agent)
zavo_test(agent_feature_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/feature_test.cc DEPS zavo_agent zavo_testing
          LABELS integration)
# The edge link and the log of the software and upload agents.
zavo_library(zavo_agent_link
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/client/edge_link.cc ${CMAKE_CURRENT_LIST_DIR}/logger/link_log.cc
             DEPS zavo_agent zavo_edge zavo_log zavo_mqtt fmt::fmt zavo_openssl)
# An agent's framework runs at start-up, on the edge's changes and once per request or task.
zavo_compile_for_size(zavo_agent zavo_agent_link)
zavo_test(agent_link_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/logger/link_log_test.cc
                                  ${CMAKE_CURRENT_LIST_DIR}/client/edge_link_test.cc
          DEPS zavo_agent_link zavo_testing LABELS integration)
