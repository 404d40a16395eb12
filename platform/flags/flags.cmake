zavo_library(zavo_flags SOURCES ${CMAKE_CURRENT_LIST_DIR}/flags.cc DEPS zavo_base zavo_log)
# Parses a command line once, at start-up.
zavo_compile_for_size(zavo_flags)
zavo_test(flags_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/flags_test.cc DEPS zavo_flags)
