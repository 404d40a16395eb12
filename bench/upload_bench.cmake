# upload-bench: zavo-upload's archive and upload of a log directory against tar and curl, and the generic
# uploader's raw body against curl -T. Built with the benchmarks; run by hand.
if(ZAVO_BENCH AND TARGET zavo-upload)
  zavo_program(upload-bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_bench.cc
               DEPS zavo_testing zavo_testing_http zavo_upload_uploaders zavo_base fmt::fmt nlohmann_json::nlohmann_json)
  add_dependencies(upload-bench zavo-upload)
endif()
