# The test harness: linked by tests only.
add_library(zavo_testing_main STATIC ${CMAKE_CURRENT_LIST_DIR}/main.cc)
target_include_directories(zavo_testing_main PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zavo_testing_main PUBLIC GTest::gtest GTest::gmock zavo_base)

# Brokers, fake servers, processes and fixture trees for tests.
zavo_library(zavo_testing SOURCES ${CMAKE_CURRENT_LIST_DIR}/process.cc ${CMAKE_CURRENT_LIST_DIR}/temp_tree.cc
             ${CMAKE_CURRENT_LIST_DIR}/mosquitto.cc ${CMAKE_CURRENT_LIST_DIR}/fake_mqtt.cc
             ${CMAKE_CURRENT_LIST_DIR}/mqtt_client.cc ${CMAKE_CURRENT_LIST_DIR}/ws_relay.cc
             ${CMAKE_CURRENT_LIST_DIR}/slow_link.cc ${CMAKE_CURRENT_LIST_DIR}/paths.cc
             ${CMAKE_CURRENT_LIST_DIR}/notify_socket.cc
             DEPS zavo_testing_certificate zavo_base zavo_mqtt fmt::fmt OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/paths.cc PROPERTIES COMPILE_DEFINITIONS
  "ZAVO_BIN_DIR=\"${PROJECT_BINARY_DIR}/bin\";ZAVO_SOURCE_DIR=\"${PROJECT_SOURCE_DIR}\"")
zavo_test(testing_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cc DEPS zavo_testing LABELS unit)

# A network namespace of its own for a live test (the netlink collectors', the HTTP client's).
zavo_library(zavo_netns_testing SOURCES ${CMAKE_CURRENT_LIST_DIR}/netns.cc
             DEPS zavo_process zavo_base fmt::fmt Threads::Threads)
