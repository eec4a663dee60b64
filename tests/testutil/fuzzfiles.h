// Inputs of the fuzz targets that open a file pair (header only: fuzz
// builds have no test library).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorntest {

// Raw mode: bytes 1..3 give the first file's length (cut to what follows
// them), the first file follows, the second file is the rest. size >= 4.
inline void SplitFilePair(const uint8_t* data, size_t size, std::string* first, std::string* second) {
  size_t length = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8 |
                  static_cast<size_t>(data[3]) << 16;
  length = length < size - 4 ? length : size - 4;
  first->assign(reinterpret_cast<const char*>(data + 4), length);
  second->assign(reinterpret_cast<const char*>(data + 4 + length), size - 4 - length);
}

}  // namespace vorntest
