# The metrics agent's view of the device: machine information, processes and service units.
zavo_library(zavo_metrics_device
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host.cc ${CMAKE_CURRENT_LIST_DIR}/device_info.cc
          ${CMAKE_CURRENT_LIST_DIR}/process_info.cc
  DEPS zavo_base zavo_log nlohmann_json::nlohmann_json fmt::fmt)
zavo_test(metrics_device_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_info_test.cc ${CMAKE_CURRENT_LIST_DIR}/process_info_test.cc
  DEPS zavo_metrics_device LABELS unit)
