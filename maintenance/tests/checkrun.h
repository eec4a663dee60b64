// Runs a whole check on an open database and reads back the report lines.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "maintenance/dbchecker.h"
#include "maintenance/errorlogfile.h"
#include "tests/testutil/tempdir.h"
#include "vorn/vorndbmgr.h"

namespace checktest {

// The whole check through the checker, its report sent to report.
inline bool RunChecks(qor::CDatabase* db, qor::EnCheckLevel level, bool checkAll, const std::string& report,
                      std::vector<std::u16string>* lines) {
  using namespace qor;
  CErrorLogFile::GenerateLocalErrorLogFile(vorntest::Widen(report).c_str());
  CDBChecker checker;
  if (checkAll) checker.SetCheckAll();
  checker.SetUseExistErrorLogFile();
  const bool ok = checker.Check(db, level, false);
  CErrorLogFile::Close();
  lines->clear();
  std::ifstream in(report, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines->push_back(vorntest::Widen(line));
  return ok;
}

}  // namespace checktest
