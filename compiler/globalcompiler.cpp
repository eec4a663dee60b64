// Constructed when the library loads: loads the parse table from the cache
// file beside the host executable, or builds it (and writes the file when the
// folder can be written).
#include <cstdlib>
#include <string>

#include "compiler/vorncompiler.h"
#include "platform/os/file.h"
#include "platform/os/system.h"
#include "platform/os/text.h"

namespace qor {

namespace {

// The test programs name their scratch folder in VORN_TEST_TMP: the cache
// goes there rather than beside every test binary. A host never sets it and
// gets the file beside its executable.
std::u16string ParseTablePath() {
  std::u16string folder = os::ExecutableDirectory();
  const char* scratch = std::getenv("VORN_TEST_TMP");
  if (scratch != nullptr && *scratch != '\0') folder = os::Utf8ToUtf16Lossy(scratch);
  return os::PathJoin(folder, u"DBCAysTable.wat");
}

}  // namespace

// Constructed before the library's other globals, so that registrations made
// by their constructors (the built-in functions) find it whatever the order
// in which the objects were linked.
CCompiler g_Compiler __attribute__((init_priority(1000))){ParseTablePath()};

}  // namespace qor
