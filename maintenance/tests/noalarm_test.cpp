// No false alarms: databases made by random workloads (many records, trees
// of three levels, a derived table, foreign keys, a paged box index,
// streams and a macro text in large blocks, deletes that free pages and
// merge nodes, undo, redo, a power cut in the middle of an edit,
// reopening) pass every check level with check-all and leave an empty
// report.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "field/field.h"
#include "field/fieldstru.h"
#include "maintenance/tests/checkrun.h"
#include "platform/os/fault_file.h"
#include "platform/os/text.h"
#include "platform/pagestor/bptree.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;
using vorntest::ForeignKeyTo;
using vorntest::PrimaryKey;
using vorntest::SchemaBuilder;
using vorntest::Unique;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_CHECK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORN_CHECK_SANITIZED 1
#endif
#endif
#ifdef VORN_CHECK_SANITIZED
// Still enough for three levels in the InnerID index (169 keys a node).
constexpr int kRecords = 30000;
#else
constexpr int kRecords = 100000;
#endif
constexpr int kPerEdit = 5000;
constexpr int kMainRecords = 50;

class Model {
 public:
  explicit Model(uint64_t seed) : rng_(seed) {
    fault_.CreateDirectory(u"/db");
    db_ = std::make_unique<vorntest::DbFixture>(vorntest::DbOptions().Folder(u"/db"));
    SchemaBuilder(*db_)
        .Table(u"Base").Int(u"key", Unique).Int64(u"tag").Double(u"value").Stream(u"blob").Box(u"box")
        .Table(u"Main").Int(u"id", PrimaryKey)
        .Table(u"Ref").Int(u"ref", ForeignKeyTo(u"Main"))
        .Build();
    // tag: an index with duplicates, so leaves hold runs of equal keys.
    db()->BeginAtom();
    FieldStru* tag = Field(u"Base", u"tag")->GetFieldStru();
    tag->isIndex = 1;
    tag->isDuplicate = 1;
    Field(u"Base", u"tag")->SetDataChanged();
    // box: a box index kept in the file (options byte 0).
    Field(u"Base", u"box")->GetFieldStru()->isIndex = 1;
    Field(u"Base", u"box")->SetDataChanged();
    char* page0 = db()->FileManager()->GetCache(0);
    page0[32 + offsetof(DatabaseStru, options)] = 0;
    db()->FileManager()->ReleaseChangedCache(0);
    db()->EndAtom();
    db_->Reopen();
    // Derived once the indexes are set, so that the box index has its way.
    SchemaBuilder(*db_).Derived(u"Child", u"Base").Int(u"extra").Build();
    CCompilerErrorList errors;
    // A macro text past one slot page: a large block in the main block.
    EXPECT_GE(Table(u"Base")->AddMacro(u"long", std::u16string(3000, u'x').c_str(), errors), 0);
  }
  ~Model() {
    db_.reset();
    swap_.reset();
  }

  CDatabase* db() { return db_->get(); }
  CDBTable* Table(const std::u16string& name) { return vorntest::Table(*db_, name); }
  CDBField* Field(const std::u16string& t, const std::u16string& f) { return vorntest::Field(*db_, t, f); }

  // Adds n records, a third of them in the derived table, kPerEdit an edit.
  void AddRecords(int n) {
    for (int done = 0; done < n;) {
      db()->BeginEdit();
      for (int i = 0; i < kPerEdit && done < n; ++i, ++done) AddBase(rng_() % 3 == 0);
      ASSERT_TRUE(db()->EndEdit(u"", u""));
    }
  }
  void AddMainAndRefs(int refs) {
    db()->BeginEdit();
    for (int i = 0; i < kMainRecords; ++i) Add(u"Main", [&](CDBRecord* r) { Field(u"Main", u"id")->SetInteger(r, i); });
    for (int i = 0; i < refs; ++i) {
      const int ref = rng_() % 5 == 0 ? -1 : static_cast<int>(rng_() % kMainRecords);
      Add(u"Ref", [&](CDBRecord* r) { Field(u"Ref", u"ref")->SetInteger(r, ref); });
    }
    ASSERT_TRUE(db()->EndEdit(u"", u""));
  }
  // Deletes about share of the base family's records in one edit.
  void DeleteSome(double share) {
    CFileAddressList list;
    Table(u"Base")->GetAllRecords(&list);
    db()->BeginEdit();
    std::bernoulli_distribution pick(share);
    for (int i = 0; i < list.GetCount(); ++i) {
      if (pick(rng_)) Table(u"Base")->DeleteRecord(list[i]);
    }
    ASSERT_TRUE(db()->EndEdit(u"", u""));
  }
  // New keys for some records in one edit.
  void RekeySome(int n) {
    CFileAddressList list;
    Table(u"Base")->GetAllRecords(&list);
    db()->BeginEdit();
    for (int i = 0; i < n && list.GetCount() > 0; ++i) {
      CDBRecord* r = Table(u"Base")->CreateRecordMap(list[static_cast<int>(rng_() % list.GetCount())]);
      ASSERT_NE(r, nullptr);
      RecordFreeGuard free(r);
      Field(u"Base", u"key")->SetInteger(r, NextKey());
    }
    ASSERT_TRUE(db()->EndEdit(u"", u""));
  }
  // Levels of the base family's InnerID index.
  int InnerIDLevels() {
    CDBField* id = Table(u"Base")->GetField(0);
    auto* tree = dynamic_cast<CBPTree*>(id->IndexTree());
    if (tree == nullptr) return 0;
    int levels = 0;
    for (int page = tree->GetRootPage(); page != -1 && levels < 64; ++levels) {
      CBPTreeNode* node = tree->GetNode(page);
      if (node == nullptr) break;
      page = node->IsLeaf() ? -1 : node->GetChild(0).page;
      tree->ReleaseNode(node);
    }
    return levels;
  }
  void Undo() { db()->Undo(); }
  void Redo() { db()->Redo(); }
  // Power goes in the middle of an edit that adds and deletes; the reopened
  // files hold the state before it.
  void PowerCutInAnEdit() {
    db()->BeginEdit();
    for (int i = 0; i < 2000; ++i) AddBase(false);
    CFileAddressList list;
    Table(u"Base")->GetAllRecords(&list);
    for (int i = 0; i < list.GetCount(); i += 7) Table(u"Base")->DeleteRecord(list[i]);
    fault_.PowerCut();
    db_->Abandon();
    fault_.Revive();
    db_->Open();
  }
  void Reopen() { db_->Reopen(); }

