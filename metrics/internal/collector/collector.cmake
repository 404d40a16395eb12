# The collector framework and every collector: each collector file registers itself at start-up, so the
# library is linked whole (zavo_collectors) and no registration is dropped by the linker. New collector
# sources dropped into this directory are picked up by the glob; their tests go into their own fragments.
file(GLOB ZAVO_COLLECTOR_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cc)
list(FILTER ZAVO_COLLECTOR_SOURCES EXCLUDE REGEX "_test\\.cc$")
zavo_library(zavo_collector_impl SOURCES ${ZAVO_COLLECTOR_SOURCES}
             DEPS zavo_prom zavo_log zavo_base PkgConfig::RE2 fmt::fmt Threads::Threads)
add_library(zavo_collectors INTERFACE)
target_link_libraries(zavo_collectors INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,zavo_collector_impl>")

zavo_library(zavo_collector_testing SOURCES ${CMAKE_CURRENT_LIST_DIR}/testing/fixture.cc
             DEPS zavo_collectors zavo_base)

zavo_test(collector_framework_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/framework_test.cc
          DEPS zavo_collector_testing zavo_collectors)
zavo_test(collector_cpu_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpu_test.cc ${CMAKE_CURRENT_LIST_DIR}/cpufreq_test.cc
          DEPS zavo_collector_testing zavo_collectors zavo_process)
zavo_test(collector_live_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_test.cc
          DEPS zavo_collector_testing zavo_collectors zavo_process LABELS integration)
