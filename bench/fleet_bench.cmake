# A fleet of real connectors, each with its own local broker and identity, on one TLS hub: recovery after
# the hub went, and the idle links' cost.
if(ZAVO_BENCH)
  zavo_program(fleet-bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fleet_bench.cc
               DEPS zavo_testing zavo_cloud_sim zavo_base fmt::fmt)
  if(TARGET zavo-connector)
    add_dependencies(fleet-bench zavo-connector)
  endif()
endif()
