# Benchmarks: built only with ZAVO_BENCH (CI turns it off). Run them by hand from build/<dir>/bin.
if(ZAVO_BENCH)
  zavo_program(connector_latency SOURCES ${CMAKE_CURRENT_LIST_DIR}/connector_latency.cc
               DEPS zavo_testing zavo_cloud_sim zavo_base fmt::fmt)
  if(TARGET zavo-connector)
    add_dependencies(connector_latency zavo-connector)
  endif()
endif()
if(ZAVO_BENCH)
  zavo_program(connector_memory SOURCES ${CMAKE_CURRENT_LIST_DIR}/connector_memory.cc
               DEPS zavo_testing zavo_cloud_sim zavo_base fmt::fmt)
  if(TARGET zavo-connector)
    add_dependencies(connector_memory zavo-connector)
  endif()
endif()
