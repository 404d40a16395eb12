# The MQTT byte streams' benchmark: round trips with a real broker over every transport, against a plain
# socket.
if(ZAVO_BENCH)
  zavo_program(stream_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_bench.cc DEPS zavo_mqtt zavo_testing fmt::fmt)
endif()
