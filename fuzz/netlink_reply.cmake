include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
zavo_fuzz_target(netlink_reply_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/netlink_reply_fuzz.cc
                 DEPS zavo_netlink CORPUS fuzz/corpus/netlink_reply)
