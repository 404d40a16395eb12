# The configuration agent's benchmark: one poll applying 100 env and 100 file tasks against the cost of
# its HTTP exchanges alone and of the same file writes and store inserts done directly, the idle
# memory of zavo-config with its edge configuration, and its memory and requests through a flood of
# triggers.
if(ZAVO_BENCH)
  zavo_program(config-bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_bench.cc
               DEPS zavo_configagent zavo_testing zavo_testing_ddi fmt::fmt)
  add_dependencies(config-bench zavo-config)
endif()
