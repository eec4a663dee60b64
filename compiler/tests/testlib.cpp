// A native library for the library pragma tests.
extern "C" __attribute__((visibility("default"))) int vorn_testlib_answer() { return 42; }
