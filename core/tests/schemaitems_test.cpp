// What schema changes leave in the file besides the records: a deleted
// field gives back every item its descriptor owns, in the defining table
// and in each derived one; the check of variable-length cell addresses
// changes nothing in a sound file.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/tests/blockitems.h"
#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/os/fault_file.h"
#include "platform/os/file.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"
#include "table/trigger.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

// Gives a field descriptor a text item in each slot it owns and two update
// triggers; answers every item.
std::vector<FileAddress> GiveItems(CDatabase* db, CDBField* field) {
  CBlock* block = db->Block();
  std::vector<FileAddress> items;
  EXPECT_TRUE(db->BeginAtom());
  FieldStru* stru = field->GetFieldStru();
  for (FileAddress* slot : {&stru->calculatorScript, &stru->calculatorScript2, &stru->resolverScript,
                            &stru->resolverScript2, &stru->description}) {
    const std::u16string text = u"x = " + std::u16string(1, char16_t(u'a' + items.size()));
    const int bytes = static_cast<int>((text.size() + 1) * sizeof(char16_t));
    *slot = block->Alloc(bytes);
    char* data = block->GetData(*slot);
    EXPECT_NE(data, nullptr);
    if (data != nullptr) {
      std::memcpy(data, text.c_str(), static_cast<size_t>(bytes));
      block->ReleaseData(*slot, true);
    }
    items.push_back(*slot);
  }
  field->SetDataChanged();
  EXPECT_TRUE(db->EndAtom());
  for (CDBTrigger* trigger : {field->AddBeforeUpdateRecordTrigger(), field->AddAfterUpdateRecordTrigger(),
                              field->AddAfterUpdateRecordTrigger()}) {
    EXPECT_NE(trigger, nullptr);
    if (trigger != nullptr) items.push_back(trigger->Addr());
  }
  return items;
}

// A field deleted from a table and its derived table, with records, before
// and after reopening: the script and resolver texts, the description and
// the update triggers of both descriptors are free afterwards; the field
// beside it keeps its own.
TEST(DeletedFieldItems, EveryItemTheDescriptorsOwnIsFreed) {
  for (bool reopenFirst : {false, true}) {
    SCOPED_TRACE(reopenFirst ? "items stored before reopening" : "items made in this session");
    vorntest::DbFixture db;
    vorntest::SchemaBuilder(db).Table(u"Base").Int(u"gone").Int(u"kept").Derived(u"Child", u"Base").Int(u"own").Build();
    CDBTable* base = db->GetTable(u"Base");
    CDBTable* child = db->GetTable(u"Child");
    for (CDBTable* t : {base, child, base}) {
      const FileAddress at = t->NewRecord();
      ASSERT_TRUE(t->AddRecord(at, true));
    }
    std::vector<FileAddress> gone = GiveItems(db.get(), base->GetField(u"gone"));
    const std::vector<FileAddress> inChild = GiveItems(db.get(), child->GetField(u"gone"));
    gone.insert(gone.end(), inChild.begin(), inChild.end());
    const std::vector<FileAddress> kept = GiveItems(db.get(), base->GetField(u"kept"));
    if (reopenFirst) {
      db.Reopen();
      base = db->GetTable(u"Base");
      child = db->GetTable(u"Child");
    }
    for (const FileAddress& at : gone) ASSERT_TRUE(coretest::Allocated(db->Block(), at)) << at.page << ":" << at.offset;
    ASSERT_TRUE(base->DeleteField(1));
    EXPECT_EQ(child->GetField(u"gone"), nullptr);
    for (int round = 0; round < 2; ++round) {
      for (const FileAddress& at : gone) EXPECT_FALSE(coretest::Allocated(db->Block(), at)) << at.page << ":" << at.offset;
      for (const FileAddress& at : kept) EXPECT_TRUE(coretest::Allocated(db->Block(), at)) << at.page << ":" << at.offset;
      db.Reopen();
    }
    // The kept field still names its items.
    CDBField* field = db->GetTable(u"Base")->GetField(u"kept");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->GetFieldStru()->resolverScript2, kept[3]);
    EXPECT_EQ(field->FirstBeforeUpdateRecordTrigger()->Addr(), kept[5]);
  }
}

// A sound file passes the check of its variable-length cells, and the
// check writes nothing: the closed files are the same byte for byte as
// after an open and close without it (but for the close's stamp).
TEST(CellAddressCheck, ASoundFileIsLeftAsItWas) {
  os::MemFileSystem mem;
  os::ScopedFileSystem swap(&mem);
  mem.CreateDirectory(u"/db");
  vorntest::DbFixture db(vorntest::DbOptions().Folder(u"/db"));
  vorntest::SchemaBuilder(db).Table(u"T").Stream(u"s").Int(u"n").Derived(u"D", u"T").Stream(u"more").Build();
  const std::string sizes[] = {"", "small", std::string(3000, 'm'), std::string(9000, 'l'),
                               std::string(20000, 'x')};
  for (CDBTable* t : {db->GetTable(u"T"), db->GetTable(u"D")}) {
    for (const std::string& bytes : sizes) {
      const FileAddress at = t->NewRecord();
      ASSERT_TRUE(t->AddRecord(at, true));
      if (bytes.empty()) continue;  // a null cell
      RecordFreeGuard r(t->CreateRecordMap(at));
      ASSERT_NE(r.get(), nullptr);
      for (int f = 1; f < t->FieldCount(); ++f) {
        if (t->GetField(f)->Type() != FIELDTYPE_STREAM) continue;
        ASSERT_TRUE(t->GetField(f)->SetStream(r.get(), bytes.data(), static_cast<int>(bytes.size())));
      }
    }
  }
  const auto image = [&] {
    std::map<std::u16string, std::string> files;
    std::vector<os::DirEntry> entries;
    mem.List(u"/db", u"*", &entries);
    for (const os::DirEntry& e : entries) {
      std::string bytes;
      EXPECT_TRUE(mem.GetContents(u"/db/" + e.name, &bytes));
      // Every close stamps the header with its version count and time.
      for (size_t i = 4; i < 16 && i < bytes.size(); ++i) bytes[i] = 0;
      files[e.name] = bytes;
    }
    return files;
  };
  db.Close();
  db.Open();
  db.Close();
  const auto plain = image();
  db.Open();
  EXPECT_TRUE(db->CheckVarCellAddr());
  ASSERT_TRUE(db->BeginAtom());
  EXPECT_TRUE(db->CheckVarCellAddr());
  ASSERT_TRUE(db->EndAtom());
  db.Close();
  const auto checked = image();
  ASSERT_EQ(checked.size(), plain.size());
  for (const auto& [name, bytes] : plain) {
    ASSERT_EQ(checked.count(name), 1u);
    const std::string& now = checked.at(name);
    size_t first = 0;
    while (first < now.size() && first < bytes.size() && now[first] == bytes[first]) ++first;
    size_t count = 0;
    for (size_t i = 0; i < now.size() && i < bytes.size(); ++i) count += now[i] != bytes[i];
    EXPECT_TRUE(now == bytes) << "file " << std::string(name.begin(), name.end()) << " changed: " << now.size()
                              << " bytes, was " << bytes.size() << "; " << count << " differ, the first at " << first;
  }
  EXPECT_FALSE(db.Log().Has(u"该单元格存放的数据地址不合法，已经将地址置空！"));
}

}  // namespace
