# The test harness: linked by tests only.
add_library(zavo_testing_main STATIC ${CMAKE_CURRENT_LIST_DIR}/main.cc)
target_include_directories(zavo_testing_main PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zavo_testing_main PUBLIC GTest::gtest GTest::gmock zavo_base)
