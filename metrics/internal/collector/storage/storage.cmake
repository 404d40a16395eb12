# Tests of the storage collectors (disks, file systems, RAID, caches, btrfs, XFS, ZFS, DRBD, NFS, Fibre
# Channel, NVMe, tape). Their sources join the collector library with the rest of the kit.
file(GLOB ZAVO_STORAGE_COLLECTOR_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cc)
list(FILTER ZAVO_STORAGE_COLLECTOR_SOURCES EXCLUDE REGEX "_(test|fuzz|bench)\\.cc$")
target_sources(zavo_collector_impl PRIVATE ${ZAVO_STORAGE_COLLECTOR_SOURCES})

file(GLOB ZAVO_STORAGE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cc)
list(FILTER ZAVO_STORAGE_TEST_SOURCES EXCLUDE REGEX "_live_test\\.cc$")
zavo_test(collector_storage_test SOURCES ${ZAVO_STORAGE_TEST_SOURCES}
          DEPS zavo_collector_testing zavo_collectors zavo_process)
