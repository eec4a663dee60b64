// A native library loaded by a library pragma. The compiler owns every
// library loaded; destroying one unloads its module.
#pragma once

#include <string>

namespace qor {

class CLibrary {
 public:
  // Takes ownership of the module handle (from os::LoadNativeLibrary).
  CLibrary(std::u16string path, void* module) : m_Path(std::move(path)), m_Module(module) {}
  ~CLibrary();
  CLibrary(const CLibrary&) = delete;
  CLibrary& operator=(const CLibrary&) = delete;

  const std::u16string& Path() const { return m_Path; }
  void* Module() const { return m_Module; }
  // Entry point of a narrow name, or null.
  void* FindProc(const char* name) const;

 private:
  std::u16string m_Path;
  void* m_Module;
};

}  // namespace qor
