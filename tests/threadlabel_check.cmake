# A test source that starts no threads passes the label check; one that
# starts a thread stops it with a message naming the source and the fix.
include(${SOURCE_DIR}/cmake/VornHelpers.cmake)
file(MAKE_DIRECTORY ${WORK_DIR})
set(CMAKE_CURRENT_SOURCE_DIR ${WORK_DIR})
file(WRITE ${WORK_DIR}/quiet_test.cpp "unsigned n = std::thread::hardware_concurrency();\n")
vorn_refuse_unlabelled_threads(quiet_test quiet_test.cpp)
file(WRITE ${WORK_DIR}/busy_test.cpp "void f() {\n  std::vector<std::thread> workers;\n}\n")
vorn_refuse_unlabelled_threads(busy_test busy_test.cpp)
message(FATAL_ERROR "a source that starts threads passed")
