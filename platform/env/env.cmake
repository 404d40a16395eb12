# The operating-system seam (files, directories, clock, sleep, command runner) and its fault injection
# for tests, and the fixture trees tests read through it.
zavo_library(zavo_env SOURCES ${CMAKE_CURRENT_LIST_DIR}/env.cc DEPS zavo_process zavo_base fmt::fmt)
zavo_library(zavo_env_testing SOURCES ${CMAKE_CURRENT_LIST_DIR}/faulty_env.cc ${CMAKE_CURRENT_LIST_DIR}/fixture_tree.cc
             DEPS zavo_env)
zavo_test(env_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/env_test.cc DEPS zavo_env_testing zavo_process zavo_testing)
