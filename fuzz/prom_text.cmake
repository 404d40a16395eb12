include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
zavo_fuzz_target(prom_text_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/prom_text_fuzz.cc
                 DEPS zavo_prom_parse CORPUS fuzz/corpus/prom_text)
