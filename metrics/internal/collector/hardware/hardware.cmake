# The hardware, time and OS collectors. Their sources are part of the collector library (linked whole, so
# every registration at start-up is kept); their tests are here.
file(GLOB ZAVO_HARDWARE_COLLECTOR_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cc)
list(FILTER ZAVO_HARDWARE_COLLECTOR_SOURCES EXCLUDE REGEX "(_test|fake_bus)\\.cc$")
target_sources(zavo_collector_impl PRIVATE ${ZAVO_HARDWARE_COLLECTOR_SOURCES})
find_package(pugixml REQUIRED)
target_link_libraries(zavo_collector_impl PUBLIC zavo_prom_parse zavo_http pugixml::pugixml PkgConfig::LIBSYSTEMD)

zavo_test(collector_hardware_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/textfile_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/os_release_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/hwmon_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/time_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/dmi_edac_watchdog_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/power_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ntp_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/supervisors_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/drm_test.cc
  DEPS zavo_collectors zavo_collector_testing zavo_process zavo_testing zavo_testing_http)

# Reads this machine's clock, adjtimex, uname and /sys (nothing is changed).
zavo_test(collector_hardware_live_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_test.cc
  DEPS zavo_collectors zavo_collector_testing zavo_process LABELS integration)

# The systemd and login-session collectors against a private dbus-daemon that the test starts.
zavo_test(collector_dbus_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dbus_test.cc ${CMAKE_CURRENT_LIST_DIR}/fake_bus.cc
  DEPS zavo_collectors zavo_collector_testing zavo_process zavo_testing PkgConfig::LIBSYSTEMD LABELS integration)
