# Precompiled headers (docs/performance.md, "Build time"): the standard
# library, and for the tests GoogleTest and GoogleMock, are parsed once per
# build instead of once per source file. Every library and every test
# program reuses one of two headers, built with the same flags as they are.
option(ZK_PCH "Precompile the standard headers" ON)
function(zk_use_pch target kind)
  if(NOT ZK_PCH)
    return()
  endif()
  if(NOT TARGET zk_pch_${kind})
    add_library(zk_pch_${kind} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
    target_include_directories(zk_pch_${kind} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    if(kind STREQUAL "test")
      target_link_libraries(zk_pch_${kind} PRIVATE GTest::gtest GTest::gmock)
      target_compile_options(zk_pch_${kind} PRIVATE -O0)
      target_precompile_headers(zk_pch_${kind} PRIVATE <bits/stdc++.h> <gtest/gtest.h> <gmock/gmock.h>)
    else()
      target_precompile_headers(zk_pch_${kind} PRIVATE <bits/stdc++.h>)
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM zk_pch_${kind})
  # A header that cannot be used is a warning, not a silent slow build.
  target_compile_options(${target} PRIVATE -Winvalid-pch)
endfunction()

# zk_package(<name> [DEPS <targets...>])
# Builds the static library zk_<name> from every .cpp below the calling folder.
function(zk_package name)
  cmake_parse_arguments(ZK "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(zk_${name} STATIC ${srcs})
  target_include_directories(zk_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(zk_${name} PUBLIC ${ZK_DEPS})
  zk_use_pch(zk_${name} src)
endfunction()

# zk_test(<name> [NEEDS_BINARY] [DEPS <targets...>])
# Builds the test program test_<name> from every .cpp in the calling folder
# and registers its cases with CTest. NEEDS_BINARY: the tests start the real
# zenk-core (its path is ZK_BINARY), so it is built first.
function(zk_test name)
  cmake_parse_arguments(ZK "NEEDS_BINARY" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    message(STATUS "tests/${name}: no test sources yet")
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ZK_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE
    ZK_BINARY="$<TARGET_FILE:zenk-core>" ZK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(ZK_NEEDS_BINARY)
    add_dependencies(test_${name} zenk-core)
  endif()
  # Test programs are built without optimisation: their time goes to the
  # code under test (optimised in its libraries) and to waits, and -O0 cuts
  # a quarter of their compile time (docs/performance.md, "Build time").
  target_compile_options(test_${name} PRIVATE -O0)
  zk_use_pch(test_${name} test)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
