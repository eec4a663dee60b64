// What the calculation tests on a real database share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "field/field.h"
#include "platform/utilon/fileaddress.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"

namespace calctest {

// Adds a record of the table with the integer cells given by field name.
inline FileAddress AddRecord(const vorntest::DbFixture& db, const std::u16string& table,
                             const std::vector<std::pair<std::u16string, int>>& ints) {
  qor::CDBTable* t = vorntest::Table(db, table);
  const FileAddress at = t->NewRecord();
  qor::RecordFreeGuard r(t->CreateRecordMap(at));
  for (const auto& [name, v] : ints) EXPECT_TRUE(vorntest::Field(db, table, name)->SetInteger(r.get(), v));
  EXPECT_TRUE(t->AddRecord(at, true));
  return at;
}

}  // namespace calctest
