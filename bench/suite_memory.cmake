# suite-memory: the six programs together with their edge configuration, and what they hold in memory
# (PSS, USS, the suite's resident pages counted once). Built with the benchmarks; run by hand as root.
if(ZAVO_BENCH AND TARGET zavo-upload)
  zavo_program(suite-memory SOURCES ${CMAKE_CURRENT_LIST_DIR}/suite_memory.cc
               DEPS zavo_testing_suite zavo_testing_ddi zavo_testing_http zavo_base fmt::fmt)
  add_dependencies(suite-memory ${ZAVO_PROGRAMS})
endif()
