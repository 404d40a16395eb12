# Tests of the system collectors (CPU, frequencies, memory, load, entropy, file handles, kernel statistics,
# pressure, scheduler, SELinux). Their sources join the collector library through collector.cmake.
zavo_test(collector_cpu_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpu_test.cc ${CMAKE_CURRENT_LIST_DIR}/cpufreq_test.cc
          DEPS zavo_collector_testing)
zavo_test(system_collectors_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sysstats_parsers_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/system_collectors_test.cc
  DEPS zavo_collector_testing)

# These read this machine's /proc and /sys (nothing else of the host) and run promtool on the gathered text.
zavo_test(collector_live_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_test.cc
          DEPS zavo_collector_testing LABELS integration)
zavo_test(system_collectors_live_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_collectors_live_test.cc
  DEPS zavo_collector_testing LABELS integration)
