# Shared build helpers. Every target includes the repository root, so headers are named by their path
# from the root: #include "platform/base/error.h".

function(zavo_find_dependencies)
  find_package(PkgConfig REQUIRED)
  find_package(Threads REQUIRED)
  if(ZAVO_TESTS)
    find_package(GTest REQUIRED)
  else()
    # Stand-ins, so that the tests' targets can be defined; nothing that links them is built.
    foreach(target gtest gmock gtest_main gmock_main)
      add_library(GTest::${target} INTERFACE IMPORTED GLOBAL)
    endforeach()
  endif()
  find_package(fmt REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_package(Protobuf REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(benchmark QUIET)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
  pkg_check_modules(UUID REQUIRED IMPORTED_TARGET GLOBAL uuid)
  pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET GLOBAL libarchive)
  pkg_check_modules(LIBMNL REQUIRED IMPORTED_TARGET GLOBAL libmnl)
  pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET GLOBAL libsystemd)
endfunction()

# The layers that every program uses are one private shared library, libzavo-platform.so, so the six
# programs of a device share one copy of their code instead of each holding its own. Each layer keeps its
# target name (an interface library standing for the shared one), so fragments name their dependencies
# as before. A layer named here may depend on other layers and on outside libraries only. The HTTP client
# and the device-integration client are static libraries, linked only by the programs that make requests.
set(ZAVO_SHARED_LAYERS
    zavo_base zavo_flags zavo_settings zavo_settings_file zavo_env zavo_process zavo_log zavo_exec
    zavo_tls zavo_net zavo_mqtt zavo_ditto_envelope zavo_ditto zavo_edge zavo_prom zavo_prom_parse
    zavo_cipher zavo_agent zavo_agent_link)
# Where the programs find it: bin/ and lib/zavo/ side by side, in the build tree as once installed.
set(ZAVO_PRIVATE_LIBDIR lib/zavo)

