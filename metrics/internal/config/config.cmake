# The settings record of zavo-metrics.
zavo_library(zavo_metrics_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/config.cc
             DEPS zavo_metrics_provider zavo_agent zavo_settings zavo_flags)
zavo_test(metrics_request_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_test.cc DEPS zavo_metrics_provider
          LABELS unit)
zavo_test(metrics_config_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cc DEPS zavo_metrics_config zavo_testing
          LABELS unit)
