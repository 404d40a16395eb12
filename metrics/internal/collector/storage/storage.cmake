# Tests of the storage collectors (disks, file systems, RAID, caches, btrfs, XFS, ZFS, DRBD, NFS, Fibre
# Channel, NVMe, tape). Their sources join the collector library with the rest of the kit.
file(GLOB ZAVO_STORAGE_COLLECTOR_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cc)
list(FILTER ZAVO_STORAGE_COLLECTOR_SOURCES EXCLUDE REGEX "_(test|fuzz|bench)\\.cc$")
target_sources(zavo_collector_impl PRIVATE ${ZAVO_STORAGE_COLLECTOR_SOURCES})

file(GLOB ZAVO_STORAGE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cc)
list(FILTER ZAVO_STORAGE_TEST_SOURCES EXCLUDE REGEX "_live_test\\.cc$")
zavo_test(collector_storage_test SOURCES ${ZAVO_STORAGE_TEST_SOURCES}
          DEPS zavo_collector_testing zavo_collectors zavo_process)

# Reads this machine's /proc and /sys (nothing else of the host); the loop-mount smoke test mounts a fresh
# image inside a private mount namespace and skips where the machine cannot.
zavo_test(collector_storage_live_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_live_test.cc
          DEPS zavo_collector_testing zavo_collectors zavo_process LABELS integration)
