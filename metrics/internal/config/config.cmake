# The metrics request record and its JSON form (the settings file's and the request messages').
zavo_library(zavo_metrics_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/request.cc
             DEPS zavo_base nlohmann_json::nlohmann_json fmt::fmt)
zavo_test(metrics_request_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_test.cc DEPS zavo_metrics_request
          LABELS unit)

# The settings record of zavo-metrics.
zavo_library(zavo_metrics_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/config.cc
             DEPS zavo_metrics_request zavo_agent zavo_settings zavo_flags)
zavo_test(metrics_config_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cc DEPS zavo_metrics_config zavo_testing
          LABELS unit)
