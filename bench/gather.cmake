if(ZAVO_BENCH)
  zavo_program(gather-bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gather_bench.cc DEPS zavo_collectors zavo_prom fmt::fmt)
endif()
