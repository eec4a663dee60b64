// Feeds arbitrary UTF-16 text to every start symbol of the compiler, with
// and without a small schema, and through the lexer alone; any crash, hang
// or sanitizer report is a fault.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "compiler/compiler.h"
#include "compiler/compilerinfo.h"
#include "compiler/compilerstack.h"
#include "compiler/tests/testschema.h"

namespace {

qor::CCompiler& Compiler() {
  // The table is built in memory: the path names no writable folder.
  static qor::CCompiler compiler(u"/nonexistent-folder/DBCAysTable.wat");
  return compiler;
}

// A small schema so that field, table, macro and filter-manager names
// appear: tables "A" (fields "x", "y", row number) and "B" (field "z").
struct Schema {
  qor::testing::FakeSchema schema;
  qor::testing::FakeDatabase db;
  qor::testing::FakeTable* a;
  Schema() {
    a = db.AddTable(u"A");
    a->fields = {{u"x", 0}, {u"y", 1}};
    a->recordNoField = 2;
    a->macros = {{u"M", 0}};
    db.AddTable(u"B")->fields = {{u"z", 0}};
    db.filterManagers = {{u"F", 0}};
  }
};

Schema& TestSchema() {
  static Schema s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  qor::CCompiler& c = Compiler();
  Schema& s = TestSchema();
  for (int start = qor::START_QUERY; start <= qor::START_FUNCTITLE; ++start) {
    std::unique_ptr<qor::CCompilerInfo> bare(
        c.Compile(text.c_str(), nullptr, nullptr, nullptr, static_cast<qor::CompilerToken>(start)));
    std::unique_ptr<qor::CCompilerInfo> withSchema(c.Compile(text.c_str(), s.db.db(), qor::testing::T(s.a),
                                                             nullptr, static_cast<qor::CompilerToken>(start)));
  }
  c.IsEmpty(text.c_str());
  // Scan to the end with a unit, as code outside the compiler does.
  qor::CCompilerInfo unit(&c, s.db.db(), qor::testing::T(s.a), nullptr, false);
  qor::CCompilerStackData token;
  int position = 0;
  for (size_t guard = 0; guard <= text.size() + 1; ++guard) {
    c.NextToken(text.c_str(), position, &unit, token);
    if (token.Token() == qor::END_OF_TEXT) break;
  }
  return 0;
}
