# The metrics agent's view of the device: machine information, processes and service units.
zavo_library(zavo_metrics_device
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host.cc ${CMAKE_CURRENT_LIST_DIR}/device_info.cc
          ${CMAKE_CURRENT_LIST_DIR}/process_info.cc
  DEPS zavo_env zavo_base zavo_log zavo_process nlohmann_json::nlohmann_json fmt::fmt)
zavo_test(metrics_device_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_info_test.cc ${CMAKE_CURRENT_LIST_DIR}/process_info_test.cc
  DEPS zavo_metrics_device zavo_env_testing LABELS unit)

# The metrics schedule and push.
zavo_library(zavo_metrics_provider
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider.cc
  DEPS zavo_metrics_request zavo_metrics_device zavo_metrics_cron zavo_http zavo_prom zavo_collectors zavo_edge zavo_base zavo_log fmt::fmt)
zavo_test(metrics_provider_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_test.cc
  DEPS zavo_metrics_provider zavo_env_testing zavo_testing_http LABELS integration)
zavo_test(metrics_pushgateway_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pushgateway_test.cc
  DEPS zavo_metrics_provider zavo_env_testing zavo_testing LABELS integration)

# The feature "Metrics": requests, replies, queries and machine information on the Ditto client.
zavo_library(zavo_metrics_feature SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics.cc
  DEPS zavo_metrics_provider zavo_metrics_device zavo_agent zavo_ditto zavo_process fmt::fmt)
zavo_test(metrics_feature_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_test.cc
  DEPS zavo_metrics_feature zavo_env_testing zavo_testing zavo_testing_http PkgConfig::RE2 LABELS integration)

# What zavo-metrics runs at start-up, on a request or once per push is compiled for size in a release
# build: the program holds all of its code in memory between pushes, and none of this is where a gather
# spends its CPU (the collectors, see collector.cmake).
zavo_compile_for_size(zavo_metrics_request zavo_metrics_config zavo_metrics_cron zavo_metrics_device
                      zavo_metrics_provider zavo_metrics_feature)
