zavo_program(zavo-metrics SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc DEPS zavo_metrics_feature zavo_metrics_config)
zavo_test(metrics_program_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_test.cc
          DEPS zavo_testing zavo_testing_http zavo_base PkgConfig::RE2 LABELS integration TIMEOUT 180)
add_dependencies(metrics_program_test zavo-metrics)
