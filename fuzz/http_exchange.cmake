include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
zavo_fuzz_target(http_exchange_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_exchange_fuzz.cc
                 DEPS zavo_http CORPUS fuzz/corpus/http_exchange)
