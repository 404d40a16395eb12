# zavo-metrics end to end with the real connector, both brokers and a fake gateway (needs root for the
# private /etc view, as the connector's own end-to-end tests do).
zavo_test(metrics_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cc
          DEPS zavo_testing_suite zavo_testing_http nlohmann_json::nlohmann_json LABELS integration TIMEOUT 180)
add_dependencies(metrics_e2e_test zavo-connector zavo-metrics)
