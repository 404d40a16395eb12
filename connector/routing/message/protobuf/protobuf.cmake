zavo_library(zavo_payload_marshaller SOURCES ${CMAKE_CURRENT_LIST_DIR}/marshaller.cc
             DEPS zavo_message_mapper zavo_cloud_schema zavo_base fmt::fmt protobuf::libprotobuf)
zavo_test(payload_marshaller_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/marshaller_test.cc DEPS zavo_payload_marshaller)

# The Protocol Buffers library's own diagnostics, written to the connector's log instead of standard error.
zavo_library(zavo_protobuf_log SOURCES ${CMAKE_CURRENT_LIST_DIR}/library_log.cc
             DEPS zavo_log protobuf::libprotobuf)
# Only the protocol buffers library's own warnings pass through here.
zavo_compile_for_size(zavo_protobuf_log)
if(TARGET zavo_cloud_record)
  zavo_test(protobuf_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/library_log_test.cc
            DEPS zavo_protobuf_log zavo_cloud_record)
endif()
