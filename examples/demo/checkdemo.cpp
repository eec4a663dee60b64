// The checker: a clean database passes; a copy with a wrong version text
// and an overwritten page title fails, with one report line per finding.
#include "examples/demo/checkdemo.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "maintenance/dbchecker.h"
#include "maintenance/errorlogfile.h"
#include "platform/pagestor/filemanager.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace demo {

namespace {

namespace fs = std::filesystem;

// A host may run the file and structure layers on a file opened for
// inspection, as the repairer does.
class FileChecker : public qor::CDBChecker {
 public:
  bool CheckFile(CFileManager* fm) {
    SetCheckAll();
    BeginCheck(true);
    bool ok = CheckFileManager(fm);
    ok = CheckDBStructure(fm) && ok;
    EndCheck();
    return ok;
  }
};

void PrintReport() {
  std::ifstream in(fs::path(std::u16string(qor::CErrorLogFile::GetErrorFileFullName())), std::ios::binary);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) std::printf("  report: %s\n", line.c_str());
  if (lines == 0) std::printf("  report: (empty)\n");
}

}  // namespace

bool CheckTour(const std::u16string& path) {
  // The clean file, through the database's own checker.
  int64_t titleOffset = -1;
  {
    qor::CDatabase db(256, false, false);
    if (!db.Open(path.c_str(), nullptr, FILEMODE_READONLY, false, false, nullptr, false, true, nullptr)) {
      std::printf("check: cannot open the database\n");
      return false;
    }
    db.GetChecker()->SetCheckAll();
    const bool ok = db.DatabaseCheck(qor::CHECKLEVEL_FOREIGNKEY, false);
    std::printf("check of the database (all levels, check-all): %s\n", ok ? "passed" : "failed");
    PrintReport();
    if (!ok) return false;
    // Where the first table's descriptor page starts in the file.
    const FileAddress table = db.GetTable(0)->DescriptorAddress();
    titleOffset = (int64_t{db.FileManager()->GetPageAddr(table.page)} + 1) * PAGESTOR_PAGE_SIZE;
  }

  // A copy with a wrong version text on page 0 and a wrong page title on
  // the table's page.
  const fs::path copy = fs::path(path).replace_filename("demo-damaged.vrd");
  std::error_code error;
  fs::copy_file(fs::path(path), copy, fs::copy_options::overwrite_existing, error);
  if (error) return false;
  {
    std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
    CFileManager fm(256, 1 << 20, 8192, 100);
    if (!fm.OpenInspect(copy.u16string().c_str())) return false;
    const int64_t page0 = (int64_t{fm.GetPageAddr(0)} + 1) * PAGESTOR_PAGE_SIZE;
    fm.Close();
    file.seekp(page0 + 4);
    file.write("000.000.001.007", 16);
    const int32_t title = 999;
    file.seekp(titleOffset);
    file.write(reinterpret_cast<const char*>(&title), sizeof title);
  }
  CFileManager fm(256, 1 << 20, 8192, 100);
  if (!fm.OpenInspect(copy.u16string().c_str())) return false;
  FileChecker checker;
  const bool ok = checker.CheckFile(&fm);
  std::printf("check of a damaged copy (file and structure, check-all): %s\n", ok ? "passed" : "failed");
  PrintReport();
  fm.Close();
  fs::remove(copy, error);
  fs::remove(fs::path(std::u16string(qor::CErrorLogFile::GetErrorFileFullName())), error);
  return !ok;
}

}  // namespace demo
