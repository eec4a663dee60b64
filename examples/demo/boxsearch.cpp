/*
 * Builds a table of boxed rooms and a table derived from it, then checks that box and segment
 * searches give fixed answers before and after reopening. The work runs in three scopes, each with
 * its own database object over the same files: the first makes the tables, the second adds the
 * records and searches, the third only searches. Records travel as file addresses, which are
 * turned into sorted room numbers so that answers compare equal whatever order the index returns.
 */
#include "examples/demo/boxsearch.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "field/field.h"
#include "fieldtypes/boxfield.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/multiwayrtree.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace {

using qor::CBox3;
using qor::CVec3;

struct Room {
  const char16_t* table;
  int number;
  CBox3<double> box;
};

// Boxes are given as lowest and highest corner. Rooms numbered 1xx span z 0 to 3 and those
// numbered 2xx span 3 to 6; neighbours share faces, as 101 and 102 do at x = 5.
const Room kRooms[] = {
    {u"房间", 101, {{0, 0, 0}, {5, 4, 3}}},      {u"房间", 102, {{5, 0, 0}, {10, 4, 3}}},
    {u"房间", 201, {{0, 0, 3}, {5, 4, 6}}},      {u"会议室", 103, {{10, 0, 0}, {16, 6, 3}}},
    {u"会议室", 202, {{5, 0, 3}, {12, 5, 6}}},
};

bool Build(qor::CDatabase& db) {
  qor::CDBTable* rooms = db.GetTable(db.AddTable(u"房间", qor::TABLETYPE_NORMAL));
  if (rooms == nullptr) return false;
  const int box = rooms->AddField(u"范围", qor::FIELDTYPE_BOX);
  if (rooms->AddField(u"编号", qor::FIELDTYPE_INT) < 0 || box < 0) return false;
  // The box field is indexed: its boxes go into per-table R-trees.
  if (!db.BeginAtom()) return false;
  rooms->GetField(box)->GetFieldStru()->isIndex = 1;
  rooms->GetField(box)->SetDataChanged();
  // The derived table comes last, when the fields and the index flag of its base are in place;
  // AddRooms then finds both fields in it by name.
  return db.EndAtom() && db.AddTable(u"会议室", qor::TABLETYPE_NORMAL, rooms) >= 0;
}

bool AddRooms(qor::CDatabase& db) {
  for (const Room& room : kRooms) {
    qor::CDBTable* t = db.GetTable(room.table);
    if (t == nullptr) return false;
    const FileAddress at = t->NewRecord();
    qor::CDBRecord* r = t->CreateRecordMap(at);
    if (r == nullptr) return false;
    const bool ok = t->GetField(u"范围")->SetBox(r, room.box) &&
                    t->GetField(u"编号")->SetInteger(r, room.number);
    // The record map is freed before the result is looked at, so a failed write releases it too.
    r->Free();
    if (!ok || !t->AddRecord(at, true)) return false;
  }
  return true;
}

// The room numbers of the found records, in ascending order.
std::vector<int> Numbers(qor::CDatabase& db, const CFileAddressList& list) {
  std::vector<int> out;
  qor::CDBTable* rooms = db.GetTable(u"房间");
  for (int i = 0; i < list.GetCount(); ++i) {
    qor::CDBRecord* r = rooms->CreateRecordMap(list[i]);
    if (r == nullptr) continue;
    // The field comes from the record's own table, as a found record may belong to 会议室 although it
    // was mapped through 房间.
    out.push_back(r->Table()->GetField(u"编号")->GetInteger(r));
    r->Free();
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Text(const std::vector<int>& numbers) {
  std::string s;
  for (int n : numbers) {
    if (!s.empty()) s += ' ';
    s += std::to_string(n);
  }
  return s.empty() ? "-" : s;
}

// Four searches: the ground floor by box and a corridor line by segment,
// each over 房间 alone and with 会议室.
std::vector<std::vector<int>> Searches(qor::CDatabase& db) {
  qor::CDBTable* rooms = db.GetTable(u"房间");
  // The cast is unchecked and relies on Build having made this field a FIELDTYPE_BOX.
  auto* field = static_cast<qor::CDBBoxField*>(rooms->GetField(u"范围"));
  qor::CMultiWayRTreeIntf* index = field->BoxIndex();
  std::vector<std::vector<int>> answers;
  if (index == nullptr) return answers;
  // The height range 0.5 to 2.5 stays inside the lower rooms and clear of the upper ones, which
  // begin at 3, while x and y cover every room.
  const CBox3<double> groundFloor{{-1, -1, 0.5}, {20, 10, 2.5}};
  // At y = 2 and height 4.5 the line runs from x = 1 to 11, through 201 up to x = 5 and through
  // 202 beyond it.
  const CVec3<double> from{1, 2, 4.5}, to{11, 2, 4.5};
  for (bool alone : {true, false}) {
    CFileAddressList list;
    index->Search(rooms->ID(), groundFloor, &list, 0.0, alone);
    answers.push_back(Numbers(db, list));
    std::printf("  box search, ground floor, %s: %s\n", alone ? "房间 alone" : "with 会议室",
                Text(answers.back()).c_str());
    // Emptied so that the segment answer cannot carry over hits of the box search.
    list.Clear();
    index->Search(from, to, rooms->ID(), &list, 0.01, alone);
    answers.push_back(Numbers(db, list));
    std::printf("  segment search, upper corridor, %s: %s\n", alone ? "房间 alone" : "with 会议室",
                Text(answers.back()).c_str());
  }
  return answers;
}

}  // namespace

bool BoxSearchTour(const std::filesystem::path& dir) {
  const std::u16string path = (dir / "rooms.vrd").u16string();
  const std::u16string protection = (dir / "rooms.vrp").u16string();
  std::printf("box search over 房间 and its derived table 会议室:\n");
  std::vector<std::vector<int>> before, after;
  {
    qor::CDatabase db(256, false, false);
    if (!db.New(path.c_str(), protection.c_str(), nullptr, nullptr, 0) || !Build(db)) return false;
    db.Close();
  }
  {
    qor::CDatabase db(256, false, false);
    if (!db.Open(path.c_str(), protection.c_str(), FILEMODE_NORMAL, false, false, nullptr, false,
                 false, nullptr) ||
        !AddRooms(db)) {
      return false;
    }
    before = Searches(db);
    db.Close();
  }
  {
    qor::CDatabase db(256, false, false);
    if (!db.Open(path.c_str(), protection.c_str(), FILEMODE_NORMAL, false, false, nullptr, false,
                 false, nullptr)) {
      return false;
    }
    std::printf("reopened:\n");
    after = Searches(db);
    db.Close();
  }
  std::error_code error;
  // With an error code passed, remove does not throw when a file is missing or cannot be deleted.
  for (const std::u16string& file : {path, protection, path + u".vornlog", path + u".vornlog.assist"}) {
    std::filesystem::remove(std::filesystem::path(file), error);
  }
  // In the order Searches appends: box then segment over 房间 alone, then the same pair with 会议室,
  // which adds 103 to the first and 202 to the second.
  const std::vector<std::vector<int>> expected = {
      {101, 102}, {201}, {101, 102, 103}, {201, 202}};
  return before == expected && after == expected;
}
