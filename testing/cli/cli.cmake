# The six programs' command lines against their kept transcripts.
zavo_test(command_lines_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_lines_test.cc
          DEPS zavo_testing PkgConfig::RE2 LABELS integration TIMEOUT 240)
add_dependencies(command_lines_test zavo-connector zavo-config zavo-transaction zavo-metrics zavo-software
                 zavo-upload)
