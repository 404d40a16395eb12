# The Metrics feature's "processes" answer as processes and sockets grow, in namespaces of its own.
if(ZAVO_BENCH)
  zavo_program(processes-bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/processes_bench.cc
               DEPS zavo_metrics_device zavo_env zavo_log fmt::fmt)
endif()
