zavo_library(zavo_value_template SOURCES ${CMAKE_CURRENT_LIST_DIR}/value_template.cc
             DEPS zavo_message_mapper zavo_ditto_envelope zavo_settings zavo_base fmt::fmt)
zavo_test(value_template_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/value_template_test.cc DEPS zavo_value_template)

