zavo_library(zavo_cloud_record
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_record.cc ${CMAKE_CURRENT_LIST_DIR}/token.cc
             DEPS zavo_cloud_schema zavo_message_mapper zavo_ditto_envelope zavo_base fmt::fmt)
zavo_test(cloud_record_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_record_test.cc DEPS zavo_cloud_record)

