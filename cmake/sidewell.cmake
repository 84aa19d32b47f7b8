# sidewell_module(<name> [ROOT <dir>] [DEPS <targets>...] [TEST_DEPS <targets>...]
#                 [EXCLUDE <regex>...])
#
# Declares the library sidewell_<name> from every .cpp below the calling folder,
# and its test binary sidewell_<name>_test from every *_test.cpp there. Files
# under a testing/ folder form sidewell_<name>_testing, a kit that only tests
# link (a device's side of the protocol, say). ROOT is the include root the
# module's headers are named from: libs/ unless given (apps/ for the programs).
# EXCLUDE leaves out the files whose paths match, for a folder that is a
# library of its own (a program's window framework, say).
function(sidewell_module name)
  cmake_parse_arguments(M "" "ROOT" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  if(NOT M_ROOT)
    set(M_ROOT ${PROJECT_SOURCE_DIR}/libs)
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(pattern ${M_EXCLUDE})
    list(FILTER all_sources EXCLUDE REGEX "${pattern}")
  endforeach()
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_test\\.cpp$")
  set(kit_sources ${lib_sources})
  list(FILTER lib_sources EXCLUDE REGEX "/testing/")
  list(FILTER kit_sources INCLUDE REGEX "/testing/")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")

  set(target sidewell_${name})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${M_ROOT})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${M_ROOT})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY SIDEWELL_MODULES ${target})

  if(kit_sources AND (BUILD_TESTING OR SIDEWELL_FUZZ OR SIDEWELL_BENCH))
    add_library(${target}_testing STATIC ${kit_sources})
    target_link_libraries(${target}_testing PUBLIC ${target} ${M_TEST_DEPS})
    set_property(GLOBAL APPEND PROPERTY SIDEWELL_KITS ${target}_testing)
  endif()

  if(BUILD_TESTING AND test_sources)
    add_executable(${target}_test ${test_sources})
    target_link_libraries(${target}_test PRIVATE ${target} ${M_TEST_DEPS}
      GTest::gmock GTest::gtest GTest::gtest_main)
    if(TARGET ${target}_testing)
      target_link_libraries(${target}_test PRIVATE ${target}_testing)
    endif()
    target_compile_definitions(${target}_test PRIVATE
      SIDEWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      SIDEWELL_PYTHON="/usr/bin/python3")
    gtest_discover_tests(${target}_test
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 180)
  endif()
endfunction()
