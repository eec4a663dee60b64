// Runs the index and record steps of a check on an open database in the
// checker's order (the InnerID index of every root table, every B+ tree,
// the record pass) and reads back the report lines.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "field/field.h"
#include "maintenance/errorlogfile.h"
#include "maintenance/indexcheck.h"
#include "maintenance/recordcheck.h"
#include "table/table.h"
#include "tests/testutil/tempdir.h"
#include "vorn/vorndbmgr.h"

namespace checktest {

inline bool RunChecks(qor::CDatabase* db, qor::EnCheckLevel level, bool checkAll, const std::string& report,
                      std::vector<std::u16string>* lines) {
  using namespace qor;
  CErrorLogFile::GenerateLocalErrorLogFile(vorntest::Widen(report).c_str());
  CheckHost host;
  host.level = level;
  host.checkAll = checkAll;
  host.database = db;
  CIndexCheck index(host);
  CRecordCheck records(host);
  bool ok = true;
  auto step = [&](bool passed) {
    ok = ok && passed;
    return passed || checkAll;
  };
  bool go = true;
  for (int t = 0; go && t < db->TableCount(); ++t) {
    CDBTable* table = db->GetTable(t);
    if (table->ParentTable() != nullptr) continue;
    CDBField* id = table->GetField(0);
    go = step(index.CheckInnerID(db->Block(), db->GetDatabaseStru(), table->GetTableStru(), id->GetFieldStru(),
                                 id->DescriptorAddress()));
  }
  go = go && step(index.CheckBPTree(db));
  go = go && step(records.CheckRecords(db));
  CErrorLogFile::Close();
  lines->clear();
  std::ifstream in(report, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines->push_back(vorntest::Widen(line));
  return ok;
}

}  // namespace checktest