# zavo_library(NAME SOURCES a.cc b.cc DEPS x y)
# The fuzzing build keeps every layer a static library of its own, so a fuzz target compiles only the
# layers it links and not the whole shared library.
#
# Every library is compiled eight sources to a unit (zavo_library_units): most sources are small beside
# the headers they parse and the inline code those bring, which a build otherwise compiles once per
# source; so it takes about half the CPU time. A name a source keeps to itself (in an unnamed namespace)
# is therefore its own within its library. A source that cannot share a unit says so with the source
# property SKIP_UNITY_BUILD_INCLUSION; one with flags or definitions of its own is compiled alone too. A layer
# of the shared library is an object library of its own (NAME_objects), so that each layer keeps the
# optimisation it is given (zavo_compile_for_size) and is still compiled in units.
function(zavo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(name IN_LIST ZAVO_SHARED_LAYERS AND NOT ZAVO_FUZZ)
    if(NOT TARGET zavo_platform)
      add_library(zavo_platform SHARED)
      target_include_directories(zavo_platform PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
      set_target_properties(zavo_platform PROPERTIES OUTPUT_NAME zavo-platform LINKER_LANGUAGE CXX
                            LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${ZAVO_PRIVATE_LIBDIR})
      # What every layer's objects are compiled with: the outside libraries of all layers, since one
      # layer's header may include another's.
      add_library(zavo_platform_usage INTERFACE)
      target_include_directories(zavo_platform_usage INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    endif()
    set(outside ${ARG_DEPS})
    list(REMOVE_ITEM outside ${ZAVO_SHARED_LAYERS})
    target_link_libraries(zavo_platform PUBLIC ${outside})
    target_link_libraries(zavo_platform_usage INTERFACE ${outside})
    add_library(${name}_objects OBJECT)
    _zavo_unit_sources(${name}_objects ${ARG_SOURCES})
    target_link_libraries(${name}_objects PRIVATE zavo_platform_usage)
    # Calls inside the library go straight to their targets instead of through the PLT.
    target_compile_options(${name}_objects PRIVATE -fno-semantic-interposition)
    target_sources(zavo_platform PRIVATE $<TARGET_OBJECTS:${name}_objects>)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE zavo_platform)
    set_target_properties(${name} PROPERTIES ZAVO_LAYER_OBJECTS ${name}_objects)
    return()
  endif()
  add_library(${name} STATIC)
  _zavo_unit_sources(${name} ${ARG_SOURCES})
  # The tests' helpers go without debug information in the AddressSanitizer build, as the tests do
  # (zavo_test_units).
  if(ZAVO_SANITIZE AND name MATCHES "(^zavo_testing|_testing$)")
    target_compile_options(${name} PRIVATE -g0)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The sources of a library, kept until zavo_library_units makes its units (once every fragment has set
# the source properties it sets).
function(_zavo_unit_sources target)
  set(sources "")
  foreach(source IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR} NORMALIZE)
    list(APPEND sources ${source})
  endforeach()
  set_property(TARGET ${target} PROPERTY ZAVO_UNIT_SOURCES ${sources})
  set_property(GLOBAL APPEND PROPERTY ZAVO_UNIT_LIBRARIES ${target})
endfunction()

# _zavo_write_units(DIR OUT SOURCE...): writes the units of the sources into DIR, each including up to
# eight of them by their path from the repository root (every target has the root on its include path),
# so that no compile command or generated source holds the checkout's path and ccache serves a clone
# elsewhere. The sources are cut into units by directory, so that a new file changes only the units of
# its own directory: DIR/<directory>_<n>.cc ("platform_mqtt_0.cc"). A directory with fewer than four of
# the sources joins its parent's, so that a unit of one or two sources is rare. The units' paths go to
# OUT. A file is written only when its text changes, so a new configure rebuilds nothing that is
# unchanged. Without ZAVO_UNITS, OUT is the sources themselves.
function(_zavo_write_units dir out)
  set(sources ${ARGN})
  if(NOT ZAVO_UNITS)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(keys "")
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    cmake_path(GET relative PARENT_PATH folder)
    string(MAKE_C_IDENTIFIER "${folder}" id)
    list(APPEND keys ${folder})
    set_property(DIRECTORY PROPERTY _ZAVO_COUNT_${id})
  endforeach()
  foreach(folder IN LISTS keys)
    string(MAKE_C_IDENTIFIER "${folder}" id)
    get_property(count DIRECTORY PROPERTY _ZAVO_COUNT_${id})
    if(NOT count)
      set(count 0)
    endif()
    math(EXPR count "${count} + 1")
    set_property(DIRECTORY PROPERTY _ZAVO_COUNT_${id} ${count})
  endforeach()
  # Each source's group: its directory, or its parent's when the directory holds few.
  set(groups "")
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    cmake_path(GET relative PARENT_PATH folder)
    string(MAKE_C_IDENTIFIER "${folder}" id)
    get_property(count DIRECTORY PROPERTY _ZAVO_COUNT_${id})
    if(count LESS 4)
      cmake_path(GET folder PARENT_PATH folder)
    endif()
    string(MAKE_C_IDENTIFIER "${folder}" group)
    if(group STREQUAL "")
      set(group root)
    endif()
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(_zavo_group_${group} "")
    endif()
    list(APPEND _zavo_group_${group} ${relative})
  endforeach()
  set(units "")
  foreach(group IN LISTS groups)
    set(members ${_zavo_group_${group}})
    list(LENGTH members count)
    # As many units as eight to a unit needs, the sources shared out evenly between them.
    math(EXPR parts "(${count} + 7) / 8")
    math(EXPR size "(${count} + ${parts} - 1) / ${parts}")
    set(index 0)
    set(part 0)
    while(index LESS count)
      set(text "// Generated by cmake/Zavo.cmake.\n")
      math(EXPR last "${index} + ${size} - 1")
      if(last GREATER_EQUAL count)
        math(EXPR last "${count} - 1")
      endif()
      foreach(i RANGE ${index} ${last})
        list(GET members ${i} relative)
        string(APPEND text "#include \"${relative}\"\n")
      endforeach()
      set(file ${dir}/${group}_${part}.cc)
      file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
      list(APPEND units ${file})
      math(EXPR index "${last} + 1")
      math(EXPR part "${part} + 1")
    endwhile()
  endforeach()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# Gives every library made by zavo_library its sources: the ones that share units, in units, and the
# rest (flags or definitions of their own, SKIP_UNITY_BUILD_INCLUSION, generated or not C++) as they are.
function(zavo_library_units)
  get_property(libraries GLOBAL PROPERTY ZAVO_UNIT_LIBRARIES)
  foreach(target IN LISTS libraries)
    get_target_property(sources ${target} ZAVO_UNIT_SOURCES)
    set(shared "")
    set(alone "")
    foreach(source IN LISTS sources)
      set(options "")
      foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value ${source} ${property})
        if(value)
          set(options ${value})
        endif()
      endforeach()
      get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(generated ${source} GENERATED)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${source} NORMALIZE in_tree)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${source} NORMALIZE in_build)
      if(source MATCHES "\\.cc$" AND in_tree AND NOT in_build AND NOT generated AND NOT options AND NOT skip)
        list(APPEND shared ${source})
      else()
        list(APPEND alone ${source})
      endif()
    endforeach()
    list(LENGTH shared count)
    if(count GREATER 1)
      _zavo_write_units(${PROJECT_BINARY_DIR}/units/${target} units ${shared})
    else()
      set(units ${shared})
    endif()
    target_sources(${target} PRIVATE ${units} ${alone})
  endforeach()
