# Tests of the network collectors. Their sources join the collector library (collector.cmake); the
# netlink layer they read the kernel through is its own library.
target_link_libraries(zavo_collector_hot PUBLIC zavo_netlink)
target_link_libraries(zavo_collector_impl PUBLIC zavo_netlink)
zavo_test(collector_network_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/netdev_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/netsource_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/protostat_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/arp_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/bonding_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/infiniband_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ipvs_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/routing_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ethtool_test.cc
  DEPS zavo_collector_testing zavo_netlink_testing)
# In network namespaces the test creates and removes (root only; skipped otherwise).
zavo_test(collector_network_live_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/network_live_test.cc
          DEPS zavo_collector_testing zavo_netns_testing LABELS integration)
