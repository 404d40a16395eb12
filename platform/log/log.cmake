zavo_library(zavo_log
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/level.cc ${CMAKE_CURRENT_LIST_DIR}/sink.cc
                     ${CMAKE_CURRENT_LIST_DIR}/rotating_file.cc ${CMAKE_CURRENT_LIST_DIR}/line_logger.cc
                     ${CMAKE_CURRENT_LIST_DIR}/journal.cc
             DEPS zavo_base fmt::fmt ZLIB::ZLIB Threads::Threads)
# No program logs on its steady paths (forwarding, gathering) at the levels a device runs at.
zavo_compile_for_size(zavo_log)
zavo_test(log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/line_logger_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/rotating_file_test.cc ${CMAKE_CURRENT_LIST_DIR}/journal_test.cc DEPS zavo_log zavo_testing)
