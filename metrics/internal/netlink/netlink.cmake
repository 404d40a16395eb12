# The netlink layer of the network collectors (routing netlink, generic netlink, socket diagnostics) on
# libmnl, and its tests.
zavo_library(zavo_netlink
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/attr.cc
    ${CMAKE_CURRENT_LIST_DIR}/conn.cc
    ${CMAKE_CURRENT_LIST_DIR}/genl.cc
    ${CMAKE_CURRENT_LIST_DIR}/rtnl.cc
    ${CMAKE_CURRENT_LIST_DIR}/sockdiag.cc
  DEPS zavo_base PkgConfig::LIBMNL fmt::fmt)

zavo_library(zavo_netlink_testing SOURCES ${CMAKE_CURRENT_LIST_DIR}/testing/fake_kernel.cc DEPS zavo_netlink)

zavo_test(netlink_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/netlink_test.cc DEPS zavo_netlink_testing)
zavo_test(netlink_live_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/netlink_live_test.cc
          DEPS zavo_netlink zavo_netns_testing LABELS integration)
