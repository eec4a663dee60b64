/*
 * Compares what the records hold with what their tables and fields declare, and reports mismatches
 * through the host. CheckRecords takes the tables in index order and runs the key, foreign-key,
 * count and cell passes on each, stopping after the first failed pass unless checkAll is set. Each
 * pass fetches its own list of record addresses; those that look into records map one address at a
 * time to a handle given back at the end of that turn. In the two key passes a cell whose read
 * throws is skipped and not counted as a failure. The passes share nothing but the host, which is
 * held by reference and has to outlive the object.
 */
#include "maintenance/recordcheck.h"

#include <new>
#include <set>
#include <unordered_set>

#include "field/field.h"
#include "field/varlenfield.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/bptree.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/fileaddresslist.h"
#include "platform/utilon/refstream.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {

constexpr int kFirstDataPhysicalPage = 256;

// The cell-level reads the checks need that the field keeps to itself.
struct CellAccess : CDBField {
  // Taking the member's address through the derived struct satisfies the protected-access rule,
  // and the resulting pointer applies to any CDBField; no CellAccess object is ever created.
  static FileAddress ScriptText(CDBField* field, CDBRecord* record) {
    return (field->*&CellAccess::CellScriptText)(record);
  }
  // The tree belongs to the field that first defined the column, and is set up here if nobody has
  // used it yet. The result can be null.
  static CDBTree* Tree(CDBField* field) {
    CDBField* defining = field->OrginalField();
    if (defining == nullptr) return nullptr;
    if (defining->IndexTree() == nullptr) (defining->*&CellAccess::InitIndexTree)();
    return defining->IndexTree();
  }
};

struct VarLenAccess : CDBVarLenField {
  static CBlock* Block(CDBVarLenField* field, CDBRecord* record, const FileAddress& cell) {
    return (field->*&VarLenAccess::ItemBlock)(record, cell);
  }
};

// Physical pages below 256 hold the segment tables, so a logical page counts as data only when it
// maps to 256..PageCount - 1.
bool MapsToDataPage(CFileManager* fm, int page) {
  if (page < 0) return false;
  const int physical = fm->GetPageAddr(page);
  return physical >= kFirstDataPhysicalPage && physical < fm->GetPageCount();
}

// A stream item carries its length and hash: both must agree with the bytes.
bool StreamItemSound(CBlock* block, const FileAddress& item) {
  if (!block->IsValidAddress(item)) return false;
  int size = 0;
  const char* bytes = block->GetData(item, &size);
  if (bytes == nullptr) return false;
  // The sign is tested first, because a negative size cast to size_t would become a huge length.
  const bool sound = size >= 0 && CStreamDM::CheckFormat(bytes, static_cast<size_t>(size));
  block->ReleaseData(item, false);
  return sound;
}

// Reads an integer cell, after any pending calculation; false when the
// cell cannot be read (the record is damaged beyond its cells).
template <typename Read>
bool ReadCell(Read&& read) {
  try {
    read();
    return true;
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the record, so it is passed on instead of being
    // taken for damage.
    throw;
  } catch (...) {
    return false;
  }
}

// A lent record handle, given back when the scope ends.
struct Mapped {
  Mapped(CDBTable* table, const FileAddress& at) : record(table->CreateRecordMap(at)), guard(record) {}
  // Has to stay declared before the guard: members are initialised in declaration order, and the
  // guard takes this handle. It can be null, so users test it first.
  CDBRecord* record;
  RecordFreeGuard guard;
};

}  // namespace

bool CRecordCheck::CheckRecords(CDatabase* database) {
  if (database == nullptr || host_.level < CHECKLEVEL_CONTENT) return true;
  bool ok = true;
  // Notes a failure and tells whether to go on: a failed pass under checkAll clears ok yet returns
  // true.
  auto step = [&](bool passed) {
    if (!passed) ok = false;
    return passed || host_.checkAll;
  };
  for (int t = 0; t < database->TableCount(); ++t) {
    CDBTable* table = database->GetTable(t);
    if (table == nullptr) continue;
    if (!step(CheckPrimaryKey(table))) return false;
    if (host_.level >= CHECKLEVEL_FOREIGNKEY && !step(CheckForeignKey(table))) return false;
    if (!step(CheckRecordCount(table))) return false;
    if (!step(CheckCells(table))) return false;
  }
  return ok;
}

