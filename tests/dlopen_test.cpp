#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

// A host may load the library at run time, not only link it. Such a load
// fails when the library asks for more static TLS than the loader keeps
// spare (an initial-exec thread-local anywhere makes the whole TLS block
// static), so load it the way a plug-in host would.
TEST(LibraryLoad, LoadsAtRunTimeAndAnswers) {
  dlerror();
  void* lib = dlopen(VORN_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using VersionFn = const char* (*)();
  auto version = reinterpret_cast<VersionFn>(dlsym(lib, "_ZN3qor11VersionTextEv"));
  ASSERT_NE(version, nullptr) << dlerror();
  const char* v = version();
  ASSERT_NE(v, nullptr);
  EXPECT_GT(std::strlen(v), 0u);
}
