zavo_library(zavo_base SOURCES ${CMAKE_CURRENT_LIST_DIR}/error.cc ${CMAKE_CURRENT_LIST_DIR}/text.cc
             ${CMAKE_CURRENT_LIST_DIR}/fs.cc ${CMAKE_CURRENT_LIST_DIR}/uuid.cc
             ${CMAKE_CURRENT_LIST_DIR}/time.cc ${CMAKE_CURRENT_LIST_DIR}/json_kind.cc ${CMAKE_CURRENT_LIST_DIR}/json_text.cc
             ${CMAKE_CURRENT_LIST_DIR}/base64.cc ${CMAKE_CURRENT_LIST_DIR}/shared_library.cc
             ${CMAKE_CURRENT_LIST_DIR}/heap.cc ${CMAKE_CURRENT_LIST_DIR}/utf8_locale.cc
             ${CMAKE_CURRENT_LIST_DIR}/percent.cc
             DEPS PkgConfig::UUID fmt::fmt Threads::Threads nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})
zavo_test(base_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/error_test.cc ${CMAKE_CURRENT_LIST_DIR}/text_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/uuid_test.cc ${CMAKE_CURRENT_LIST_DIR}/time_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/fs_test.cc ${CMAKE_CURRENT_LIST_DIR}/json_kind_test.cc ${CMAKE_CURRENT_LIST_DIR}/json_text_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/base64_test.cc ${CMAKE_CURRENT_LIST_DIR}/unique_fd_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/heap_test.cc
          DEPS zavo_base)
