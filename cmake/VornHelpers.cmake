# vorn_part(NAME SOURCES ... DEPS ...): one part of the library (a platform
# layer, a library folder, or a family of folders built as one): its objects,
# compiled once, and a static archive of them for the part's tests.
# libvorn.so takes the objects directly, so every symbol reaches the shared
# library, not only those used. The other folders of a family add their
# sources with target_sources(vorn_NAME_objs PRIVATE ...).
function(vorn_part name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vorn_${name}_objs OBJECT ${P_SOURCES})
  target_include_directories(vorn_${name}_objs PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(vorn_${name}_objs PUBLIC ${P_DEPS} Threads::Threads)
  add_library(vorn_${name} STATIC)
  target_link_libraries(vorn_${name} PUBLIC vorn_${name}_objs)
endfunction()

# vorn_test(NAME SOURCES ... LIBS ...): one GoogleTest executable registered with CTest.
function(vorn_test name)
  if(NOT VORN_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vorn_testutil GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}:"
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
