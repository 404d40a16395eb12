# The collector kit and every collector of zavo-metrics.
#
# Layout: framework/ (collector interface, registry and node collector, settings, paths, logger, file view),
# parsers/ (parsers several collectors share), testing/ (test helpers), and one folder per collector family:
# system/, storage/, network/, hardware/.
#
# Every source file below this directory, in any subfolder, joins the collector library: a new collector
# file is picked up by the glob, with no edit here. Files named *_test.cc, *_fuzz.cc or *_bench.cc and the
# testing/ folder are left out. Each collector registers itself at start-up, so the library is linked whole
# (zavo_collectors) and the linker drops no registration.
#
# A family folder brings its own fragment (system/system.cmake, storage/storage.cmake, ...) holding only its
# tests, which link the kit:
#   zavo_test(collector_storage_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/diskstats_test.cc
#             DEPS zavo_collector_testing)
# zavo_collector_testing brings zavo_collectors, the fixture trees, the faulty environment, the recording
# channel and the promtool check (testing/collector_test.h).
file(GLOB_RECURSE ZAVO_COLLECTOR_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cc)
list(FILTER ZAVO_COLLECTOR_SOURCES EXCLUDE REGEX "_(test|fuzz|bench)\\.cc$")
list(FILTER ZAVO_COLLECTOR_SOURCES EXCLUDE REGEX "/collector/testing/")
# zavo-metrics holds every page of its code in memory between pushes, and on a given device most
# collectors find nothing to read: a release build compiles the collectors for size (zavo_collector_impl),
# except the framework, the shared parsers and the collectors of the files every Linux host has, where a
# gather spends its CPU (zavo_collector_hot, -O2).
set(ZAVO_COLLECTOR_HOT_SOURCES
    framework/collector.cc framework/fs.cc framework/gather_files.cc framework/registry.cc
    parsers/cpu_list.cc parsers/sysstats_numbers.cc
    system/cpu.cc system/meminfo.cc system/stat.cc system/vmstat.cc
    storage/filesystem.cc
    network/netclass.cc network/netdev.cc network/netsource.cc network/protostat.cc)
list(TRANSFORM ZAVO_COLLECTOR_HOT_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
list(REMOVE_ITEM ZAVO_COLLECTOR_SOURCES ${ZAVO_COLLECTOR_HOT_SOURCES})
set(ZAVO_COLLECTOR_DEPS
    zavo_env zavo_exec zavo_prom zavo_log zavo_base PkgConfig::RE2 fmt::fmt Threads::Threads)
zavo_library(zavo_collector_hot SOURCES ${ZAVO_COLLECTOR_HOT_SOURCES} DEPS ${ZAVO_COLLECTOR_DEPS})
zavo_library(zavo_collector_impl SOURCES ${ZAVO_COLLECTOR_SOURCES} DEPS ${ZAVO_COLLECTOR_DEPS})
zavo_compile_for_size(zavo_collector_impl)
# Both are compiled in units of several files (zavo_library), so every name a collector file keeps to
# itself is its own (kNetdevRegistration, not kRegistration).
add_library(zavo_collectors INTERFACE)
target_link_libraries(zavo_collectors
                      INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,zavo_collector_impl,zavo_collector_hot>")

file(GLOB ZAVO_COLLECTOR_TESTING_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/testing/*.cc)
zavo_library(zavo_collector_testing SOURCES ${ZAVO_COLLECTOR_TESTING_SOURCES}
             DEPS zavo_collectors zavo_env_testing zavo_process zavo_prom zavo_base GTest::gtest GTest::gmock)

zavo_test(collector_framework_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/framework/framework_test.cc
          DEPS zavo_collector_testing)
