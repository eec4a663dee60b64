// A power cut at every write and sync of one edit that sets 2,000 pooled
// texts (replacing, sharing and dropping entries): after reopening, the
// cells hold all the old texts or all the new ones, and the stored chain
// holds exactly the entries the cells reference, with their counts.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/tests/coretestutil.h"
#include "field/field.h"
#include "fieldtypes/poolfields.h"
#include "fieldtypes/refpools.h"
#include "platform/os/fault_file.h"
#include "platform/utilon/fileaddresslist.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/powercutwalk.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

const coretest::DbFiles kFiles(u"/db");
constexpr int kRecords = 1000;  // two text fields each: 2,000 texts

std::u16string Number(int i) {
  const std::string digits = std::to_string(i);
  return std::u16string(digits.begin(), digits.end());
}
std::u16string OldText(int i, int field) { return (field == 0 ? u"olda" : u"oldb") + Number(i % 7); }
// Field a shares a few texts; field b gives every record its own, long
// enough that the edit's pages overflow the 1 MiB cache and spill mid-edit.
std::u16string NewText(int i, int field) {
  return field == 0 ? u"new" + Number(i % 5) : u"u" + Number(i) + std::u16string(600, u'x');
}

class PoolDisk {
 public:
  PoolDisk() : fault(&mem, 3), swap(&fault) { fault.CreateDirectory(u"/db"); }
  ~PoolDisk() { db.reset(); }

  bool Open() {
    db = std::make_unique<CDatabase>(1, true, false);
    if (!coretest::OpenFiles(*db, kFiles, false)) return false;
    table = db->GetTable(u"T");
    return table != nullptr;
  }
  // Table T with two text fields and kRecords records holding the old texts.
  bool Create() {
    db = std::make_unique<CDatabase>(1, true, false);
    if (!coretest::NewFiles(*db, kFiles, false)) return false;
    table = db->GetTable(db->AddTable(u"T", TABLETYPE_NORMAL));
    if (table == nullptr || table->AddField(u"a", FIELDTYPE_MEMO) != 1 ||
        table->AddField(u"b", FIELDTYPE_MEMO) != 2) {
      return false;
    }
    db->BeginEdit();
    for (int i = 0; i < kRecords; ++i) {
      CDBRecord* r = table->CreateRecordMap(table->NewRecord());
      if (r == nullptr) return false;
      RecordFreeGuard free(r);
      if (!table->AddRecord(r->Addr(), true)) return false;
      const int id = static_cast<int>(table->GetField(0)->DirectGetInt64(r));
      table->GetField(1)->SetString(r, OldText(id, 0).c_str());
      table->GetField(2)->SetString(r, OldText(id, 1).c_str());
    }
    return db->EndEdit(u"", u"");
  }
  // The edit of the walk: every cell gets its new text.
  bool Edit() {
    std::vector<FileAddress> list = Records();
    db->BeginEdit();
    for (const FileAddress& at : list) {
      CDBRecord* r = table->CreateRecordMap(at);
      if (r == nullptr) continue;
      RecordFreeGuard free(r);
      const int i = static_cast<int>(table->GetField(0)->DirectGetInt64(r));
      table->GetField(1)->SetString(r, NewText(i, 0).c_str());
      table->GetField(2)->SetString(r, NewText(i, 1).c_str());
    }
    return db->EndEdit(u"", u"");
  }
  std::vector<FileAddress> Records() {
    CFileAddressList list;
    table->GetAllRecords(&list);
    return std::vector<FileAddress>(list.GetData(), list.GetData() + list.GetCount());
  }
  // "old", "new" or what is wrong.
  std::string State() {
    std::map<int32_t, int32_t> cells;
    int olds = 0, news = 0;
    const std::vector<FileAddress> list = Records();
    for (const FileAddress& at : list) {
      CDBRecord* r = table->CreateRecordMap(at);
      if (r == nullptr) return "unmappable record";
      RecordFreeGuard free(r);
      const int i = static_cast<int>(table->GetField(0)->DirectGetInt64(r));
      for (int f = 0; f < 2; ++f) {
        auto* field = static_cast<CDBRefMemoField*>(table->GetField(1 + f));
        const int32_t id = field->GetRefIndex(r);
        if (id != -1) ++cells[id];
        CString* s = field->CreateStringMap(r);
        const std::u16string text = s != nullptr ? std::u16string(s->View()) : u"<null>";
        if (s != nullptr) s->Free();
        olds += text == OldText(i, f) ? 1 : 0;
        news += text == NewText(i, f) ? 1 : 0;
      }
    }
    std::map<int32_t, int32_t> stored;
    for (const auto& [id, count] : db->stringPool()->storedChain()) {
      if (!stored.emplace(id, count).second) return "an ID twice in the chain";
    }
    if (stored != cells) return "chain and cells disagree";
    if (static_cast<int>(list.size()) != kRecords) return "records lost";
    if (olds == 2 * kRecords) return "old";
    if (news == 2 * kRecords) return "new";
    return "mixed: " + std::to_string(olds) + " old, " + std::to_string(news) + " new";
  }

  os::MemFileSystem mem;
  os::FaultFileSystem fault;
  os::ScopedFileSystem swap;
  std::unique_ptr<CDatabase> db;
  CDBTable* table = nullptr;
};

TEST(PoolPowerCut, EveryWriteAndSyncOfATextEditLeavesOldOrNewWithExactCounts) {
  // The files before the edit, restored for every run.
  vorntest::FileImages before;
  {
    PoolDisk d;
    ASSERT_TRUE(d.Create());
    ASSERT_EQ(d.State(), "old");
    d.db->Close();
    vorntest::SaveFiles(d.mem, u"/db", &before);
  }
  int cuts = 0, kept = 0;
  vorntest::WalkPowerCuts<PoolDisk>(
      u"/db", before, [](PoolDisk& d) { return d.Edit(); },
      [&kept](PoolDisk& d, bool answered, uint64_t n) {
        const std::string state = d.State();
        vorntest::ExpectOldOrNew(state, answered, n);
        kept += state == "new" ? 1 : 0;
      },
      [](PoolDisk& d) { ASSERT_EQ(d.State(), "new"); }, &cuts);
  EXPECT_GT(cuts, 3);
  RecordProperty("cuts", cuts);
  RecordProperty("kept", kept);
}

}  // namespace