bool CRecordCheck::CheckPrimaryKey(CDBTable* table) {
  CDBField* key = table->PrimaryKeyField();
  if (key == nullptr) return true;
  // An inherited key is the parent's to check, over the whole family.
  if (CDBTable* parent = table->ParentTable(); parent != nullptr && key->Index() < parent->FieldCount()) {
    // A child's inherited fields come first, so a key index below the parent's field count is
    // inherited: with 5 parent fields, index 0 is inherited and index 5 is the child's own.
    return true;
  }
  CFileAddressList list;
  table->GetAllRecords(&list);
  const bool autoIncrement = key->AutoIncrement();
  const int64_t maxID = autoIncrement ? key->MaxID() : 0;
  std::set<int64_t> seen;
  bool ok = true;
  for (int i = 0; i < list.GetCount(); ++i) {
    Mapped m(table, list[i]);
    if (m.record == nullptr) continue;  // the cell pass reports unmappable records
    int64_t value = 0;
    if (!ReadCell([&] { value = key->GetInt64(m.record); })) continue;
    const char16_t* message = nullptr;
    // This test wins over the duplicate test, and the value is not remembered: with MaxID 100, two
    // records holding 105 are both reported as too large, neither as a duplicate.
    if (autoIncrement && value > maxID) {
      message = u"该单元格存储的主键比MaxID大！";
    } else if (!seen.insert(value).second) {
      message = u"该单元格存储的主键有重复！";
    }
    if (message != nullptr) {
      host_.Report(table, key, m.record, message);
      ok = false;
      if (!host_.checkAll) return false;
    }
  }
  return ok;
}

bool CRecordCheck::CheckForeignKey(CDBTable* table) {
  if (table->InstanceRecordCount() <= 0) return true;
  CFileAddressList list;
  table->GetAllInstanceRecords(&list);
  const std::vector<CDBField*> keys = table->GetAllForeignKeys();
  CDBField* ownKey = table->PrimaryKeyField();
  bool ok = true;
  for (int i = 0; i < list.GetCount(); ++i) {
    Mapped m(table, list[i]);
    if (m.record == nullptr) continue;
    for (CDBField* key : keys) {
      const bool int32Key = key->Type() == FIELDTYPE_INT;
      const bool int64Key = key->Type() == FIELDTYPE_INT64;
      int64_t value = 0;
      bool isNull = true;
      if (!ReadCell([&] {
            isNull = key->GetNull(m.record);
            // The null flag and the value are read in one guarded step, so a throw in either skips
            // this key alone and the record's other keys are still checked.
            value = int32Key ? key->GetInteger(m.record) : key->GetInt64(m.record);
          })) {
        continue;
      }
      // A negative key refers to nothing.
      if (!isNull && value >= 0 && key->GetSpecifiedRecAddr(m.record).page == -1) {
        host_.Report(table, key, m.record, u"该外键字段无效！");
        ok = false;
      }
      // Only an integer key that refers back to its own table is compared with the record's own
      // primary key.
      if (key->MainTable() != table || ownKey == nullptr || !(int32Key || int64Key)) continue;
      bool sound = true;
      if (!ReadCell([&] {
            sound = int32Key ? key->MainTableSameWithSelfTable(m.record, static_cast<int32_t>(value),
                                                               ownKey->GetInteger(m.record))
                             : key->MainTableSameWithSelfTable(m.record, value, ownKey->GetInt64(m.record));
          })) {
        continue;
      }
      if (!sound) ok = false;
    }
  }
  return ok;
}

bool CRecordCheck::CheckRecordCount(CDBTable* table) {
  bool ok = true;
  if (table->ParentTable() == nullptr) {
    CDBField* id = table->GetField(0);
    if (id != nullptr && id->IsIndexField()) {
      // The cast yields null for an index that is not a B+ tree, and the count comparison is then
      // left out.
      auto* tree = dynamic_cast<CBPTree*>(CellAccess::Tree(id));
      if (tree != nullptr && tree->Count() != table->RecordCount()) {
        host_.Report(table, nullptr, nullptr, u"BP树节点个数与RecordCount不匹配");
        ok = false;
        if (!host_.checkAll) return false;
      }
    }
  }
  CFileAddressList list;
  table->GetAllInstanceRecords(&list);
  if (list.GetCount() != table->InstanceRecordCount()) {
    host_.Report(table, nullptr, nullptr, u"BP树节点个数与InstanceRecordCount不匹配");
    ok = false;
  }
  return ok;
}

