# http_exchange: the HTTP client's own cost per exchange, download and streamed upload against a server
# in the same process. Built with the benchmarks; run by hand.
if(ZAVO_BENCH)
  zavo_program(http_exchange SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_exchange.cc DEPS zavo_http zavo_testing_http zavo_testing zavo_base fmt::fmt Threads::Threads)
endif()
