zavo_library(zavo_process SOURCES ${CMAKE_CURRENT_LIST_DIR}/runner.cc ${CMAKE_CURRENT_LIST_DIR}/signals.cc
             ${CMAKE_CURRENT_LIST_DIR}/service_notify.cc
             DEPS zavo_base Threads::Threads)
# Commands and signals are a program's rare events.
zavo_compile_for_size(zavo_process)
zavo_test(process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/runner_test.cc ${CMAKE_CURRENT_LIST_DIR}/signals_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/service_notify_test.cc DEPS zavo_process zavo_testing)
