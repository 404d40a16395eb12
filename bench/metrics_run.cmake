# The metrics agent's benchmark: one scheduled run (gather, encode, push) against a bare gather, and the
# resident memory of the idle agent between pushes.
if(ZAVO_BENCH)
  zavo_program(metrics-run SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_run.cc
               DEPS zavo_metrics_provider zavo_collectors zavo_prom zavo_testing nlohmann_json::nlohmann_json
                    fmt::fmt)
endif()
