include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
zavo_fuzz_target(glob_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/glob_fuzz.cc
                 DEPS zavo_upload_glob CORPUS fuzz/corpus/glob)
