# vorn_part(NAME SOURCES ... DEPS ...): one part of the library (a platform
# layer, a library folder, or a family of folders built as one): its objects,
# compiled once, and a static archive of them for the part's tests.
# libvorn.so takes the objects directly, so every symbol reaches the shared
# library, not only those used. The other folders of a family add their
# sources with target_sources(vorn_NAME_objs PRIVATE ...).
#
# With VORN_SHARED_PARTS (the test builds) the part's library is shared
# instead: the test programs then share one copy of each part rather than
# each carrying its own, which keeps a sanitized build to a few gigabytes.
# Its objects then name the other parts' objects only for their usage
# requirements, so libvorn.so does not come to need the parts' libraries.
function(vorn_part name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vorn_${name}_objs OBJECT ${P_SOURCES})
  target_include_directories(vorn_${name}_objs PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  if(VORN_SHARED_PARTS)
    set(obj_deps "")
    foreach(dep ${P_DEPS})
      if(dep MATCHES "^vorn_")
        list(APPEND obj_deps ${dep}_objs)
      else()
        list(APPEND obj_deps ${dep})
      endif()
    endforeach()
    target_link_libraries(vorn_${name}_objs PUBLIC ${obj_deps} Threads::Threads)
    add_library(vorn_${name} SHARED $<TARGET_OBJECTS:vorn_${name}_objs>)
    target_include_directories(vorn_${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
    target_link_libraries(vorn_${name} PUBLIC ${P_DEPS} Threads::Threads)
  else()
    target_link_libraries(vorn_${name}_objs PUBLIC ${P_DEPS} Threads::Threads)
    add_library(vorn_${name} STATIC)
    target_link_libraries(vorn_${name} PUBLIC vorn_${name}_objs)
  endif()
endfunction()

# vorn_refuse_unlabelled_threads(NAME SOURCES...): stops the configuration
# when a source of test NAME, registered without THREADED, starts threads.
function(vorn_refuse_unlabelled_threads name)
  foreach(src ${ARGN})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    file(STRINGS ${src} starts
      REGEX "std::j?thread([^:_A-Za-z0-9]|$)|std::async|os::Thread([^:_A-Za-z0-9]|$)|pthread_create")
    if(starts)
      list(GET starts 0 first)
      string(STRIP "${first}" first)
      message(FATAL_ERROR "${src} starts threads (${first}): register ${name} with vorn_test(${name} THREADED ...)")
    endif()
  endforeach()
endfunction()

# vorn_test(NAME [THREADED] SOURCES ... LIBS ...): one GoogleTest executable
# registered with CTest. THREADED labels all its tests "threaded", which the
# ThreadSanitizer stage runs; a source that starts threads without it stops
# the configuration, so no threaded test is left out of that stage.
function(vorn_test name)
  if(NOT VORN_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "THREADED" "" "SOURCES;LIBS" ${ARGN})
  if(NOT T_THREADED)
    vorn_refuse_unlabelled_threads(${name} ${T_SOURCES})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vorn_testutil GTest::gtest GTest::gtest_main GTest::gmock)
  set(properties ENVIRONMENT "VORN_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
  # Listing the tests runs the program outside that environment; through
  # `cmake -E env` both the listing and the runs keep the program's scratch
  # files (the compiler's parse-table cache) in the scratch folder.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-E;env;VORN_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
  if(T_THREADED)
    list(APPEND properties LABELS threaded)
    add_dependencies(vorn_threaded_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}:" NO_PRETTY_VALUES
    PROPERTIES ${properties})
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
