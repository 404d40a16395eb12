# The client streams of the suite (TCP, TLS, Unix sockets) and their dialling, shared by MQTT and HTTP.
zavo_library(zavo_net SOURCES ${CMAKE_CURRENT_LIST_DIR}/wait.cc ${CMAKE_CURRENT_LIST_DIR}/socket_stream.cc
             ${CMAKE_CURRENT_LIST_DIR}/tls_stream.cc ${CMAKE_CURRENT_LIST_DIR}/dial.cc
             DEPS zavo_base zavo_tls zavo_openssl fmt::fmt Threads::Threads)
zavo_test(net_dial_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dial_test.cc DEPS zavo_net zavo_testing LABELS integration)
