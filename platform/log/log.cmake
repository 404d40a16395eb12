zavo_library(zavo_log
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/level.cc ${CMAKE_CURRENT_LIST_DIR}/sink.cc
                     ${CMAKE_CURRENT_LIST_DIR}/rotating_file.cc ${CMAKE_CURRENT_LIST_DIR}/line_logger.cc
             DEPS zavo_base fmt::fmt ZLIB::ZLIB Threads::Threads)
zavo_test(log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/line_logger_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/rotating_file_test.cc DEPS zavo_log)
