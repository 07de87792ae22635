add_compile_options(-Wall -Wextra)
# Asio's coroutine machinery trips this on g++ 12 without a real fault.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
# Likewise once unity batches let it inline a coroutine frame's locals into the blocking job.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-free-nonheap-object>)
# g++ collecting its garbage less often compiles a unity batch in about a tenth less processor
# time for about a sixth more memory (2.25 -> 2.6 GB for the largest library batch): worth it
# where the cores, not the memory, are what a build waits for (scripts/test sets it below 4).
option(QUORVEL_COMPILER_GC_LESS "Let g++ collect garbage less often (faster, more memory)" OFF)
if(QUORVEL_COMPILER_GC_LESS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options("SHELL:--param ggc-min-expand=100" "SHELL:--param ggc-min-heapsize=1048576")
endif()
# Unity builds: a subsystem's sources compile in batches, so the Asio, coroutine and JSON
# templates they share are instantiated and optimised once per batch instead of once per file
# (about a third of the compiler time). File-scope names must therefore be unique within a
# folder; the build says so when they are not.
option(QUORVEL_UNITY "Compile each library and test binary in unity batches" ON)
# What every library's precompiled header holds (the test code's holds GoogleTest as well).
set(QUORVEL_PCH_HEADERS <boost/asio.hpp> <nlohmann/json.hpp> <fmt/format.h> <expected> <string> <vector> <optional>)
set(QUORVEL_UNITY_BATCH 16 CACHE STRING "Source files per unity batch")
function(quorvel_unity target)
  if(QUORVEL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORVEL_UNITY_BATCH})
    # A file-local type held by another file-local type reads as a header's fault once the
    # files share a unit; it is not one here.
    target_compile_options(${target} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Library helper: one library per subsystem folder (static, or shared where
# QUORVEL_SHARED_LIBS says so), sources picked up by glob so
# parallel work in one folder does not fight over a list.
function(quorvel_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  if(NOT _srcs)
    set(_srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} ${QUORVEL_LIBRARY_TYPE} ${_srcs})
  # No <target>_EXPORTS define on a shared one: every target's precompiled header would differ.
  set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  quorvel_unity(${name})
endfunction()
# Test code is not where the time goes when the suite runs: it compiles without optimisation
# (the libraries under test keep the build type's), in about four fifths of -O1's compiler time
# and three fifths of -O2's. __OPTIMIZE__ then differs from the libraries', so it reuses the
# precompiled header of the test support library, built the same way, instead of theirs.
function(quorvel_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
  if(NOT target STREQUAL "quorvel_test_support")
    target_precompile_headers(${target} REUSE_FROM quorvel_test_support)
  endif()
endfunction()

# Test helper: every tests/<folder>/*_test.cpp links into one GoogleTest binary <folder>_tests
# (each test still runs as its own ctest process); *_peer_test.cpp files, which talk to a real
# peer that scripts/peers starts, form <folder>_peer_tests with the label "peer". A binary per
# file re-linked the whole tree eighty times and cost most of the build's time and disk.
# Files named in QUORVEL_SOLO_TESTS (names without .cpp) need a once-per-process state, such
# as the loader path chosen at start, and get a binary of their own, <folder>_<name>.
# The folder's targets are left in <folder>_TEST_TARGETS.
function(quorvel_tests folder label)
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(_unit)
  set(_peer)
  set(_targets)
  foreach(_t ${_all})
    get_filename_component(_n ${_t} NAME_WE)
    if(_n IN_LIST QUORVEL_SOLO_TESTS)
      set(_target ${folder}_${_n})
      add_executable(${_target} ${_t})
      target_link_libraries(${_target} PRIVATE ${ARGN} quorvel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
      quorvel_test_code(${_target})
      gtest_discover_tests(${_target} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 120
                           TEST_PREFIX "${folder}." DISCOVERY_MODE PRE_TEST TEST_FILTER "-*.DISABLED_*")
      list(APPEND _targets ${_target})
    elseif(_t MATCHES "_peer_test\\.cpp$")
      list(APPEND _peer ${_t})
    else()
      list(APPEND _unit ${_t})
    endif()
  endforeach()
  foreach(_kind unit peer)
    if(NOT _${_kind})
      continue()
    endif()
    if(_kind STREQUAL "unit")
      set(_target ${folder}_tests)
      set(_label ${label})
    else()
      set(_target ${folder}_peer_tests)
      set(_label peer)
    endif()
    add_executable(${_target} ${_${_kind}})
    quorvel_unity(${_target})
    target_link_libraries(${_target} PRIVATE ${ARGN} quorvel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    quorvel_test_code(${_target})
    # DISABLED_ tests are helper processes the tests start themselves, not tests of their own.
    gtest_discover_tests(${_target} PROPERTIES LABELS ${_label} DISCOVERY_TIMEOUT 120
                         TEST_PREFIX "${folder}." DISCOVERY_MODE PRE_TEST TEST_FILTER "-*.DISABLED_*")
    list(APPEND _targets ${_target})
  endforeach()
  set(${folder}_TEST_TARGETS ${_targets} PARENT_SCOPE)
endfunction()
