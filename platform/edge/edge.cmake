# The edge configuration record, its topics and its codec: shared by the connector and every agent.
zavo_library(zavo_edge SOURCES ${CMAKE_CURRENT_LIST_DIR}/configuration.cc
             DEPS zavo_settings zavo_ditto_envelope zavo_base)
# Decoded once per change of the edge.
zavo_compile_for_size(zavo_edge)
zavo_test(edge_configuration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/configuration_test.cc DEPS zavo_edge)