 private:
  int32_t NextKey() { return static_cast<int32_t>((nextKey_++ * 2654435761u) & 0x7FFFFFFF); }
  template <typename Fill>
  void Add(const std::u16string& table, Fill&& fill) {
    CDBTable* t = Table(table);
    const FileAddress at = t->NewRecord();
    CDBRecord* r = t->CreateRecordMap(at);
    ASSERT_NE(r, nullptr);
    {
      RecordFreeGuard free(r);
      fill(r);
    }
    ASSERT_TRUE(t->AddRecord(at, true));
  }
  void AddBase(bool child) {
    const std::u16string table = child ? u"Child" : u"Base";
    Add(table, [&](CDBRecord* r) {
      Field(table, u"key")->DirectSetInteger(r, NextKey());
      Field(table, u"tag")->DirectSetInt64(r, static_cast<int64_t>(rng_() % 16));
      Field(table, u"value")->DirectSetDouble(r, static_cast<double>(rng_() % 1000) / 8);
      if (child) Field(table, u"extra")->DirectSetInteger(r, static_cast<int32_t>(rng_() % 100));
      if (rng_() % 3 != 0) {
        const double x = static_cast<double>(rng_() % 1000), y = static_cast<double>(rng_() % 1000);
        Field(table, u"box")->DirectSetBox(r, CBox3<double>{{x, y, 0}, {x + 1, y + 2, 3}});
      }
      // Now and then a stream, some of them large blocks over several pages.
      if (rng_() % 40 == 0) {
        const std::string bytes(static_cast<size_t>(rng_() % 12000 + 1), static_cast<char>(rng_()));
        Field(table, u"blob")->DirectSetStream(r, bytes.data(), static_cast<int>(bytes.size()), false);
      }
    });
  }

  std::mt19937_64 rng_;
  uint32_t nextKey_ = 1;
  os::MemFileSystem mem_;
  os::FaultFileSystem fault_{&mem_};
  std::unique_ptr<os::ScopedFileSystem> swap_ = std::make_unique<os::ScopedFileSystem>(&fault_);
  std::unique_ptr<vorntest::DbFixture> db_;
};

void ExpectClean(Model& model, const vorntest::TempDir& dir, const char* when) {
  SCOPED_TRACE(when);
  for (EnCheckLevel level : {CHECKLEVEL_STRUCTURE, CHECKLEVEL_CONTENT, CHECKLEVEL_FOREIGNKEY}) {
    std::vector<std::u16string> lines;
    EXPECT_TRUE(checktest::RunChecks(model.db(), level, true, dir.file("report.txt"), &lines)) << level;
    for (const std::u16string& line : lines) ADD_FAILURE() << level << ": " << os::Utf16ToUtf8Lossy(line);
  }
}

TEST(NoFalseAlarm, RandomWorkloadsPassEveryLevel) {
  vorntest::TempDir dir;
  for (uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    Model model(seed);
    model.AddRecords(seed == 1 ? kRecords : kRecords / 10);
    model.AddMainAndRefs(2000);
    if (seed == 1) {
      EXPECT_EQ(model.Table(u"Base")->RecordCount(), kRecords);
      EXPECT_EQ(model.InnerIDLevels(), 3);
    }
    ExpectClean(model, dir, "after adding");
    model.DeleteSome(0.3);
    model.RekeySome(500);
    ExpectClean(model, dir, "after deletes and new keys");
    model.Undo();
    model.Undo();
    ExpectClean(model, dir, "after undo");
    model.Redo();
    ExpectClean(model, dir, "after redo");
    model.PowerCutInAnEdit();
    ExpectClean(model, dir, "after a power cut");
    model.DeleteSome(0.5);
    model.Reopen();
    ExpectClean(model, dir, "after reopening");
  }
}

}  // namespace
