# The cloud record schema, compiled by protoc at build time. The generated code lands below the binary
# directory under the schema's own file name, so it is included as "api/proto/mqtt/message.pb.h".
set(ZAVO_CLOUD_SCHEMA_ROOT ${CMAKE_CURRENT_LIST_DIR})
set(ZAVO_CLOUD_SCHEMA_GEN ${PROJECT_BINARY_DIR}/generated/cloud_schema)
file(MAKE_DIRECTORY ${ZAVO_CLOUD_SCHEMA_GEN})
add_custom_command(
  OUTPUT ${ZAVO_CLOUD_SCHEMA_GEN}/api/proto/mqtt/message.pb.cc ${ZAVO_CLOUD_SCHEMA_GEN}/api/proto/mqtt/message.pb.h
  COMMAND protobuf::protoc --proto_path=${ZAVO_CLOUD_SCHEMA_ROOT} --cpp_out=${ZAVO_CLOUD_SCHEMA_GEN}
          ${ZAVO_CLOUD_SCHEMA_ROOT}/api/proto/mqtt/message.proto
  DEPENDS ${ZAVO_CLOUD_SCHEMA_ROOT}/api/proto/mqtt/message.proto protobuf::protoc
  COMMENT "Compiling the cloud record schema"
  VERBATIM)
zavo_library(zavo_cloud_schema
  SOURCES ${ZAVO_CLOUD_SCHEMA_GEN}/api/proto/mqtt/message.pb.cc ${CMAKE_CURRENT_LIST_DIR}/schema.cc
  DEPS protobuf::libprotobuf)
target_include_directories(zavo_cloud_schema SYSTEM PUBLIC ${ZAVO_CLOUD_SCHEMA_GEN})
zavo_test(cloud_schema_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/schema_test.cc DEPS zavo_cloud_schema)