bool CRecordCheck::CheckCells(CDBTable* table) {
  CFileAddressList list;
  table->GetAllInstanceRecords(&list);
  bool ok = true;
  // Returns true to go on. It is called only after a failed test, so the conditions below return
  // early just when checkAll is off.
  auto fail = [&] {
    ok = false;
    return host_.checkAll;
  };
  for (int i = 0; i < list.GetCount(); ++i) {
    Mapped m(table, list[i]);
    // A record of another table would be read with the wrong fields, so its cells are skipped.
    if (m.record == nullptr || m.record->GetTableID() != table->ID()) {
      host_.Report(table, nullptr, m.record, u"记录的TableID非法");
      if (!fail()) return false;
      continue;
    }
    for (int f = 0; f < table->FieldCount(); ++f) {
      CDBField* field = table->GetField(f);
      if (field == nullptr) continue;
      if (field->IsScriptField() && !CheckCellScript(m.record, field) && !fail()) return false;
      if (field->IsVarLenField() &&
          !CheckVarFieldCell(m.record, static_cast<CDBVarLenField*>(field)) && !fail()) {
        return false;
      }
    }
  }
  return ok;
}

bool CRecordCheck::CheckCellScript(CDBRecord* record, CDBField* field) {
  if (field->IsCalculateField()) return true;  // the calculator's cells carry no script of their own
  const int id = field->GetScriptID(record);
  // A script ID is sound when it leads to a text; -1 means the cell has none.
  if (id == -1 || CellAccess::ScriptText(field, record).page != -1) return true;
  host_.Report(record->Table(), field, record, u"该单元格存储的scriptID非法！");
  return false;
}

bool CRecordCheck::CheckVarFieldCell(CDBRecord* record, CDBVarLenField* field) {
  const FileAddress cell = utilon::Load<FileAddress>(field->GetCellPtr(record));
  if (cell.page == -1) return true;
  // A negative offset names an item of the temporary calculation file: it
  // is checked against that file, not the main one.
  CBlock* block = VarLenAccess::Block(field, record, cell);
  if (block == nullptr) return true;
  CFileManager* fm = block->GetFileManager();
  // A cell offset of -120 names the item at offset 120 of the temporary file's block.
  const FileAddress item{cell.page, cell.offset < 0 ? -cell.offset : cell.offset};
  bool sound = MapsToDataPage(fm, item.page);
  if (sound && item.offset == PAGESTOR_LARGE_HEADER) {
    // Follow the chain while the first page's recorded length says there
    // is more; every page is met once.
    std::unordered_set<int> seen;
    int64_t remain = -1;
    for (int page = item.page;;) {
      // A page met before is not fetched; it takes the same failing path as an unreadable one,
      // which ends a looping chain.
      const char* image = seen.insert(page).second ? fm->GetCache(page) : nullptr;
      if (image == nullptr) {
        sound = false;
        break;
      }
      // Both values are copied out before the page is released, since the image may not be used
      // afterwards.
      const int32_t recorded = utilon::Load<int32_t>(image + 4);
      const int32_t next = utilon::Load<int32_t>(image + 12);
      fm->ReleaseCache(page);
      // Only the first page sets the length; what later pages hold at byte 4 is ignored. A length
      // of 2.5 payloads fetches three pages.
      if (remain < 0) remain = recorded;
      if (remain <= PAGESTOR_LARGE_PAYLOAD) break;
      remain -= PAGESTOR_LARGE_PAYLOAD;
      // The link is tested only while more data is due, so the last page's link may hold anything.
      if (!MapsToDataPage(fm, next)) {
        sound = false;
        break;
      }
      page = next;
    }
  }
  if (!sound) {
    host_.Report(record->Table(), field, record, u"该条记录的地址非法！");
    host_.Report(record->Table(), field, record, u"该单元格存放的数据地址不合法, 如果使用会导致崩溃！");
    return false;
  }
  // The content is read only after the address has held, because this test fetches the item.
  if (field->Type() == FIELDTYPE_STREAM && !StreamItemSound(block, item)) {
    host_.Report(record->Table(), field, record, u"该单元格存放的流数据已损坏！");
    return false;
  }
  return true;
}

}  // namespace qor
