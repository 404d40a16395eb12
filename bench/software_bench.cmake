# The software agent's benchmark: a 256 MB download against curl with the digest check on, the memory it
# grows by, and the idle memory of zavo-software with its edge configuration.
if(ZAVO_BENCH)
  zavo_program(software-bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/software_bench.cc
               DEPS zavo_software_internal zavo_testing zavo_testing_artifacts zavo_testing_ddi fmt::fmt)
  add_dependencies(software-bench zavo-software)
endif()
