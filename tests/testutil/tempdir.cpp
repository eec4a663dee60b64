/*
 * Gives each object a new folder of its own, deletes it on destruction, and turns its UTF-8 paths
 * into UTF-16. The root comes from VORN_TEST_TMP when set, else from the system's temporary
 * folder.
 */
#include "tests/testutil/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <unistd.h>

namespace vorntest {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("VORN_TEST_TMP");
  fs::path root = base ? fs::path(base) : fs::temp_directory_path() / "vorn-tests";
  fs::create_directories(root);
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (;;) {
    fs::path p = root / ("t" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
                         std::to_string(rd() % 100000));
    std::error_code ec;
    // The call returns false when the name already exists, so the loop only keeps a folder that
    // this object created.
    if (fs::create_directory(p, ec)) {
      path_ = p.string();
      break;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::u16string Widen(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c >> 5) == 6) { cp = c & 0x1f; len = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0f; len = 3; }
    else { cp = c & 0x07; len = 4; }
    // Each continuation byte adds six bits: E6 95 B0 starts as 6, becomes 0x195, then 0x6570.
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3f);
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::u16string TempDir::wpath() const { return Widen(path_); }
std::u16string TempDir::wfile(const std::string& name) const { return Widen(file(name)); }

}  // namespace vorntest
