# The memory, load, entropy, file-handle, kernel-statistics, pressure, scheduler and SELinux collectors.
zavo_library(zavo_system_collectors
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sysstats_numbers.cc
    ${CMAKE_CURRENT_LIST_DIR}/meminfo.cc
    ${CMAKE_CURRENT_LIST_DIR}/loadavg.cc
    ${CMAKE_CURRENT_LIST_DIR}/filefd.cc
    ${CMAKE_CURRENT_LIST_DIR}/stat.cc
    ${CMAKE_CURRENT_LIST_DIR}/vmstat.cc
    ${CMAKE_CURRENT_LIST_DIR}/pressure.cc
    ${CMAKE_CURRENT_LIST_DIR}/schedstat.cc
    ${CMAKE_CURRENT_LIST_DIR}/selinux_state.cc
  DEPS zavo_base PkgConfig::RE2)

zavo_test(system_collectors_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sysstats_parsers_test.cc
  DEPS zavo_system_collectors)
