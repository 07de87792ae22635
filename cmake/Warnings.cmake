add_compile_options(-Wall -Wextra)
# Asio's coroutine machinery trips this on g++ 12 without a real fault.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
# Library helper: one static library per subsystem folder, sources picked up by glob so
# parallel work in one folder does not fight over a list.
function(quorvel_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  if(NOT _srcs)
    set(_srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
# Test helper: every tests/<folder>/<name>_test.cpp becomes its own GoogleTest binary, so a
# change rebuilds and reruns only what it touches.
function(quorvel_tests folder label)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    set(_target ${folder}_${_n})
    add_executable(${_target} ${_t})
    target_link_libraries(${_target} PRIVATE ${ARGN} quorvel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    # One precompiled header for the whole tree: a per-test one costs more than it saves.
    target_precompile_headers(${_target} REUSE_FROM quorvel_base)
    # *_peer_test.cpp talk to a real peer that scripts/peers starts.
    set(_label ${label})
    if(_n MATCHES "_peer_test$")
      set(_label peer)
    endif()
    gtest_discover_tests(${_target} PROPERTIES LABELS ${_label} DISCOVERY_TIMEOUT 60
                         TEST_PREFIX "${folder}." DISCOVERY_MODE PRE_TEST)
  endforeach()
endfunction()
