# zavo-connector: the device's one link to the cloud hub.
zavo_program(zavo-connector SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc ${CMAKE_CURRENT_LIST_DIR}/large_blocks.cc DEPS zavo_connector_app zavo_process)

# The program as a whole on its real fixed paths (private /etc overlay; needs root, as CI runs).
zavo_test(connector_startup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cc
          DEPS zavo_testing_suite LABELS integration TIMEOUT 180)
zavo_test(connector_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cc
          DEPS zavo_testing_suite zavo_cipher nlohmann_json::nlohmann_json
          LABELS integration TIMEOUT 180)
add_dependencies(connector_startup_test zavo-connector)
add_dependencies(connector_e2e_test zavo-connector zavo-cloud-sim)

# The program's own operator new and delete with the pool of large blocks behind them, driven from
# several threads. The sanitizers replace the allocator, so these never run under them: this test is
# built as the program is, optimised and without the sanitizers, in every build (and without the
# tests' shared main, which has them).
add_executable(connector_large_blocks_test ${CMAKE_CURRENT_LIST_DIR}/large_blocks_test.cc
               ${CMAKE_CURRENT_LIST_DIR}/large_blocks.cc ${PROJECT_SOURCE_DIR}/platform/base/heap.cc)
target_include_directories(connector_large_blocks_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(connector_large_blocks_test PRIVATE GTest::gtest_main Threads::Threads)
target_compile_options(connector_large_blocks_test PRIVATE -fno-sanitize=all -O2)
target_link_options(connector_large_blocks_test PRIVATE -fno-sanitize=all)
set_target_properties(connector_large_blocks_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
gtest_discover_tests(connector_large_blocks_test PROPERTIES LABELS unit TIMEOUT 120 DISCOVERY_TIMEOUT 60)
