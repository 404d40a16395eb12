# Tests of the memory, load, entropy, file-handle, kernel-statistics, pressure, scheduler and SELinux
# collectors. Their sources sit beside the framework and are built into the collector library with it
# (collector.cmake), which is linked whole so that every registration at start-up is kept.
zavo_test(system_collectors_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sysstats_parsers_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/system_collectors_test.cc
  DEPS zavo_collectors zavo_collector_testing)

# Reads this machine's /proc (nothing else of the host) and runs promtool on the gathered text.
zavo_test(system_collectors_live_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_collectors_live_test.cc
  DEPS zavo_collectors zavo_collector_testing zavo_process
  LABELS integration)
