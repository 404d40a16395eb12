zavo_program(zavo-metrics SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc DEPS zavo_metrics_feature zavo_metrics_config)
