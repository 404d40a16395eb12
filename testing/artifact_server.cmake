# The loopback artifact server of the download tests (on the HTTP fake).
zavo_library(zavo_testing_artifacts SOURCES ${CMAKE_CURRENT_LIST_DIR}/artifact_server.cc DEPS zavo_testing_http zavo_base)
