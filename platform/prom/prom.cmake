zavo_library(zavo_prom SOURCES ${CMAKE_CURRENT_LIST_DIR}/model.cc ${CMAKE_CURRENT_LIST_DIR}/registry.cc
             ${CMAKE_CURRENT_LIST_DIR}/text.cc ${CMAKE_CURRENT_LIST_DIR}/gauge_vec.cc
             ${CMAKE_CURRENT_LIST_DIR}/build_info.cc DEPS zavo_base fmt::fmt)
zavo_test(prom_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/prom_test.cc DEPS zavo_prom zavo_process)
zavo_library(zavo_prom_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/parse.cc DEPS zavo_prom zavo_base fmt::fmt)
# The parser reads the text files of the textfile collector, which most devices do not have; the model,
# registry and writer, where every gather goes through, keep -O2.
zavo_compile_for_size(zavo_prom_parse)
zavo_test(prom_parse_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/parse_test.cc DEPS zavo_prom_parse zavo_process)
# The registry's gather cache holds types of the file's own: compiled alone (see bus.cmake's router.cc).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/registry.cc PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
