zavo_library(zavo_mqtt SOURCES ${CMAKE_CURRENT_LIST_DIR}/address.cc ${CMAKE_CURRENT_LIST_DIR}/topic.cc
             ${CMAKE_CURRENT_LIST_DIR}/connection.cc ${CMAKE_CURRENT_LIST_DIR}/client_log.cc
             ${CMAKE_CURRENT_LIST_DIR}/packet.cc
             ${CMAKE_CURRENT_LIST_DIR}/websocket_stream.cc
             ${CMAKE_CURRENT_LIST_DIR}/websocket_upgrade.cc ${CMAKE_CURRENT_LIST_DIR}/dial.cc
             ${CMAKE_CURRENT_LIST_DIR}/session.cc
             DEPS zavo_base zavo_log zavo_net zavo_tls zavo_openssl fmt::fmt Threads::Threads)
zavo_test(mqtt_packet_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_test.cc DEPS zavo_mqtt LABELS unit)
zavo_test(mqtt_topic_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/topic_test.cc DEPS zavo_mqtt LABELS unit)
zavo_test(mqtt_connection_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_test.cc DEPS zavo_mqtt zavo_testing
          LABELS integration)
zavo_test(mqtt_client_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_log_test.cc DEPS zavo_mqtt zavo_testing
          LABELS integration)
zavo_test(mqtt_stream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_test.cc DEPS zavo_mqtt zavo_testing zavo_testing_http
          OpenSSL::Crypto LABELS integration)
