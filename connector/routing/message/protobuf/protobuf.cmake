zavo_library(zavo_payload_marshaller SOURCES ${CMAKE_CURRENT_LIST_DIR}/marshaller.cc
             DEPS zavo_message_mapper zavo_cloud_schema zavo_base fmt::fmt protobuf::libprotobuf)
zavo_test(payload_marshaller_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/marshaller_test.cc DEPS zavo_payload_marshaller)
