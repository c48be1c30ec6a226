find_package(GTest CONFIG REQUIRED)
include(GoogleTest)

# vorn_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [ENV <VAR=value...>])
# Every test case runs in a process of its own (gtest_discover_tests), so
# settings the library caches once per process start fresh in each case.
function(vorn_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vorn_core vorn_test_support ${ARG_LIBS}
                        GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  set(props "")
  if(ARG_ENV)
    set(props PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${props})
endfunction()
