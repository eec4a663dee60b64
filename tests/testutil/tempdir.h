// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <string>

namespace vorntest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::u16string wpath() const;
  // Path of a file inside the folder.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::u16string wfile(const std::string& name) const;

 private:
  std::string path_;
};

// UTF-8 to UTF-16 for test paths (ASCII-safe and enough for tests).
std::u16string Widen(const std::string& s);

}  // namespace vorntest
