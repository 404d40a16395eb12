zavo_library(zavo_log SOURCES ${CMAKE_CURRENT_LIST_DIR}/level.cc DEPS zavo_base fmt::fmt)
