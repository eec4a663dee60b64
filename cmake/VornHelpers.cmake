# vorn_layer(NAME SOURCES ... DEPS ...): one platform layer as a static PIC library.
function(vorn_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vorn_${name} STATIC ${L_SOURCES})
  target_include_directories(vorn_${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(vorn_${name} PUBLIC ${L_DEPS} Threads::Threads)
endfunction()

# vorn_part(NAME SOURCES ... DEPS ...): one of the library's own folders, as a
# static PIC archive above all platform layers.
function(vorn_part name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vorn_${name} STATIC ${P_SOURCES})
  target_include_directories(vorn_${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(vorn_${name} PUBLIC ${P_DEPS} Threads::Threads)
endfunction()

# vorn_test(NAME SOURCES ... LIBS ...): one GoogleTest executable registered with CTest.
function(vorn_test name)
  if(NOT VORN_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vorn_testutil GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VORN_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
endfunction()

# vorn_fuzzer(NAME SOURCES ... LIBS ...): a libFuzzer target; built only with VORN_FUZZ and clang.
function(vorn_fuzzer name)
  if(NOT VORN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_dependencies(vorn_fuzzers ${name})
endfunction()
