// Inputs of the fuzz targets that open a file pair (header only: fuzz
// builds have no test library).
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

// The pages of a file that hold a byte other than zero: patches land there,
// not in the unused pages of a new file.
inline std::vector<size_t> UsedPages(const std::string& file) {
  std::vector<size_t> pages;
  for (size_t page = 0; page * 4096 < file.size(); ++page) {
    const size_t end = std::min(file.size(), (page + 1) * 4096);
    if (file.find_first_not_of('\0', page * 4096) < end) pages.push_back(page);
  }
  return pages;
}

// Patch mode: from byte 1 on, (uint32 offset, uint8 value) patches of the
// used pages of the first file and of the whole second file.
inline void PatchFilePair(const uint8_t* data, size_t size, const std::vector<size_t>& usedPages,
                          std::string* first, std::string* second) {
  const size_t used = usedPages.size() * 4096;
  const size_t total = used + second->size();
  for (size_t i = 1; i + 5 <= size && total > 0; i += 5) {
    uint32_t off;
    std::memcpy(&off, data + i, 4);
    const size_t at = off % total;
    const char value = static_cast<char>(data[i + 4]);
    if (at < used) {
      const size_t byte = usedPages[at / 4096] * 4096 + at % 4096;
      if (byte < first->size()) (*first)[byte] = value;
    } else {
      (*second)[at - used] = value;
    }
  }
}

}  // namespace vorntest
