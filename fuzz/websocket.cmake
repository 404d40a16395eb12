include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
zavo_fuzz_target(websocket_frame_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_frame_fuzz.cc
                 DEPS zavo_mqtt CORPUS fuzz/corpus/websocket_frame)
zavo_fuzz_target(websocket_upgrade_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_upgrade_fuzz.cc
                 DEPS zavo_mqtt CORPUS fuzz/corpus/websocket_upgrade)
