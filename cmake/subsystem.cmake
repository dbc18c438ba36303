# bam_library(NAME DIR DEPS...): a static library made of every .cc in DIR, so
# a subsystem adds a file by placing it in its folder. A folder without sources
# yet gives an interface library.
function(bam_library name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cc)
  list(FILTER sources EXCLUDE REGEX "/main\\.cc$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# bam_tests(NAME DIR [FIXTURES f...] [THREADED suite...] DEPS d...): one
# GoogleTest executable of every *_test.cc in DIR, each test case registered
# with CTest, and one Google Benchmark executable per *_benchmark.cc. FIXTURES
# names the CTest fixtures (such as the private MariaDB server) that the tests
# need. Each case gets CTest labels, which the scripts select by:
#   threaded       the suites named in THREADED (also as Table/Suite.Case),
#                  run again under ThreadSanitizer by scripts/tsan
#   end-to-end     the suites whose name begins with EndToEnd: the real binary
#                  against real servers, in real time; they also get a high
#                  COST, so that a first run (no timings of an earlier one yet)
#                  starts their waits for a check minute first, beside the
#                  rest, rather than last
#   needs-mariadb  every case of an executable that needs the mariadb fixture
function(bam_tests name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FIXTURES;THREADED;DEPS")
  set(env
    "BAM_BINARY=$<TARGET_FILE:bind-agent-monitor>"
    "BAM_CHECK_BINARY=$<TARGET_FILE:bind-agent-monitor-check>"
    "BAM_VERSION=${PROJECT_VERSION}"
    "BAM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "BAM_BUILD_DIR=${PROJECT_BINARY_DIR}"
    "BAM_MARIADB_DIR=${BAM_MARIADB_DIR}"
    "BAM_GALERA_DIR=${BAM_GALERA_DIR}"
    "BAM_SPARE_DIR=${BAM_SPARE_DIR}"
    "BAM_FAKETIME_LIBRARY=${BAM_FAKETIME_LIBRARY}")
  set(base_labels "")
  if("mariadb" IN_LIST arg_FIXTURES)
    set(base_labels needs-mariadb)
  endif()
  list(JOIN arg_THREADED "|" threaded)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cc)
  if(tests)
    add_executable(${name} ${tests})
    target_link_libraries(${name} PRIVATE bam_test_support ${arg_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    add_dependencies(${name} bind-agent-monitor bind-agent-monitor-check)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
    # The environment, fixtures and labels are set on the discovered cases by
    # a script that CTest reads after the discovery's own: the discovery would
    # split the environment list into separate properties.
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake CONTENT
"set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${env}\" FIXTURES_REQUIRED \"${arg_FIXTURES}\")
foreach(test IN LISTS ${name}_TESTS)
  set(labels \"${base_labels}\")
  if(NOT \"${threaded}\" STREQUAL \"\" AND test MATCHES \"^([A-Za-z]+/)?(${threaded})\\\\.\")
    list(APPEND labels threaded)
  endif()
  if(test MATCHES \"^EndToEnd\")
    list(APPEND labels end-to-end)
    set_tests_properties(\"\${test}\" PROPERTIES COST 100)
  endif()
  if(labels)
    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\")
  endif()
endforeach()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  endif()
  # The benchmarks are built only on request (the `benchmarks` target, which
  # scripts/test builds in the optimised tree): under a sanitizer their
  # figures would mean nothing.
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_benchmark.cc)
  foreach(bench ${benches})
    get_filename_component(bench_name ${bench} NAME_WE)
    add_executable(${bench_name} EXCLUDE_FROM_ALL ${bench})
    target_link_libraries(${bench_name} PRIVATE bam_test_support ${arg_DEPS} benchmark::benchmark)
    add_dependencies(benchmarks ${bench_name})
  endforeach()
endfunction()
