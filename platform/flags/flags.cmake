zavo_library(zavo_flags SOURCES ${CMAKE_CURRENT_LIST_DIR}/flags.cc DEPS zavo_base)
zavo_test(flags_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/flags_test.cc DEPS zavo_flags)
