// Library pragmas load only files that lie, by their real path, in a folder
// the host approved, and each such file once.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "compiler/compiler.h"
#include "compiler/compilerinfo.h"
#include "platform/utilon/errorreportlog.h"
#include "tests/testutil/tempdir.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

// The kind stays 0 when the compile yields no error, so a test that expects 1 also fails on a
// compile that went through.
struct Outcome {
  std::u16string message;  // empty: compiled
  int32_t kind = 0;
};

Outcome CompileWith(CCompiler& c, const fs::path& library, std::unique_ptr<CCompilerInfo>* keep = nullptr) {
  const std::u16string text = u"#pragma comment(lib, \"" + library.u16string() + u"\")";
  std::unique_ptr<CCompilerInfo> unit(c.Compile(text.c_str(), nullptr, nullptr, nullptr, START_INCLUDE));
  Outcome out;
  if (auto* e = dynamic_cast<const CNonterminalInfo_Error*>(unit->GetNonterminalInfo(false))) {
    out.message = e->Message();
    out.kind = e->Kind();
  }
  if (keep) *keep = std::move(unit);
  return out;
}

bool Loaded(const fs::path& file) {
  // RTLD_NOLOAD gives a handle only for a library that is already resident, so asking cannot load
  // it. A handle found this way adds a reference, which dlclose gives back, leaving the load count
  // as it was.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

TEST(LibraryPragma, OnlyApprovedFoldersLoadAndOnlyOnce) {
  vorntest::TempDir dir;
  const fs::path root(dir.path());
  const fs::path approved = root / "approved", outside = root / "outside";
  fs::create_directories(approved);
  fs::create_directories(outside);
  fs::copy_file(VORN_TESTLIB, approved / "libok.so");
  fs::copy_file(VORN_TESTLIB, outside / "libout.so");
  // The link itself lies in the approved folder and its target does not, so a check on the path as
  // written would let it through.
  fs::create_symlink(outside / "libout.so", approved / "liblink.so");
  CCompiler c((root / "DBCAysTable.wat").u16string().c_str());
  const fs::path log = root / "errors.log";
  CErrorReportLog::GetInstance()->SetLogFilePath(log.u16string());
  auto logged = [&] {
    // The log is closed before it is read, so the entries written so far are in the file.
    CErrorReportLog::GetInstance()->Close();
    std::ifstream in(log, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // Nothing is approved at first.
  Outcome refused = CompileWith(c, approved / "libok.so");
  EXPECT_EQ(refused.message, u"库文件不允许加载");
  EXPECT_EQ(refused.kind, 1);
  EXPECT_FALSE(Loaded(approved / "libok.so"));

  // The refusal above has to run before this call, because approval changes what the same compiler
  // accepts from here on.
  ASSERT_TRUE(c.AllowLibraryFolder(approved.u16string().c_str()));
  EXPECT_FALSE(c.AllowLibraryFolder((root / "missing").u16string().c_str()));
  struct Case {
    fs::path library;
    const char16_t* message;
  };
  // The first path starts in the approved folder and leaves it through "..". The missing library
  // is tried both as a full path and as a bare name.
  const Case escapes[] = {
      {approved / ".." / "outside" / "libout.so", u"库文件不允许加载"},
      {approved / "liblink.so", u"库文件不允许加载"},
      {approved / "libnone.so", u"库文件不存在"},
      {"libnone.so", u"库文件不存在"},
  };
  for (const Case& e : escapes) {
    Outcome o = CompileWith(c, e.library);
    EXPECT_EQ(o.message, e.message) << e.library;
    EXPECT_EQ(o.kind, 1);
  }
  // The ".." path and the link both lead to this one real file, so a single check covers both.
  EXPECT_FALSE(Loaded(outside / "libout.so"));
  // Each refusal logs the path and the reason; a link by its real path.
  const std::string lines = logged();
  // The log object is shared by the whole process, so it is turned away from this test's folder
  // once the lines are read.
  CErrorReportLog::GetInstance()->SetLogFilePath(u"");
  // The space before the last libnone.so matters: in the full path a slash stands there, so this
  // part matches only the entry for the bare name.
  for (const char* part : {"approved/libok.so 未加载：没有允许加载的文件夹", "outside/libout.so 未加载：不在允许加载的文件夹中",
                           "approved/libnone.so 未加载：文件不存在", " libnone.so 未加载：文件不存在"}) {
    EXPECT_NE(lines.find(part), std::string::npos) << part << "\n" << lines;
  }

  // A bare name is found in the approved folder; two compiles share one load.
  std::unique_ptr<CCompilerInfo> first, second;
  // Both units are kept alive, because the symbol is looked up through each of them below.
  EXPECT_EQ(CompileWith(c, approved / "libok.so", &first).message, u"");
  EXPECT_EQ(CompileWith(c, "libok.so", &second).message, u"");
  EXPECT_TRUE(Loaded(approved / "libok.so"));
  void* a = first->FindProcAddress(u"vorn_testlib_answer");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, second->FindProcAddress(u"vorn_testlib_answer"));
  EXPECT_EQ(reinterpret_cast<int (*)()>(a)(), 42);
}

// A pragma whose first argument is not lib.
TEST(LibraryPragma, OnlyLibIsUnderstood) {
  vorntest::TempDir dir;
  CCompiler c((fs::path(dir.path()) / "DBCAysTable.wat").u16string().c_str());
  std::unique_ptr<CCompilerInfo> unit(
      c.Compile(u"#pragma comment(linker, \"x\")", nullptr, nullptr, nullptr, START_INCLUDE));
  auto* e = dynamic_cast<const CNonterminalInfo_Error*>(unit->GetNonterminalInfo(false));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message(), u"非法的参数");
}

}  // namespace
}  // namespace qor
