# The log and the edge link of the software and upload agents.
zavo_library(zavo_agent_link
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/log.cc ${CMAKE_CURRENT_LIST_DIR}/edge_link.cc ${CMAKE_CURRENT_LIST_DIR}/pem.cc
             DEPS zavo_agent zavo_edge zavo_log zavo_mqtt fmt::fmt OpenSSL::Crypto)
zavo_test(agent_link_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cc ${CMAKE_CURRENT_LIST_DIR}/edge_link_test.cc
          DEPS zavo_agent_link zavo_testing LABELS integration)
