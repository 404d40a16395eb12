include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
zavo_fuzz_target(http_response_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_response_fuzz.cc
                 DEPS zavo_http CORPUS fuzz/corpus/http_response)
