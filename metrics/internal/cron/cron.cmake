# The job scheduler of the metrics schedule.
zavo_library(zavo_metrics_cron SOURCES ${CMAKE_CURRENT_LIST_DIR}/scheduler.cc DEPS zavo_exec zavo_base fmt::fmt Threads::Threads)
zavo_test(metrics_cron_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/scheduler_test.cc DEPS zavo_metrics_cron LABELS unit)