endfunction()

# zavo_compile_for_size(TARGET...): these libraries are compiled for size (-Os) in a release build. A
# program keeps every page of its own code and of the shared library it has run resident for as long as it
# runs, and most of that code runs at start-up, on a request or a task, or rarely. A layer of the shared
# library is compiled so within it, beside the other layers' -O2. A source of such a library that carries
# a program's steady traffic keeps -O2 when, after this call, it is given (it is then compiled alone):
#   set_source_files_properties(hot.cc PROPERTIES COMPILE_OPTIONS $<$<CONFIG:Release>:-O2>)
function(zavo_compile_for_size)
  foreach(target IN LISTS ARGN)
    get_target_property(objects ${target} ZAVO_LAYER_OBJECTS)
    if(objects)
      target_compile_options(${objects} PRIVATE $<$<CONFIG:Release>:-Os>)
    else()
      target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Os>)
    endif()
  endforeach()
endfunction()

# zavo_program(NAME SOURCES main.cc DEPS x y): an installed executable named exactly as the program.
function(zavo_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# What every test source parses: precompiled once per test executable.
set(ZAVO_TEST_PCH <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h> <atomic> <chrono>
    <condition_variable> <filesystem> <functional> <future> <map> <memory> <mutex> <optional> <set>
    <string> <string_view> <thread> <vector>)

# zavo_test(NAME SOURCES x_test.cc DEPS lib LABELS unit|integration [TIMEOUT seconds])
# Each test case becomes one CTest test, so ctest -j runs them in parallel. The tests of one tree
# (platform, connector, metrics, ...) with the same labels and time-out are one executable,
# tests/<tree>_<labels>_tests (with _<seconds>s for a time-out other than 120), rather than one
# executable per NAME that links the same large libraries again. NAME stays a build target that builds
# that executable, so `cmake --build --target NAME` and add_dependencies(NAME ...) keep working.
function(zavo_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(RELATIVE_PATH tree ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR})
  string(REGEX REPLACE "/.*" "" tree "${tree}")
  list(JOIN ARG_LABELS _ labels)
  set(group ${tree}_${labels}_tests)
  if(NOT ARG_TIMEOUT EQUAL 120)
    string(APPEND group _${ARG_TIMEOUT}s)
  endif()
  if(NOT TARGET ${group})
    add_executable(${group})
    target_include_directories(${group} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${group} PRIVATE zavo_testing_main)
    set_target_properties(${group} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
    # The tests' own code is compiled without optimisation in the sanitizer builds (in the
    # ThreadSanitizer build the code under test keeps -O1), and every test source starts from one
    # precompiled header of the libraries that all tests parse (see zavo_test_units).
    set_property(GLOBAL APPEND PROPERTY ZAVO_TEST_GROUPS ${group})
    set_property(GLOBAL PROPERTY ZAVO_TEST_TIMEOUT_${group} ${ARG_TIMEOUT})
  endif()
  # An executable with a test of the suite on loopback (zavo_testing_suite) is also labelled "suite":
  # `ctest -L suite` runs these end-to-end tests, also against another build's programs (testing/paths.h).
  set_property(GLOBAL APPEND PROPERTY ZAVO_TEST_LABELS_${group} ${ARG_LABELS})
  if(zavo_testing_suite IN_LIST ARG_DEPS)
    set_property(GLOBAL APPEND PROPERTY ZAVO_TEST_LABELS_${group} suite)
  endif()
  foreach(source IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_LIST_DIR} NORMALIZE)
    set_property(GLOBAL APPEND PROPERTY ZAVO_TEST_SOURCES_${group} ${source})
  endforeach()
  target_link_libraries(${group} PRIVATE ${ARG_DEPS})
  add_custom_target(${name})
  add_dependencies(${name} ${group})
endfunction()

# The compile-side usage requirements (options, definitions, include directories) of everything a
# target links, followed through the libraries' own links, appended to <prefix>_OPTIONS,
# <prefix>_DEFINITIONS, <prefix>_INCLUDES and <prefix>_SYSTEM_INCLUDES in the caller's scope.
function(_zavo_compile_usage target prefix)
  set(options ${${prefix}_OPTIONS})
  set(definitions ${${prefix}_DEFINITIONS})
  set(includes ${${prefix}_INCLUDES})
  set(system_includes ${${prefix}_SYSTEM_INCLUDES})
  get_target_property(queue ${target} LINK_LIBRARIES)
  set(seen "")
  while(queue)
    list(POP_FRONT queue item)
    # A library linked with a feature ($<LINK_LIBRARY:WHOLE_ARCHIVE,x>) brings x's flags; link-only
    # entries ($<LINK_ONLY:x>) and plain library names bring none.
    if(item MATCHES "^\\$<LINK_LIBRARY:[^,>]+,([^>]+)>$")
      string(REPLACE "," ";" linked "${CMAKE_MATCH_1}")
      list(APPEND queue ${linked})
      continue()
    endif()
    if(NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    foreach(property IN ITEMS INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_DEFINITIONS
                              INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
                              INTERFACE_LINK_LIBRARIES)
      get_target_property(value ${item} ${property})
      if(NOT value)
        continue()
      endif()
      if(property STREQUAL "INTERFACE_COMPILE_OPTIONS")
        list(APPEND options ${value})
      elseif(property STREQUAL "INTERFACE_COMPILE_DEFINITIONS")
        list(APPEND definitions ${value})
      elseif(property STREQUAL "INTERFACE_INCLUDE_DIRECTORIES" AND NOT imported)
        list(APPEND includes ${value})
      elseif(property MATCHES "INCLUDE_DIRECTORIES$")
        # An imported library's headers are system headers to its users, as CMake passes them.
        list(APPEND system_includes ${value})
      else()
        list(APPEND queue ${value})
      endif()
    endforeach()
  endwhile()
  foreach(kind IN ITEMS options definitions includes system_includes)
    list(REMOVE_DUPLICATES ${kind})
  endforeach()
  set(${prefix}_OPTIONS ${options} PARENT_SCOPE)
  set(${prefix}_DEFINITIONS ${definitions} PARENT_SCOPE)
  set(${prefix}_INCLUDES ${includes} PARENT_SCOPE)
  set(${prefix}_SYSTEM_INCLUDES ${system_includes} PARENT_SCOPE)
endfunction()

# zavo_test_units(): called once after every fragment. The sources of each test executable are compiled
# eight to a unit: most of a test source's compile time goes to what all of them instantiate alike (gtest,
# gmock, JSON, the fixtures), which a unit then does once. A helper of one test file that clashes with a
# same-named one of another file in its unit is a compile error; name it apart.
# The units are written by _zavo_write_units rather than by CMake's UNITY_BUILD, which includes each
# source by its absolute path.
function(zavo_test_units)
  get_property(groups GLOBAL PROPERTY ZAVO_TEST_GROUPS)
  foreach(group IN LISTS groups)
    # Discovered once every fragment has added its tests, so the labels are those of all of them. The
    # discovery passes its properties on as one list, where a list of labels would come apart: a script
    # that ctest reads after the discovered tests gives them all their labels.
    get_property(labels GLOBAL PROPERTY ZAVO_TEST_LABELS_${group})
    list(REMOVE_DUPLICATES labels)
    list(GET labels 0 first)
    get_property(timeout GLOBAL PROPERTY ZAVO_TEST_TIMEOUT_${group})
    gtest_discover_tests(${group} PROPERTIES LABELS ${first} TIMEOUT ${timeout} DISCOVERY_TIMEOUT 60)
    list(LENGTH labels count)
    if(count GREATER 1)
      set(script ${PROJECT_BINARY_DIR}/units/${group}/labels.cmake)
      file(CONFIGURE OUTPUT ${script} CONTENT
           "if(${group}_TESTS)\n  set_tests_properties(\${${group}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n" @ONLY)
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    endif()
    get_property(sources GLOBAL PROPERTY ZAVO_TEST_SOURCES_${group})
    list(REMOVE_DUPLICATES sources)
    _zavo_write_units(${PROJECT_BINARY_DIR}/units/${group} units ${sources})
    target_sources(${group} PRIVATE ${units})
  endforeach()
  # One precompiled header serves every test executable instead of one per executable, which took a
  # tenth of a cold build. g++ takes a precompiled header only with the flags it was made with, so
  # every test source is compiled with the compile flags of all the test executables' libraries
  # together (definitions such as the HTTP fake's concern only the headers that read them).
  foreach(group IN LISTS groups)
    _zavo_compile_usage(${group} ZAVO_TEST_USAGE)
  endforeach()
  # The header belongs to an executable of its own that links nothing, so that no test source waits
  # for another test executable to be linked first (a target that reuses another's header depends on
  # all of it); an executable, because a library's sources are compiled as -fPIC, not -fPIE.
  set(owner zavo_test_pch)
  set(main ${PROJECT_BINARY_DIR}/units/${owner}/main.cc)
  file(CONFIGURE OUTPUT ${main} CONTENT "int main() { return 0; }\n" @ONLY)
  add_executable(${owner} ${main})
  set_target_properties(${owner} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/units/${owner})
  # Without units each test source is compiled as it stands, so it must include what it uses itself.
  if(ZAVO_UNITS)
    target_precompile_headers(${owner} PRIVATE ${ZAVO_TEST_PCH})
  endif()
  foreach(target IN LISTS owner groups)
    if(ZAVO_TSAN)
      target_compile_options(${target} PRIVATE -O0)
    endif()
    # The tests' own code goes without debug information in the AddressSanitizer build, which CI makes
    # cold: its line tables are about a quarter of each test unit's compile time. A failed expectation
    # names its file and line itself, and a sanitizer's stack trace still gives a test frame's function
    # (and file and line for every frame in the suite's code).
    if(ZAVO_SANITIZE)
      target_compile_options(${target} PRIVATE -g0)
    endif()
    target_compile_options(${target} PRIVATE ${ZAVO_TEST_USAGE_OPTIONS})
    target_compile_definitions(${target} PRIVATE ${ZAVO_TEST_USAGE_DEFINITIONS})
    target_include_directories(${target} PRIVATE ${ZAVO_TEST_USAGE_INCLUDES})
    target_include_directories(${target} SYSTEM PRIVATE ${ZAVO_TEST_USAGE_SYSTEM_INCLUDES})
    if(ZAVO_UNITS AND NOT target STREQUAL owner)
      target_precompile_headers(${target} REUSE_FROM ${owner})
    endif()
  endforeach()
endfunction()
