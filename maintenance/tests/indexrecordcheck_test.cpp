// The index and record checks on damaged real files: each case starts from
// the same clean database, writes a few bytes at offsets found in it, opens
// the file again and compares the check's result and report lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "field/cellvalues.h"
#include "field/field.h"
#include "field/fieldstru.h"
#include "maintenance/tests/checkrun.h"
#include "platform/os/format.h"
#include "platform/os/text.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/bptree.h"
#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/rtree.h"
#include "platform/utilon/bytes.h"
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

constexpr int kRecords = 600;  // three leaves of the unique index at least
constexpr int kBoxes = 200;    // two levels of the paged box index

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::u16string Num(long long v) {
  const std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

// A field's index tree, made when nobody used it since the open.
struct TreeAccess : CDBField {
  // The member is named through the derived class, but the pointer has the type of the class that
  // declares it, so it can be called on a plain CDBField. The result is null if the index is not a
  // CBPTree.
  static CBPTree* Of(CDBField* field) {
    if (field->IndexTree() == nullptr) (field->*&TreeAccess::InitIndexTree)();
    return dynamic_cast<CBPTree*>(field->IndexTree());
  }
};

// Bytes to write into the closed file.
struct Patch {
  // Byte position in the file, not an offset in a page; At() computes it.
  int64_t at;
  std::vector<char> bytes;
};
template <typename T>
Patch PatchOf(int64_t at, T value) {
  // The type of the value decides how many bytes are overwritten, so the cases spell it out:
  // int32_t{1} replaces four bytes, 'w' one and 1e300 eight.
  Patch p{at, std::vector<char>(sizeof value)};
  std::memcpy(p.bytes.data(), &value, sizeof value);
  return p;
}

// What a case reads off the clean database to place its damage, and the
// lines it expects.
struct Damage {
  std::vector<Patch> patches;
  // Empty means that the check must pass in spite of the patches.
  std::vector<std::u16string> lines;
};

class IndexRecordCheckTest : public ::testing::Test {
 protected:
  IndexRecordCheckTest()
      : db_(vorntest::DbOptions().Folder(dir_.wpath()).Relationships(false)), files_(dir_.wpath()) {}

  void SetUp() override {
    // T holds the two integer indexes, Main and Detail a foreign key, Blob the stream items, Auto
    // the counter and Boxed the box index. The declaration order matters: the expected lines name
    // T as index 0 and Boxed as index 5.
    SchemaBuilder(db_)
        .Table(u"T").Int(u"id", PrimaryKey).Int(u"k", Unique)
        .Table(u"Main").Int(u"id", PrimaryKey)
        .Table(u"Detail").Int(u"ref", ForeignKeyTo(u"Main"))
        .Table(u"Blob").Stream(u"data")
        .Table(u"Auto").Int64(u"id", PrimaryKey)
        .Table(u"Boxed").Box(u"b")
        .Build();
    // Boxed.b keeps its boxes in a paged index (options byte 0).
    db_->BeginAtom();
    vorntest::Field(db_, u"Boxed", u"b")->GetFieldStru()->isIndex = 1;
    vorntest::Field(db_, u"Boxed", u"b")->SetDataChanged();
    char* page0 = Fm()->GetCache(0);
    // The database descriptor starts 32 bytes into page 0. The page is released as changed so that
    // the new byte is kept.
    page0[32 + offsetof(DatabaseStru, options)] = 0;
    Fm()->ReleaseChangedCache(0);
    ASSERT_TRUE(db_->EndAtom());
    // Reopened before the first record is added, so the database works from the changed
    // descriptors. Tables and fields are looked up by name on each use, since no pointer from
    // before a reopen may be kept.
    db_.Reopen();
    db_->BeginEdit();
    // Record i has id and k equal to i, and the InnerID case counts on InnerID i as well, so a
    // position in Records() is also the key.
    for (int i = 0; i < kRecords; ++i) Add(u"T", {{u"id", i}, {u"k", i}});
    Add(u"Main", {{u"id", 1}});
    Add(u"Detail", {{u"ref", 1}});
    // A reference of -1 points to nothing and is not reported as dangling, as the clean run at the
    // foreign-key level shows.
    Add(u"Detail", {{u"ref", -1}});
    // A stream in a slot page and one in a chain of pages.
    for (int length : {100, 10000}) {
      CDBTable* blob = vorntest::Table(db_, u"Blob");
      const FileAddress at = blob->NewRecord();
      RecordFreeGuard r(blob->CreateRecordMap(at));
      const std::string bytes(static_cast<size_t>(length), 'v');
      vorntest::Field(db_, u"Blob", u"data")->DirectSetStream(r.get(), bytes.data(), length, false);
      ASSERT_TRUE(blob->AddRecord(at, true));
    }
    for (int64_t id : {1, 2, 3}) {
      CDBTable* t = vorntest::Table(db_, u"Auto");
      const FileAddress at = t->NewRecord();
      RecordFreeGuard r(t->CreateRecordMap(at));
      vorntest::Field(db_, u"Auto", u"id")->DirectSetInt64(r.get(), id);
      ASSERT_TRUE(t->AddRecord(at, true));
    }
    for (int i = 0; i < kBoxes; ++i) {
      CDBTable* t = vorntest::Table(db_, u"Boxed");
      const FileAddress at = t->NewRecord();
      RecordFreeGuard r(t->CreateRecordMap(at));
      // A grid of 20 columns and 10 rows, by integer division: box 27 lies at x = 7, y = 1. With
      // sides of 0.5 no two boxes touch.
      const double x = i % 20, y = i / 20;
      vorntest::Field(db_, u"Boxed", u"b")->DirectSetBox(r.get(), CBox3<double>{{x, y, 0}, {x + 0.5, y + 0.5, 1}});
      ASSERT_TRUE(t->AddRecord(at, true));
    }
    ASSERT_TRUE(db_->EndEdit(u"", u""));
    // The counter starts at the largest key, 3: a key equal to it is sound.
    vorntest::Field(db_, u"Auto", u"id")->SetAutoIncrement(true);
    ASSERT_EQ(vorntest::Field(db_, u"Auto", u"id")->MaxID(), 3);
  }

  void Add(const std::u16string& table, std::vector<std::pair<std::u16string, int>> values) {
    CDBTable* t = vorntest::Table(db_, table);
    RecordFreeGuard r(t->CreateRecordMap(t->NewRecord()));
    for (auto& [name, v] : values) ASSERT_TRUE(vorntest::Field(db_, table, name)->SetInteger(r.get(), v));
    ASSERT_TRUE(t->AddRecord(r->Addr(), true));
  }

  // ---- places in the clean file ----
  CFileManager* Fm() { return db_->FileManager(); }
  // Turns a page number into a file position: the page's place in the file is looked up, and one
  // unit of 4096 bytes lies ahead of them all. With a place of 9 and offset 8 this is (9 + 1) *
  // 4096 + 8 = 40968. It asks the open file manager, so it must be called before the database is
  // closed for patching.
  int64_t At(int page, int offset) { return (int64_t{Fm()->GetPageAddr(page)} + 1) * 4096 + offset; }
  int64_t At(const FileAddress& a, int offset = 0) { return At(a.page, a.offset + offset); }
  CBPTree* Tree(const std::u16string& table, const std::u16string& field) {
    return TreeAccess::Of(vorntest::Field(db_, table, field));
  }
  // The leaf pages of a tree in chain order.
  std::vector<int> Leaves(CBPTree* tree) {
    // For the clean tree only: the walk stops at -1 and nowhere else, so a chain that runs in a
    // circle would never end it.
    std::vector<int> pages;
    for (int page = tree->GetFirstLeafPage(); page != -1;) {
      pages.push_back(page);
      CBPTreeNode* node = tree->GetNode(page);
      // The link is read before the release, after which the node must not be touched.
      page = node->GetTitle()->next;
      tree->ReleaseNode(node);
    }
    return pages;
  }
  std::vector<FileAddress> Records(const std::u16string& table) {
    // The addresses are copied out, so they stay usable after the list is gone and the database is
    // closed.
    CFileAddressList list;
    vorntest::Table(db_, table)->GetAllInstanceRecords(&list);
    return std::vector<FileAddress>(list.GetData(), list.GetData() + list.GetCount());
  }
  // The item a cell of a record names.
  FileAddress Item(const std::u16string& table, const std::u16string& field, const FileAddress& at) {
    RecordFreeGuard r(vorntest::Table(db_, table)->CreateRecordMap(at));
    return utilon::Load<FileAddress>(vorntest::Field(db_, table, field)->GetCellPtr(r.get()));
  }
  // The root node of the paged box index of Boxed.b (its only way).
  FileAddress BoxRoot() {
    // Two steps lead to the root: the field's indexRoot names a block, and that block starts with
    // the address of the root node.
    const FileAddress way = vorntest::Field(db_, u"Boxed", u"b")->GetFieldStru()->indexRoot;
    char* bytes = db_->Block()->GetData(way);
    const FileAddress root = utilon::Load<FileAddress>(bytes);
    db_->Block()->ReleaseData(way, false);
    return root;
  }
  RTreeNodeItem BoxItem(const FileAddress& node, int i) {
    char* bytes = db_->Block()->GetData(node);
    RTreeNodeItem item;
    // A node is an 8-byte header followed by items of 64 bytes, so item 0 starts at 8 and item 2
    // at 136. The patches use the same layout.
    std::memcpy(&item, bytes + 8 + i * 64, sizeof item);
    db_->Block()->ReleaseData(node, false);
    return item;
  }
  int Offset(const std::u16string& table, const std::u16string& field) {
    return vorntest::Field(db_, table, field)->Offset();
  }
  // "表为T,Index=0,..." for a record of T (int key) with its key.
  std::u16string RecordPrefix(const std::u16string& table, const std::u16string& field,
                              const FileAddress& at, const std::u16string& key) {
    // Builds the context in the order the log writes it: table, field, key, place. An empty field
    // name drops the field part, and a table without a primary key drops the key part, which is
    // why Detail and Blob pass an empty key.
    CDBTable* t = vorntest::Table(db_, table);
    std::u16string p = u"表为" + table + u",Index=" + Num(t->Index()) + u",";
    if (!field.empty()) p += u"字段为" + field + u",Index=" + Num(t->FindField(field.c_str())) + u",";
    if (t->PrimaryKeyField() != nullptr) p += u"记录的ID值=" + key + u",";
    return p + u"记录Page=" + Num(at.page) + u",offset=" + Num(at.offset) + u",";
  }

  // Writes the damage into the closed files and opens them again.
  void Apply(const std::vector<Patch>& patches) {
    // The caller must have closed the database first. Opening for both input and output overwrites
    // in place; output alone would cut the file to nothing.
    std::fstream f(os::Utf16ToUtf8Lossy(files_.path), std::ios::in | std::ios::out | std::ios::binary);
    for (const Patch& p : patches) {
      f.seekp(p.at);
      f.write(p.bytes.data(), static_cast<std::streamsize>(p.bytes.size()));
    }
    f.close();
    db_.Open();
  }

  bool Check(EnCheckLevel level, bool checkAll, std::vector<std::u16string>* lines) {
    return checktest::RunChecks(db_.get(), level, checkAll, dir_.file("report.txt"), lines);
  }

  // Declared first because db_ and files_ are both constructed from its path; members are
  // initialised in this order.
  vorntest::TempDir dir_;
  vorntest::DbFixture db_;
  vorntest::DbFiles files_;
};

TEST_F(IndexRecordCheckTest, CleanDatabasePassesEveryLevel) {
  // With no line on the clean file at any of the three levels, the lines in the damage cases can
  // only come from the patches.
  for (EnCheckLevel level : {CHECKLEVEL_STRUCTURE, CHECKLEVEL_CONTENT, CHECKLEVEL_FOREIGNKEY}) {
    std::vector<std::u16string> lines;
    EXPECT_TRUE(Check(level, true, &lines)) << level;
    EXPECT_TRUE(lines.empty()) << os::Utf16ToUtf8Lossy(lines.empty() ? u"" : lines[0]);
  }
}

TEST_F(IndexRecordCheckTest, DamagedFiles) {
  // Field index 2, because InnerID is field 0 and id is field 1.
  const std::u16string treeOfK = u"表为T,Index=0,字段为k,Index=2,该字段的对应的索引树非法！";
  // The structure step's line after a failed InnerID index.
  auto innerID = [](const std::u16string& table) { return u"表名:" + table + u" 字段:~%@InnerID@%的结构非法！ "; };
  struct Case {
    const char* name;
    EnCheckLevel level;
    bool checkAll;
    // A function rather than a ready value, so the offsets are looked up when the case runs, on
    // the open and clean database.
    std::function<Damage()> damage;
  } cases[] = {
      {"two one-key leaves", CHECKLEVEL_STRUCTURE, false,
       [&] {
         // Offset 8 of a node holds its key count. Two neighbours with one key each should have
         // been merged into one. The lines run from the fault itself through the tree to the field
         // that owns it.
         const std::vector<int> leaves = Leaves(Tree(u"T", u"k"));
         return Damage{{PatchOf(At(leaves[0], 8), int32_t{1}), PatchOf(At(leaves[1], 8), int32_t{1})},
                       {u"索引树结点未合并", u"索引树结构错误", treeOfK}};
       }},
      {"leaf link skipping its sibling", CHECKLEVEL_STRUCTURE, false,
       [&] {
         const std::vector<int> leaves = Leaves(Tree(u"T", u"k"));
         // Offset 16 of a node is its next link. Leaf 0 now names leaf 2, whose back link still
         // names leaf 1.
         return Damage{{PatchOf(At(leaves[0], 16), int32_t{leaves[2]})},
                       {u"索引树链接错误，前后节点没有互指", u"索引树结构错误", treeOfK}};
       }},
      // Damaged links end every walk with a failure instead of a loop.
      {"leaf chain running back to the first leaf", CHECKLEVEL_STRUCTURE, false,
       [&] {
         // Field 0 is InnerID. Its chain is walked to count the records; the circle makes that
         // count fail, and the failure appears as -1 in the line.
         const std::vector<int> leaves = Leaves(TreeAccess::Of(vorntest::Table(db_, u"T")->GetField(0)));
         return Damage{{PatchOf(At(leaves.back(), 16), int32_t{leaves[0]})},
                       {u"T pTableStru->RecordCount=600 与索引树记录数-1不一致!", innerID(u"T")}};
       }},
      {"child link back to the root", CHECKLEVEL_STRUCTURE, false,
       [&] {
         const int root = Tree(u"T", u"k")->GetRootPage();
         // A pair is value, table and child, so the first child link starts 8 bytes after the
         // value at 28. Pointing it at the root makes a circle from parent to child.
         return Damage{{PatchOf(At(root, 36), int32_t{root})}, {u"索引树结构错误", treeOfK}};
       }},
      {"last leaf with a next link", CHECKLEVEL_STRUCTURE, false,
       [&] {
         const std::vector<int> leaves = Leaves(Tree(u"T", u"k"));
         // The same circle as in the InnerID case, but on k: here the structure check reports it,
         // because the last node of a level must have -1 as its next link.
         return Damage{{PatchOf(At(leaves.back(), 16), int32_t{leaves[0]})},
                       {u"索引树该层最后一个结点Next不等于-1", u"索引树结构错误", treeOfK}};
       }},
      {"two keys swapped", CHECKLEVEL_CONTENT, false,
       [&] {
         const int leaf = Leaves(Tree(u"T", u"k"))[0];
         // The int32 value of keys 0 and 1 ({value, table} + child: 16 bytes a pair).
         return Damage{{PatchOf(At(leaf, 28), int32_t{1}), PatchOf(At(leaf, 44), int32_t{0})},
                       {u"索引树结点键值顺序错误", u"索引树结构错误", treeOfK}};
       }},
      {"two keys swapped, structure level", CHECKLEVEL_STRUCTURE, false,
       [&] {
         const int leaf = Leaves(Tree(u"T", u"k"))[0];
         // The same patch as in the case before, with no line expected: the key order is compared
         // only from the content level on.
         return Damage{{PatchOf(At(leaf, 28), int32_t{1}), PatchOf(At(leaf, 44), int32_t{0})}, {}};
       }},
      {"recordCount off by one", CHECKLEVEL_STRUCTURE, false,
       [&] {
         const FileAddress d = vorntest::Table(db_, u"T")->DescriptorAddress();
         // The 600 records and the index are untouched, so the stored 601 disagrees with the 600
         // counted in the index.
         return Damage{{PatchOf(At(d, offsetof(TableStru, recordCount)), int32_t{kRecords + 1})},
                       {u"T pTableStru->RecordCount=601 与索引树记录数600不一致!", innerID(u"T")}};
       }},
      {"recordCount off by one, record pass", CHECKLEVEL_CONTENT, true,
       [&] {
         const FileAddress d = vorntest::Table(db_, u"T")->DescriptorAddress();
         // With check-all the run goes on after the failed structure step, so the record pass adds
         // its own line about the same count.
         return Damage{{PatchOf(At(d, offsetof(TableStru, recordCount)), int32_t{kRecords - 1})},
                       {u"T pTableStru->RecordCount=599 与索引树记录数600不一致!", innerID(u"T"),
                        u"表为T,Index=0,BP树节点个数与RecordCount不匹配"}};
       }},
      {"InnerID flipped", CHECKLEVEL_CONTENT, false,
       [&] {
         const FileAddress r = Records(u"T")[5];
         const int id = vorntest::Table(db_, u"T")->ID();
         // 5 ^ 0x100 = 261. Only the record changes, so the index still says 5 and the line shows
         // both numbers.
         return Damage{{PatchOf(At(r, vorntest::Table(db_, u"T")->GetField(0)->Offset()), int64_t{5} ^ 0x100)},
                       {u"表T 记录地址(" + Num(r.page) + u"," + Num(r.offset) + u") TableID=" + Num(id) +
                            u",InnerID=261,与主索引树TableID=" + Num(id) + u",InnerID=5 不一致! ",
                        innerID(u"T")}};
       }},
      {"duplicate primary keys, first only", CHECKLEVEL_CONTENT, false,
       [&] {
         const std::vector<FileAddress> r = Records(u"T");
         // Records 2, 3 and 4 now share the key 2. Record 2 comes first and counts as sound; the
         // run without check-all stops at record 3.
         return Damage{{PatchOf(At(r[3], Offset(u"T", u"id")), int32_t{2}),
                        PatchOf(At(r[4], Offset(u"T", u"id")), int32_t{2})},
                       {RecordPrefix(u"T", u"id", r[3], u"2") + u"该单元格存储的主键有重复！"}};
       }},
      {"duplicate primary keys, check-all", CHECKLEVEL_CONTENT, true,
       [&] {
         const std::vector<FileAddress> r = Records(u"T");
         // The same damage, but the run goes on and reports record 4 too. Record 2 is still not
         // named.
         return Damage{{PatchOf(At(r[3], Offset(u"T", u"id")), int32_t{2}),
                        PatchOf(At(r[4], Offset(u"T", u"id")), int32_t{2})},
                       {RecordPrefix(u"T", u"id", r[3], u"2") + u"该单元格存储的主键有重复！",
                        RecordPrefix(u"T", u"id", r[4], u"2") + u"该单元格存储的主键有重复！"}};
       }},
      {"primary key above the auto-increment counter", CHECKLEVEL_CONTENT, false,
       [&] {
         const FileAddress r = Records(u"Auto")[0];
         // The key 1 becomes 4, the smallest value above the counter of 3. It repeats no other
         // key, so the counter check alone speaks up.
         return Damage{{PatchOf(At(r, Offset(u"Auto", u"id")), int64_t{4})},
                       {RecordPrefix(u"Auto", u"id", r, u"4") + u"该单元格存储的主键比MaxID大！"}};
       }},
      {"dangling foreign key", CHECKLEVEL_FOREIGNKEY, false,
       [&] {
         const FileAddress r = Records(u"Detail")[0];
         // Main holds only the key 1, so 99 finds no record. Detail has no primary key, hence the
         // empty key.
         return Damage{{PatchOf(At(r, Offset(u"Detail", u"ref")), int32_t{99})},
                       {RecordPrefix(u"Detail", u"ref", r, u"") + u"该外键字段无效！"}};
       }},
      {"dangling foreign key, content level", CHECKLEVEL_CONTENT, false,
       [&] {
         const FileAddress r = Records(u"Detail")[0];
         // The same dangling value passes here, because references are followed only at the
         // foreign-key level.
         return Damage{{PatchOf(At(r, Offset(u"Detail", u"ref")), int32_t{99})}, {}};
       }},
      {"table ID flipped", CHECKLEVEL_CONTENT, true,
       [&] {
         const FileAddress r = Records(u"Main")[0];
         const int id = vorntest::Table(db_, u"Main")->ID();
         // The table ID is the first int32 of a record. Flipping a bit gives a wrong value
         // whatever the ID is. The InnerID step meets it first, then the record pass.
         return Damage{{PatchOf(At(r), int32_t{id ^ 0x40})},
                       {u"表Main 记录地址(" + Num(r.page) + u"," + Num(r.offset) + u") TableID = " +
                            Num(id ^ 0x40) + u" 错误！ ",
                        innerID(u"Main"),
                        RecordPrefix(u"Main", u"", r, u"1") + u"记录的TableID非法"}};
       }},
      {"child box moved outside its parent", CHECKLEVEL_STRUCTURE, false,
       [&] {
         const RTreeNodeItem parent = BoxItem(BoxRoot(), 0);
         // Offset 8 of the child node is minX of its first item. Moving it 100 below the parent's
         // minX puts the item outside the box that should enclose it.
         return Damage{{PatchOf(At(parent.address, 8), parent.box.minX - 100.0)},
                       {u"R树子结点包围盒越界", u"表为Boxed,Index=5,字段为b,Index=1,该字段的对应的索引树非法！"}};
       }},
      {"box cell emptied under its index", CHECKLEVEL_STRUCTURE, false,
       [&] {
         const FileAddress r = Records(u"Boxed")[7];
         // 1e300 as the first coordinate makes the box count as empty, which leaves 199 boxes
         // against 200 entries in the tree.
         return Damage{{PatchOf(At(r, Offset(u"Boxed", u"b")), 1e300)},
                       {u"表为Boxed,Index=5,字段为b,Index=1,R树记录数与Box值个数不一致"}};
       }},
      {"stream item overwritten", CHECKLEVEL_CONTENT, false,
       [&] {
         const FileAddress r = Records(u"Blob")[0];
         // One byte changes, 12 bytes into the item, while the cell still names a valid address.
         // The damage shows only when the item's own bytes are checked.
         return Damage{{PatchOf(At(Item(u"Blob", u"data", r), 12), 'w')},
                       {RecordPrefix(u"Blob", u"data", r, u"") + u"该单元格存放的流数据已损坏！"}};
       }},
      {"item cell naming a page not in use", CHECKLEVEL_CONTENT, false,
       [&] {
         const FileAddress r = Records(u"Blob")[0];
         // Overwrites the page half of the address in the cell. The address check fails first, and
         // then the cell that holds it is reported.
         return Damage{{PatchOf(At(r, Offset(u"Blob", u"data")), int32_t{999999})},
                       {RecordPrefix(u"Blob", u"data", r, u"") + u"该条记录的地址非法！",
                        RecordPrefix(u"Blob", u"data", r, u"") + u"该单元格存放的数据地址不合法, 如果使用会导致崩溃！"}};
       }},
      {"large item chain leaving the file", CHECKLEVEL_CONTENT, false,
       [&] {
         const FileAddress r = Records(u"Blob")[1];
         const FileAddress item = Item(u"Blob", u"data", r);
         // The long stream's item starts right behind the first 16 bytes of its page, and the
         // chain link patched below is among them, at 12. EXPECT is used because ASSERT cannot
         // return from a function with a result.
         EXPECT_EQ(item.offset, 16);
         return Damage{{PatchOf(At(item.page, 12), int32_t{999999})},
                       {RecordPrefix(u"Blob", u"data", r, u"") + u"该条记录的地址非法！",
                        RecordPrefix(u"Blob", u"data", r, u"") + u"该单元格存放的数据地址不合法, 如果使用会导致崩溃！"}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Damage damage = c.damage();
    // The order is fixed: the damage is computed while the database is open, then the file is
    // closed, saved as clean and patched. Reading it before the close could miss changes not yet
    // written.
    db_.Close();
    // Each case damages a clean copy of the same database.
    const std::string path = os::Utf16ToUtf8Lossy(files_.path);
    const std::string clean = ReadFile(path);
    Apply(damage.patches);
    std::vector<std::u16string> lines;
    EXPECT_EQ(Check(c.level, c.checkAll, &lines), damage.lines.empty());
    // Compared as UTF-8 so that a mismatch prints readable text.
    std::vector<std::string> got, want;
    for (const std::u16string& l : lines) got.push_back(os::Utf16ToUtf8Lossy(l));
    for (const std::u16string& l : damage.lines) want.push_back(os::Utf16ToUtf8Lossy(l));
    EXPECT_EQ(got, want);
    db_.Close();
    // The temporary stream is destroyed at the end of this statement, so the clean bytes are
    // written out before the database opens them for the next case.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << clean;
    db_.Open();
  }
}

// A paged R-tree of three levels over the records of T: clean it passes with
// every entry counted; a damaged node fails with its own line.
TEST_F(IndexRecordCheckTest, PagedRTrees) {
  constexpr int kTreeBoxes = 3000;
  CBlock* block = db_->Block();
  db_->BeginAtom();
  const FileAddress slot = block->Alloc(8);
  char* bytes = block->GetData(slot);
  // The slot holds the address of the tree's root node; {-1, 0} stands for a tree with no node
  // yet.
  utilon::Store(bytes, FileAddress{-1, 0});
  block->ReleaseData(slot, true);
  {
    CRTree tree(block, slot);
    const std::vector<FileAddress> records = Records(u"T");
    for (int i = 0; i < kTreeBoxes; ++i) {
      const double x = i % 60, y = i / 60;
      // A grid of 60 by 50 boxes. There are only 600 records, so each one is used five times:
      // boxes 0, 600, 1200, 1800 and 2400 all name record 0.
      ASSERT_TRUE(tree.Insert(RTreeBox{x, y, 0, x + 0.5, y + 0.5, 1}, records[static_cast<size_t>(i % kRecords)]));
    }
  }
  db_->EndAtom();
  auto root = [&] {
    // The root is read from the slot again on each call. block is captured by reference, so after
    // a reopen this uses the block the loop has stored in it.
    char* b = block->GetData(slot);
    const FileAddress r = utilon::Load<FileAddress>(b);
    block->ReleaseData(slot, false);
    return r;
  };
  auto check = [&](int64_t* entries) {
    const std::string report = dir_.file("rtree.txt");
    // Opening empties the report, so the text returned holds the lines of this call only.
    CErrorLogFile::GenerateLocalErrorLogFile(vorntest::Widen(report).c_str());
    CheckHost host;
    host.database = db_.get();
    // Calls the R-tree check directly, without the steps around it, so a failure gives its own
    // line and none naming a table or field.
    const bool ok = CIndexCheck(host).CheckRTree(db_->Block(), root(), entries);
    CErrorLogFile::Close();
    return std::make_pair(ok, ReadFile(report));
  };
  int64_t entries = 0;
  EXPECT_EQ(check(&entries), std::make_pair(true, std::string()));
  // Entries are counted, not records: 3000, although they name only 600.
  EXPECT_EQ(entries, kTreeBoxes);

  const FileAddress top = root();
  char* image = block->GetData(top);
  RTreeNodeHeader header;
  std::memcpy(&header, image, sizeof header);
  RTreeNodeItem first;
  std::memcpy(&first, image + 8, sizeof first);
  block->ReleaseData(top, false);
  ASSERT_EQ(header.leaf, 0);
  // The first child, an inner node too: its first item's box lies inside
  // first.box.
  const FileAddress child = first.address;
  image = block->GetData(child);
  // The first byte of a node is its leaf flag. With the root and its first child both inner nodes,
  // the tree has at least three levels.
  ASSERT_EQ(image[0], 0);
  block->ReleaseData(child, false);
  struct Case {
    const char* name;
    std::vector<Patch> patches;
    std::string line;
  } cases[] = {
      {"child box outside its parent", {PatchOf(At(child, 8), first.box.minX - 100.0)}, "R树子结点包围盒越界\n"},
      {"node below the fill", {PatchOf(At(child, 4), int32_t{3})}, "R树结点个数非法\n"},
      {"node over its capacity", {PatchOf(At(top, 4), int32_t{64})}, "R树结点个数非法\n"},
      {"child link back to the root", {PatchOf(At(top, 8 + 56), top)}, "R树结点地址非法\n"},
      {"leaves at two depths", {PatchOf(At(child, 0), uint8_t{1})}, "R树叶结点层数不一致\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Close();
    const std::string path = os::Utf16ToUtf8Lossy(files_.path);
    const std::string clean = ReadFile(path);
    Apply(c.patches);
    // Reopening gives the database a new block object, so the pointer used by root() must be
    // fetched again, here and after the restore.
    block = db_->Block();
    entries = 0;
    EXPECT_EQ(check(&entries), std::make_pair(false, os::Utf16ToUtf8Lossy(vorntest::Widen(c.line))));
    db_.Close();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << clean;
    db_.Open();
    block = db_->Block();
  }
}

}  // namespace
