zavo_test(metrics_request_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_test.cc DEPS zavo_metrics_provider
          LABELS unit)
