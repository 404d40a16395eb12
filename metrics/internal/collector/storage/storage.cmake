# Tests of the storage collectors (disks, file systems, RAID, caches, btrfs, XFS, ZFS, DRBD, NFS, Fibre
# Channel, NVMe, tape). Their sources join the collector library through collector.cmake.

file(GLOB ZAVO_STORAGE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cc)
list(FILTER ZAVO_STORAGE_TEST_SOURCES EXCLUDE REGEX "_live_test\\.cc$")
zavo_test(collector_storage_test SOURCES ${ZAVO_STORAGE_TEST_SOURCES}
          DEPS zavo_collector_testing)

# Reads this machine's /proc and /sys (nothing else of the host); the loop-mount smoke test mounts a fresh
# image inside a private mount namespace and skips where the machine cannot.
zavo_test(collector_storage_live_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_live_test.cc
          DEPS zavo_collector_testing LABELS integration)
