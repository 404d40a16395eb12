# The bounded executor (persistent workers, one FIFO queue, the worker free last first) for collectors, scheduled runs and task groups.
zavo_library(zavo_exec SOURCES ${CMAKE_CURRENT_LIST_DIR}/executor.cc DEPS zavo_base Threads::Threads)
zavo_test(exec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/executor_test.cc DEPS zavo_exec)
