# The transaction agent's benchmark: idle memory and threads, and a cloud command's time to the program
# it runs against the hub's own round trip.
if(ZAVO_BENCH)
  zavo_program(transaction_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/transaction_bench.cc
               DEPS zavo_testing_suite zavo_base fmt::fmt)
  add_dependencies(transaction_bench zavo-connector zavo-transaction)
endif()
