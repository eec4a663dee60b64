// A checker whose protected rules and findings the tests can reach, and the
// check report sent to a folder of the test's own.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "maintenance/errorlogfile.h"
#include "maintenance/dbchecker.h"
#include "platform/os/system.h"
#include "platform/os/text.h"
#include "tests/testutil/tempdir.h"

namespace checkertest {

// Makes protected steps and findings public through using-declarations, which change no behaviour,
// so a test can run single layers between BeginCheck and EndCheck and read what they found.
// ReportFolder redirects the executable directory, where the checker creates its report, and reads
// the file back. That directory and the error log are shared by the whole process, so only one
// ReportFolder should live at a time.
class TestChecker : public qor::CDBChecker {
 public:
  using CDBChecker::BeginCheck;
  using CDBChecker::CheckDBStructure;
  using CDBChecker::CheckFileManager;
  using CDBChecker::CheckFileTitle;
  using CDBChecker::CheckStruFileAddress;
  using CDBChecker::ClearData;
  using CDBChecker::EndCheck;
  using CDBChecker::IsLogicFileAddrValid;
  using CDBChecker::errorDefaultExprScriptAddrs;
  using CDBChecker::errorFirstScriptAddrs;
  using CDBChecker::errorMacroTables;
  using CDBChecker::errorPageTitles;
  using CDBChecker::errorRecords;
  using CDBChecker::errorSchemaScripts;
  using CDBChecker::errorStructureAddrs;
  using CDBChecker::errorStructurePages;
  using CDBChecker::realFileSize;
  using CDBChecker::repairFlags;
  using CDBChecker::rootPage;
  using CDBChecker::writeLog;

  // A finding list added to the checker must be added here too, or a check that fails to clear it
  // goes unnoticed.
  bool FindingsEmpty() const {
    return errorRecords.empty() && errorPageTitles.empty() && errorStructureAddrs.IsEmpty() &&
           errorStructurePages.empty() && errorMacroTables.empty() && errorBeforeDeleteTriggerTables.empty() &&
           errorAfterAddTriggerTables.empty() && errorSchemaScripts.empty() && errorBeforeUpdateTriggers.empty() &&
           errorAfterUpdateTriggers.empty() && errorFirstScriptAddrs.empty() &&
           errorDefaultExprScriptAddrs.empty() && errorNullExprScriptSets.empty() && repairFlags == 0 &&
           realFileSize == 0 && rootPage == -1;
  }
};

// Sends "CheckDBReport.txt" into the test's folder.
class ReportFolder {
 public:
  explicit ReportFolder(const vorntest::TempDir& dir) : path_(dir.file("CheckDBReport.txt")) {
    os::SetExecutableDirectoryOverride(dir.wpath());
  }
  // Closes the log even when a test stopped early and left it open, so the file is released before
  // the test's folder is removed.
  ~ReportFolder() {
    qor::CErrorLogFile::Close();
    os::SetExecutableDirectoryOverride(u"");
  }
  // A copy's destructor would close the log and drop the redirection while the first object still
  // needs them.
  ReportFolder(const ReportFolder&) = delete;
  ReportFolder& operator=(const ReportFolder&) = delete;

  bool Exists() const { return std::filesystem::exists(path_); }
  // Gives an empty string for a missing file as well as for an empty one; Exists tells the two
  // apart.
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The report's lines as UTF-16, without their line ends.
  std::vector<std::u16string> Lines() const {
    std::vector<std::u16string> lines;
    std::stringstream s(Text());
    // The last line end adds no empty line, so an empty report gives an empty vector.
    for (std::string line; std::getline(s, line);) lines.push_back(os::Utf8ToUtf16Lossy(line));
    return lines;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace checkertest
