/*
 * Wraps a module handle; with a null one, lookups give null, nothing unloads.
 */
#include "compiler/library.h"

#include "platform/os/system.h"

namespace qor {

CLibrary::~CLibrary() {
  if (m_Module) os::FreeNativeLibrary(m_Module);
}

void* CLibrary::FindProc(const char* name) const {
  return m_Module ? os::NativeSymbol(m_Module, name) : nullptr;
}

}  // namespace qor
