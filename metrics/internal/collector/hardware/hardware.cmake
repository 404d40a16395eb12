# Tests of the hardware, time and OS collectors. Their sources join the collector library through
# collector.cmake; the libraries they need beyond the kit's are added to it here.
find_package(pugixml REQUIRED)
# libsystemd is loaded by the D-Bus collectors when they first open a bus; only its headers are used here.
target_link_libraries(zavo_collector_impl PUBLIC zavo_prom_parse zavo_http pugixml::pugixml ${CMAKE_DL_LIBS})
target_include_directories(zavo_collector_impl PRIVATE $<TARGET_PROPERTY:PkgConfig::LIBSYSTEMD,INTERFACE_INCLUDE_DIRECTORIES>)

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
  DEPS zavo_collector_testing zavo_testing zavo_testing_http)

# Reads this machine's clock, adjtimex, uname and /sys (nothing is changed).
zavo_test(collector_hardware_live_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_test.cc
  DEPS zavo_collector_testing LABELS integration)

# The systemd and login-session collectors against a private dbus-daemon that the test starts.
zavo_test(collector_dbus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dbus_test.cc
  DEPS zavo_collector_testing zavo_testing PkgConfig::LIBSYSTEMD LABELS integration)
