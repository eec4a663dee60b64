// The library's own resources (res/CMakeLists.txt lists them): data files
// embedded when the library is built, found by type and number, as a host
// finds the resources of a module. The bytes are constant and live as long
// as the process.
#pragma once

#include <cstddef>
#include <string_view>

namespace qor::res {

struct ResourceEntry {
  const char16_t* type;  // null ends the table
  int id;
  const unsigned char* data;
  size_t size;
};

struct Resource {
  const unsigned char* data = nullptr;
  size_t size = 0;  // 0: no such resource
};

// The resource of that type (compared exactly) and number.
Resource FindResource(std::u16string_view type, int id);

}  // namespace qor::res
