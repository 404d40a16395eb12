zavo_program(zavo-metrics SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc DEPS zavo_metrics_feature zavo_metrics_config)
# A release build packs the program's relative relocations (DT_RELR, which the loader of glibc 2.36
# applies): some 60 KB less of relocation records that the program holds in memory. lld 14 does not yet
# mark a binary as needing that support of the loader, so this program links with the GNU linker.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_link_options(zavo-metrics PRIVATE $<$<CONFIG:Release>:-fuse-ld=bfd LINKER:-z,pack-relative-relocs>)
endif()
zavo_test(metrics_program_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_test.cc
          DEPS zavo_testing zavo_testing_http zavo_base PkgConfig::RE2 LABELS integration TIMEOUT 180)
add_dependencies(metrics_program_test zavo-metrics)
