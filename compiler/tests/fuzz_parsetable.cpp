// Loads arbitrary bytes as the parse-table cache file the way a compiler
// does when it is made (a file not holding exactly the grammar's table is
// written anew), then compiles a few texts from every start symbol. Byte 0
// chooses the mode: bit 0 patch the healthy file instead of taking the
// bytes as the file. Patch mode: the rest is a list of (uint32 offset,
// uint8 value) patches. Whatever the file holds, the compiler must keep the
// grammar's own table and leave the healthy file behind; anything else, a
// crash, a hang or a sanitizer report is a fault.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "compiler/compiler.h"
#include "compiler/compilerinfo.h"
#include "compiler/parsetable.h"
#include "platform/os/fault_file.h"

namespace {

constexpr const char16_t* kPath = u"DBCAysTable.wat";

const qor::CAysTable& Grammar() {
  static const qor::CAysTable table = qor::BuildCAysTableFromGrammar(nullptr);
  return table;
}

const std::string& HealthyFile() {
  static const std::string bytes = [] {
    os::MemFileSystem mem;
    os::ScopedFileSystem scope(&mem);
    std::string out;
    if (qor::SaveCAysTableFile(kPath, qor::CCompiler::m_Version, Grammar())) mem.GetContents(kPath, &out);
    return out;
  }();
  return bytes;
}

constexpr const char16_t* kTexts[] = {
    u"",
    u"1 + 2 * 3",
    u"int f(int a) { if (a > 0) return a; return -a; }",
    u"x = ;",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string file;
  if (data[0] & 1) {
    file = HealthyFile();
    for (size_t i = 1; i + 5 <= size && !file.empty(); i += 5) {
      uint32_t off;
      std::memcpy(&off, data + i, 4);
      file[off % file.size()] = static_cast<char>(data[i + 4]);
    }
  } else {
    file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  // One compiler for every input: making one builds the table, far slower
  // than an input. It checks and rewrites the file as its construction does.
  static qor::CCompiler compiler(u"/nonexistent-folder/DBCAysTable.wat");
  os::MemFileSystem mem;
  mem.SetContents(kPath, file);
  os::ScopedFileSystem scope(&mem);
  const bool loaded = compiler.LoadCAysTable(kPath);
  if (!loaded) compiler.SaveCAysTable(kPath);
  if (loaded != (file == HealthyFile())) __builtin_trap();
  if (!qor::SameCAysTable(compiler.Table(), Grammar())) __builtin_trap();
  std::string after;
  if (!mem.GetContents(kPath, &after) || after != HealthyFile()) __builtin_trap();
  for (int start = qor::START_QUERY; start <= qor::START_FUNCTITLE; ++start) {
    for (const char16_t* text : kTexts) {
      std::unique_ptr<qor::CCompilerInfo> unit(
          compiler.Compile(text, nullptr, nullptr, nullptr, static_cast<qor::CompilerToken>(start)));
    }
  }
  return 0;
}
