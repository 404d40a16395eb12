# Fuzz targets. Each is one source file defining LLVMFuzzerTestOneInput, declared with
#
#   zavo_fuzz_target(name SOURCES x_fuzz.cc DEPS libs... CORPUS fuzz/corpus/name)
#
# (CORPUS relative to the repository root). Two builds of the same source:
#   - normally (g++), the target is linked with a replay driver that feeds every file of the corpus to
#     the entry point once, and runs as the CTest test "fuzz_replay.<name>" (label unit), so the seeds
#     and every crash input checked in beside them stay covered by the ordinary test run;
#   - with -DZAVO_FUZZ=ON (clang, see scripts/fuzz), it is a libFuzzer binary built with
#     -fsanitize=fuzzer,address,undefined, and all code of the build is instrumented for coverage.
# Binaries land in build/<dir>/fuzz/. scripts/fuzz finds the targets and their corpora in
# build/<dir>/fuzz/targets.txt.
include_guard(GLOBAL)

set(ZAVO_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/replay_main.cc)
set(ZAVO_FUZZ_LIST ${PROJECT_BINARY_DIR}/fuzz/targets.txt)
file(WRITE ${ZAVO_FUZZ_LIST} "")

if(ZAVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZAVO_FUZZ needs clang (scripts/fuzz configures it)")
  endif()
  # Coverage feedback for everything the fuzz targets link; the flags of a directory are read when it
  # has been processed, so this reaches the targets declared before this file too.
  string(APPEND CMAKE_C_FLAGS " -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
  string(APPEND CMAKE_CXX_FLAGS " -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
  add_custom_target(zavo_fuzz_all)
endif()

function(zavo_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_CORPUS)
    message(FATAL_ERROR "zavo_fuzz_target(${name}) needs a CORPUS directory")
  endif()
  set(corpus ${PROJECT_SOURCE_DIR}/${ARG_CORPUS})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  if(ZAVO_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    add_dependencies(zavo_fuzz_all ${name})
    file(APPEND ${ZAVO_FUZZ_LIST} "${name} ${corpus}\n")
  else()
    target_sources(${name} PRIVATE ${ZAVO_FUZZ_REPLAY_MAIN})
    add_test(NAME fuzz_replay.${name} COMMAND ${name} ${corpus})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()
