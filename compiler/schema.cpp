#include "compiler/schema.h"

namespace qor {
namespace {
CCompilerSchema* g_schema = nullptr;
}  // namespace

CCompilerSchema* SetCompilerSchema(CCompilerSchema* schema) {
  CCompilerSchema* prev = g_schema;
  g_schema = schema;
  return prev;
}

CCompilerSchema* CompilerSchema() { return g_schema; }

}  // namespace qor
