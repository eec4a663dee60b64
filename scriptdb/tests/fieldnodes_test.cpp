// Field read, write and parameter nodes on a real database: paths through
// foreign keys, the property record, the empty values of a missing record,
// the record handles a walk makes and frees, and clones that outlive their
// original.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler/scripttext.h"
#include "field/field.h"
#include "platform/exevo/callnodes.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/constnodes.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/utilon/cfgparam.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "scriptdb/fieldnodes.h"
#include "scriptdb/paramnodes.h"
#include "scriptdb/thisfieldrecord.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;
using vorntest::DbFixture;
using vorntest::SchemaBuilder;

// Slots are byte offsets into the run's global area, not indexes. A slot holds one record pointer
// of 8 bytes, so 0 and 8 lie side by side without overlapping.
constexpr int32_t kSlot = 0;       // the start record's slot in the global area
constexpr int32_t kOtherSlot = 8;  // a second slot, left null

class FieldNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keys form the chain that the tests walk: Pane.WinNo names a Window by No, and
    // Window.WallID names a Wall by ID. FireWall derives from Wall, so a window's key can also
    // reach a record that lives in the derived table.
    SchemaBuilder(db_)
        .Table(u"Wall").Int(u"ID", vorntest::PrimaryKey).Double(u"Width").Add(u"Name", FIELDTYPE_MEMO)
        .Bool(u"Load").Int64(u"Big").Vector2d(u"Pos").Box(u"Extent").FileAddressField(u"Link")
        .Coord3d(u"Frame").Stream(u"Blob").Add(u"Dir", FIELDTYPE_VECTOR3D)
        .Derived(u"FireWall", u"Wall").Double(u"Rating")
        .Table(u"Window").Int(u"No", vorntest::PrimaryKey).Int(u"WallID", vorntest::ForeignKeyTo(u"Wall"))
        .Table(u"Pane").Int(u"WinNo", vorntest::ForeignKeyTo(u"Window")).Build();
    // Sixteen bytes are just enough for the two record pointers, at kSlot and kOtherSlot. A third
    // slot needs a larger area here.
    info_.BeginRun(16);
  }
  // The test framework calls TearDown even when SetUp broke off, so the run is ended only if it
  // was really begun.
  void TearDown() override {
    if (info_.IsRunning()) info_.EndRun();
  }

  CDBTable* T(const char16_t* name) { return vorntest::Table(db_, name); }
  CDBField* F(const char16_t* table, const char16_t* field) { return vorntest::Field(db_, table, field); }

  // A new record of the table with its primary key (when it has one) set
  // to key, or to a fresh value; its handle is freed by the fixture.
  CDBRecord* Add(const char16_t* table, int key = 0) {
    // The key is written before AddRecord, so the record already carries its final key when it
    // enters the table. A key argument of 0 means "choose one", so a test can't ask for the key 0.
    // Pane has no primary key and skips that step.
    CDBTable* t = T(table);
    const FileAddress at = t->NewRecord();
    CDBRecord* r = t->CreateRecordMap(at);
    EXPECT_NE(r, nullptr);
    // held_ becomes the owner here; the pointer returned below is borrowed and dies when held_ is
    // cleared.
    held_.emplace_back(r);
    if (CDBField* pk = t->PrimaryKeyField()) {
      db_->BeginAtom();
      pk->DirectSetInteger(r, key != 0 ? key : ++nextKey_);
      db_->EndAtom();
    }
    EXPECT_TRUE(t->AddRecord(at, false));
    return r;
  }
  // Copies the pointer itself, not the record, into the global area. The slot owns nothing, so the
  // record must stay in held_ for as long as a node may read the slot.
  void Put(int32_t slot, CDBRecord* record) { std::memcpy(info_.GetData() + slot, &record, 8); }
  // Builds the bare array that the field nodes take, which is why the number of fields is passed
  // beside it. The tests hand the array to the node and don't delete it, so each node needs an
  // array of its own from a new call.
  static CDBField** Path(std::vector<CDBField*> fields) {
    auto** p = new CDBField*[fields.size()];
    for (size_t i = 0; i < fields.size(); ++i) p[i] = fields[i];
    return p;
  }
  // Wall(ID = id, Width = width) <- Window(No = no) <- Pane, the pane in kSlot.
  void Chain(int id, double width, int no) {
    // Each record is made before the key that names it is set: the wall, then the window, then the
    // pane. Chain(7, 2.5, 3) gives Wall 7 with Width 2.5, Window 3 with WallID 7, and a pane with
    // WinNo 3, so a walk from the pane ends at 2.5.
    CDBRecord* wall = Add(u"Wall", id);
    ASSERT_TRUE(F(u"Wall", u"Width")->SetDouble(wall, width));
    window_ = Add(u"Window", no);
    ASSERT_TRUE(F(u"Window", u"WallID")->SetInteger(window_, id));
    wall_ = wall;
    CDBRecord* pane = Add(u"Pane");
    ASSERT_TRUE(F(u"Pane", u"WinNo")->SetInteger(pane, no));
    Put(kSlot, pane);
  }
  // The first two entries are keys to follow and the last is the field to read, so the count that
  // goes with this path is 3.
  std::vector<CDBField*> PaneToWidth() {
    return {F(u"Pane", u"WinNo"), F(u"Window", u"WallID"), F(u"Wall", u"Width")};
  }

  // Record handles are given back with Free() and not with delete, so the smart pointer needs this
  // deleter.
  struct Freer {
    void operator()(CDBRecord* r) const { r->Free(); }
  };
  DbFixture db_;
  // Declared after db_ and therefore destroyed before it: the handles are freed while the database
  // still exists. Keep this order.
  std::vector<std::unique_ptr<CDBRecord, Freer>> held_;
  CExeNodeRuntimeInfo info_;
  // Raised before use, so the first chosen key is 1001. Keys that a test names itself should stay
  // below that to avoid a duplicate.
  int nextKey_ = 1000;
  // Set by Chain and borrowed from held_. Both pointers dangle after held_.clear(), so tests that
  // clear it copy the addresses first.
  CDBRecord* wall_ = nullptr;
  CDBRecord* window_ = nullptr;
};

// Compares the bits, since a NaN is unequal even to itself. This is stricter than std::isnan: the
// sign must be clear and no payload bit may be set beside the quiet bit.
bool IsQuietNaN(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return bits == 0x7FF8000000000000ull;
}

TEST_F(FieldNodesTest, MissingRecordsGiveTheEmptyValueOfEachType) {
  // A null slot, and a null foreign key on the way, both give no record.
  Put(kSlot, Add(u"Pane"));
  // The same expectations run twice. In the first round the walk has no start record; in the
  // second it starts at a pane whose WinNo was never set and ends at that first key.
  for (bool throughKey : {false, true}) {
    SCOPED_TRACE(throughKey ? "null key" : "null slot");
    // Makes a new array on every call, because each node below gets its own.
    auto path = [&](const char16_t* field) {
      return throughKey ? Path({F(u"Pane", u"WinNo"), F(u"Window", u"WallID"), F(u"Wall", field)})
                        : Path({F(u"Wall", field)});
    };
    // Count and slot have to change together with the path: three fields from the pane, or one
    // field from the slot left null.
    const int32_t n = throughKey ? 3 : 1;
    const int32_t slot = throughKey ? kSlot : kOtherSlot;
    EXPECT_EQ(CDBFieldExeNode_Int(path(u"ID"), n, slot).GetInt(&info_), 0);
    EXPECT_EQ(CDBFieldExeNode_Int64(path(u"Big"), n, slot).GetInt64(&info_), 0);
    EXPECT_TRUE(IsQuietNaN(CDBFieldExeNode_Double(path(u"Width"), n, slot).GetDouble(&info_)));
    EXPECT_FALSE(CDBFieldExeNode_Bool(path(u"Load"), n, slot).GetBool(&info_));
    EXPECT_FALSE(CDBFieldExeNode_String(path(u"Name"), n, slot).GetString(&info_));
    EXPECT_FALSE(CDBFieldExeNode_Stream(path(u"Blob"), n, slot).GetStream(&info_));
    exevo::Vec2d v2 = CDBFieldExeNode_Vector2d(path(u"Pos"), n, slot).GetVector2d(&info_);
    EXPECT_TRUE(std::isnan(v2.x) && std::isnan(v2.y));
    exevo::Vec3d v3 = CDBFieldExeNode_Vector3d(path(u"Dir"), n, slot).GetVector3d(&info_);
    EXPECT_TRUE(std::isnan(v3.x) && std::isnan(v3.y) && std::isnan(v3.z));
    // The empty box is turned inside out, with its minimum at plus infinity and its maximum at
    // minus infinity. Joining it with a real box by taking minima and maxima therefore gives that
    // real box.
    exevo::Box3d b = CDBFieldExeNode_Box(path(u"Extent"), n, slot).GetBox(&info_);
    EXPECT_TRUE(std::isinf(b.minPt.x) && b.minPt.x > 0 && std::isinf(b.maxPt.z) && b.maxPt.z < 0);
    FileAddress a = CDBFieldExeNode_FileAddress(path(u"Link"), n, slot).GetFileAddress(&info_);
    EXPECT_EQ(a.page, -1);
    EXPECT_EQ(a.offset, 0);
    // Unlike the vectors, the empty frame isn't NaN throughout. Its origin.x is the mark to test
    // for, while origin.y is 0 and the axes keep their unit diagonal.
    exevo::Coord3d c = CDBFieldExeNode_Coord3d(path(u"Frame"), n, slot).GetCoord3d(&info_);
    EXPECT_TRUE(std::isnan(c.origin.x));
    EXPECT_EQ(c.origin.y, 0);
    EXPECT_EQ(c.x.x, 1);
    EXPECT_EQ(c.y.y, 1);
    EXPECT_EQ(c.z.z, 1);
    // A missing record counts as null, just like a null cell in a record that exists.
    EXPECT_TRUE(CDBFieldExeNode_Null(path(u"Width"), n, slot).GetBool(&info_));
    // This path ends at the foreign key, because the result is the table of the record the key
    // names. It is one field shorter than the others in the second round, hence the count of 2.
    EXPECT_EQ(CDBFieldExeNode_GetTable(throughKey ? Path({F(u"Pane", u"WinNo"), F(u"Window", u"WallID")})
                                                  : Path({F(u"Window", u"WallID")}),
                                       throughKey ? 2 : 1, slot)
                  .GetPointer(&info_),
              nullptr);
  }
}

TEST_F(FieldNodesTest, AThreeFieldReadFollowsBothKeysAndFreesEveryHandle) {
  // The map counts are what this test looks at, so counting is switched on before Chain maps its
  // first record.
  CScopedCfgValue stats(CFG_RECORD_MAP_STATISTICS, 1);
  Chain(7, 2.5, 3);
  CDBFieldExeNode_Double read(Path(PaneToWidth()), 3, kSlot);
  EXPECT_EQ(read.GetDouble(&info_), 2.5);
  // The second read uses the same node, to show that a finished walk leaves nothing in it that
  // spoils the next one.
  EXPECT_EQ(read.GetDouble(&info_), 2.5);
  // Only the handles the fixture holds were counted: none is left by the reads.
  const FileAddress window = window_->Addr(), wall = wall_->Addr();
  // Drops the fixture's own handles. Had a read left the window or the wall mapped, the checks
  // below would still find it in use.
  held_.clear();
  EXPECT_TRUE(T(u"Window")->BeforeDeleteRecordCheck(window));
  EXPECT_TRUE(T(u"Wall")->BeforeDeleteRecordCheck(wall));
}

TEST_F(FieldNodesTest, ANullKeyOnTheWayLeavesNoMap) {
  CScopedCfgValue stats(CFG_RECORD_MAP_STATISTICS, 1);
  // The window's WallID is never set. The walk from the pane therefore maps window 4, meets the
  // null key and has to give up with one handle open, which is the case tested here.
  CDBRecord* window = Add(u"Window", 4);
  CDBRecord* pane = Add(u"Pane");
  ASSERT_TRUE(F(u"Pane", u"WinNo")->SetInteger(pane, 4));
  Put(kSlot, pane);
  EXPECT_TRUE(IsQuietNaN(CDBFieldExeNode_Double(Path(PaneToWidth()), 3, kSlot).GetDouble(&info_)));
  const FileAddress at = window->Addr();
  held_.clear();
  EXPECT_TRUE(T(u"Window")->BeforeDeleteRecordCheck(at)) << "the window mapped on the way is freed";
}

TEST_F(FieldNodesTest, ValuesOfEveryTypeAreRead) {
  // A negative key shows that the sign survives the read.
  CDBRecord* wall = Add(u"Wall", -5);
  Put(kSlot, wall);
  // Too large for 32 bits: cut to its low half it would read as 705032704, so a narrowing on the
  // way would be noticed.
  ASSERT_TRUE(F(u"Wall", u"Big")->SetInt64(wall, 5000000000));
  ASSERT_TRUE(F(u"Wall", u"Load")->SetBool(wall, true));
  ASSERT_TRUE(F(u"Wall", u"Name")->SetString(wall, u"north"));
  // The components differ, so a mix-up of x and y shows when y is compared with 2.
  ASSERT_TRUE(F(u"Wall", u"Pos")->SetVector2d(wall, {1, 2}));
  ASSERT_TRUE(F(u"Wall", u"Extent")->SetBox(wall, {{0, 0, 0}, {1, 2, 3}}));
  ASSERT_TRUE(F(u"Wall", u"Link")->SetFileAddress(wall, FileAddress{3, 40}));
  // Three bytes with no terminator, so the comparison further down has to give the length itself.
  ASSERT_TRUE(F(u"Wall", u"Blob")->SetStream(wall, "abc", 3));
  auto one = [&](const char16_t* field) { return Path({F(u"Wall", field)}); };
  EXPECT_EQ(CDBFieldExeNode_Int(one(u"ID"), 1, kSlot).GetInt(&info_), -5);
  EXPECT_EQ(CDBFieldExeNode_Int64(one(u"Big"), 1, kSlot).GetInt64(&info_), 5000000000);
  EXPECT_TRUE(CDBFieldExeNode_Bool(one(u"Load"), 1, kSlot).GetBool(&info_));
  exevo::ObjRef name = CDBFieldExeNode_String(one(u"Name"), 1, kSlot).GetString(&info_);
  size_t length = 0;
  ASSERT_TRUE(name);
  EXPECT_EQ(std::u16string(name.Get()->GetText(length)), u"north");
  exevo::ObjRef blob = CDBFieldExeNode_Stream(one(u"Blob"), 1, kSlot).GetStream(&info_);
  // The node returns a general object reference, so the cast also checks that the object behind it
  // is a script stream.
  auto* stream = dynamic_cast<CScriptStream*>(blob.Get());
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->Stream()->GetBytes()), 3), "abc");
  EXPECT_EQ(CDBFieldExeNode_Vector2d(one(u"Pos"), 1, kSlot).GetVector2d(&info_).y, 2);
  EXPECT_EQ(CDBFieldExeNode_Box(one(u"Extent"), 1, kSlot).GetBox(&info_).maxPt.z, 3);
  EXPECT_EQ(CDBFieldExeNode_FileAddress(one(u"Link"), 1, kSlot).GetFileAddress(&info_).offset, 40);
  EXPECT_FALSE(CDBFieldExeNode_Null(one(u"ID"), 1, kSlot).GetBool(&info_));
  // Width was not written on this wall. The record is there and only its cell is null, in contrast
  // to the missing records tested above.
  EXPECT_TRUE(CDBFieldExeNode_Null(one(u"Width"), 1, kSlot).GetBool(&info_)) << "a null cell";
}

TEST_F(FieldNodesTest, ThePropertyRecordIsReadWithoutASlot) {
  ASSERT_GE(db_->AddTable(u"Project", TABLETYPE_PROP), 0);
  CDBTable* project = T(u"Project");
  ASSERT_GE(project->AddField(u"Scale", FIELDTYPE_DOUBLE), 0);
  CDBField* scale = F(u"Project", u"Scale");
  // A property table keeps its values in one record of its own. A path that begins in such a table
  // starts from that record, so no slot has to be filled.
  ASSERT_TRUE(scale->SetDouble(project->GetPropRecord(), 0.25));
  // The frame is never read: a run without one works.
  EXPECT_EQ(CDBFieldExeNode_Double(Path({scale}), 1, kExeUnpatchedOffset).GetDouble(nullptr), 0.25);
  // With the table given, the node returns it without looking at the slot offset or the frame, so
  // both may be left invalid here.
  EXPECT_EQ(CGetTableExeNode(kExeUnpatchedOffset, project).GetPointer(nullptr), project);
}

// WallID is declared as a key to Wall, but the record with ID 11 was added to FireWall. The node
// has to answer with the table the record belongs to, not the one the key names.
TEST_F(FieldNodesTest, GetTableYieldsTheReferencedRecordsOwnTable) {
  CDBRecord* fire = Add(u"FireWall", 11);
  CDBRecord* window = Add(u"Window");
  ASSERT_TRUE(F(u"Window", u"WallID")->SetInteger(window, 11));
  Put(kSlot, window);
  Put(kOtherSlot, fire);
  EXPECT_EQ(CDBFieldExeNode_GetTable(Path({F(u"Window", u"WallID")}), 1, kSlot).GetPointer(&info_), T(u"FireWall"));
  // The same rule holds with no key to follow, when the record comes straight from the slot.
  EXPECT_EQ(CGetTableExeNode(kOtherSlot).GetPointer(&info_), T(u"FireWall"));
}

TEST_F(FieldNodesTest, ClonesOutliveTheirOriginal) {
  Chain(9, 4.5, 1);
  CExeNodeCloneInfo clone;
  std::vector<std::unique_ptr<CExeNode>> originals;
  originals.emplace_back(new CDBFieldExeNode_Double(Path(PaneToWidth()), 3, kSlot));
  originals.emplace_back(new CDBFieldExeNode_Null(Path(PaneToWidth()), 3, kSlot));
  originals.emplace_back(new CDBFieldExeNode_GetTable(Path({F(u"Pane", u"WinNo"), F(u"Window", u"WallID")}), 2, kSlot));
  originals.emplace_back(new CIsInputDBFieldExeNode(Path(PaneToWidth()), 3, kSlot));
  std::vector<std::unique_ptr<CExeNode>> copies;
  for (auto& o : originals) copies.emplace_back(o->Clone(clone));
  // The originals go before any copy runs. A copy that merely shared its original's path array
  // would now read freed memory.
  originals.clear();
  EXPECT_EQ(copies[0]->GetDouble(&info_), 4.5);
  EXPECT_FALSE(copies[1]->GetBool(&info_));
  EXPECT_EQ(copies[2]->GetPointer(&info_), T(u"Wall"));
  EXPECT_FALSE(copies[3]->GetBool(&info_)) << "no calculation is running";
  // Each copy must hold a path array; the reads above have already shown that this one's content
  // is usable.
  EXPECT_NE(dynamic_cast<CDBFieldExeNode*>(copies[0].get())->m_Fields, nullptr);
}

TEST_F(FieldNodesTest, StrictTableIDsLetTheRefusalPass) {
  CScopedCfgValue strict(CFG_STRICT_TABLE_ID, 1);
  Put(kSlot, Add(u"Pane"));
  // The slot holds a Pane while the path starts with a field of Window. With the strict switch on,
  // the refusal comes out of GetInt as a thrown text pointer, and the check names exactly that
  // type.
  CDBFieldExeNode_Int wrongStart(Path({F(u"Window", u"WallID"), F(u"Wall", u"ID")}), 2, kSlot);
  EXPECT_THROW(wrongStart.GetInt(&info_), const char16_t*);
}

TEST_F(FieldNodesTest, AWalkBorrowsALentRecordOnlyThroughItsTableAndOnceAtATime) {
  Chain(12, 6.5, 4);
  CDBRecord* other = Add(u"Wall", 13);
  // Each row changes one condition for borrowing the wall: the table it is lent from, whether it
  // is lent at all, an inner scope, or a second lent record beside it.
  const struct {
    const char* name;
    const char16_t* lentFrom;  // the table the wall is lent as mapped from
    bool lent;                 // the wall is lent at all
    bool nested;               // an inner scope lending nothing is open
    bool lentOther;            // another wall is lent in the other slot
    bool borrowed;
  } cases[] = {
      {"lent from its table", u"Wall", true, false, false, true},
      {"lent from another table", u"Window", true, false, false, false},
      {"not lent", u"Wall", false, false, true, false},
      {"hidden by an inner scope", u"Wall", true, true, false, false},
      {"beside another lent wall", u"Wall", true, false, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new scope for every row, closed at the end of the loop body, so nothing lent in one case
    // is visible in the next.
    LentRecords lent;
    if (k.lent) lent.Lend(0, T(k.lentFrom), wall_);
    if (k.lentOther) lent.Lend(1, T(u"Wall"), other);
    // Declared after lent, so it closes first and the scopes end in reverse order. While open it
    // hides what the outer scope lends, although it lends nothing itself.
    std::unique_ptr<LentRecords> inner(k.nested ? new LentRecords : nullptr);
    // The lookup goes by table and address together. The wall lent as mapped from Window is
    // therefore not found when asked for through Wall.
    CDBRecord* copy = LentRecords::Borrow(T(u"Wall"), wall_->Addr());
    EXPECT_EQ(copy != nullptr, k.borrowed);
    if (copy == nullptr) continue;
    // The borrower gets a handle of its own over the same bytes, so it can free it like any mapped
    // record without touching the lender's handle.
    EXPECT_NE(copy, wall_);
    EXPECT_EQ(copy->Data(), wall_->Data());
    EXPECT_EQ(copy->Table(), wall_->Table());
    EXPECT_EQ(LentRecords::Borrow(T(u"Wall"), wall_->Addr()), nullptr) << "the copy is still out";
    // Free hands the copy back to the scope instead of unmapping the bytes; that makes it
    // available for the next Borrow.
    copy->Free();
    EXPECT_NE(wall_->Data(), nullptr) << "freeing the copy leaves the lent handle mapped";
    EXPECT_NE(LentRecords::Borrow(T(u"Wall"), wall_->Addr()), nullptr) << "the copy came back";
    // Withdraws what was lent at index 0. In the last row the other wall stays lent at index 1,
    // but its address differs, so the lookup still finds nothing.
    lent.Clear(0);
    EXPECT_EQ(LentRecords::Borrow(T(u"Wall"), wall_->Addr()), nullptr) << "cleared";
  }
  EXPECT_EQ(LentRecords::Borrow(T(u"Wall"), wall_->Addr()), nullptr) << "no scope";
}

TEST_F(FieldNodesTest, WalksThroughALentRecordReadAndWriteItsBytesAndLeaveNoMapBehind) {
  CScopedCfgValue stats(CFG_RECORD_MAP_STATISTICS, 1);
  Chain(14, 1.5, 5);
  const FileAddress window = window_->Addr();
  {
    // The inner block ends the lending before the handles are freed below, so the scope never
    // refers to a dead wall.
    LentRecords lent;
    lent.Lend(0, T(u"Wall"), wall_);
    CDBFieldExeNode_Double read(Path(PaneToWidth()), 3, kSlot);
    EXPECT_EQ(read.GetDouble(&info_), 1.5);
    // The window on the way is mapped as usual and the wall is borrowed. The write goes into the
    // shared bytes, so wall_ and the first node both see 2.75 with no new mapping.
    CSetDBFieldExeNode_Double write(new CConstExeNode_Double(2.75), Path(PaneToWidth()), 3, kSlot);
    write.Execute(&info_);
    EXPECT_EQ(F(u"Wall", u"Width")->GetDouble(wall_), 2.75);
    EXPECT_EQ(read.GetDouble(&info_), 2.75);
  }
  // Neither the window mapped on the way nor the borrowed wall is left counted.
  const FileAddress wall = wall_->Addr();
  held_.clear();
  EXPECT_TRUE(T(u"Window")->BeforeDeleteRecordCheck(window));
  EXPECT_TRUE(T(u"Wall")->BeforeDeleteRecordCheck(wall));
  // Every earlier handle is gone by now, so the value comes from the database itself and not from
  // a record still mapped.
  RecordFreeGuard again(T(u"Wall")->CreateRecordMap(wall));
  EXPECT_EQ(F(u"Wall", u"Width")->GetDouble(again.get()), 2.75);
}

// A value whose evaluation is counted.
class CountedDouble final : public CExeNode_Double {
 public:
  explicit CountedDouble(int* runs, double value) : m_Runs(runs), m_V(value) {}
  // The clone gets the same counter address, so runs of the original and of the copy add up in one
  // place.
  CExeNode* Clone(CExeNodeCloneInfo&) const override { return new CountedDouble(m_Runs, m_V); }

 protected:
  double CalcDouble(CExeNodeRuntimeInfo*) override {
    ++*m_Runs;
    return m_V;
  }

 private:
  int* m_Runs;
  double m_V;
};

TEST_F(FieldNodesTest, PublicWritesFollowThePathAndSkipAMissingRecord) {
  Chain(5, 1.0, 2);
  int runs = 0;
  // The path runs over both keys, so the write ends in the wall although the slot holds a pane.
  CSetDBFieldExeNode_Double write(new CountedDouble(&runs, 8.0), Path(PaneToWidth()), 3, kSlot);
  std::unique_ptr<CExeNode> copy;
  {
    CExeNodeCloneInfo clone;
    copy.reset(write.Clone(clone));
  }
  // Runs after the clone info has gone out of scope: a copy may not depend on it. One evaluation
  // brings the counter to 1.
  copy->Execute(&info_);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(F(u"Wall", u"Width")->GetDouble(wall_), 8.0);
  // Without a record the value is not evaluated.
  CDBRecord* lonely = Add(u"Pane");
  Put(kSlot, lonely);
  // The original runs this time, from a pane without a window. The counter staying at 1 proves
  // that the record is looked up before the value is computed.
  write.Execute(&info_);
  EXPECT_EQ(runs, 1);
  // A null string writes null.
  Put(kSlot, wall_);
  CSetDBFieldExeNode_String text(new CConstExeNode_String(exevo::ObjRef()), Path({F(u"Wall", u"Name")}), 1, kSlot);
  // Gives the cell a text first. Otherwise it would be null from the start and the check would
  // pass without any write.
  ASSERT_TRUE(F(u"Wall", u"Name")->SetString(wall_, u"x"));
  text.Execute(&info_);
  EXPECT_TRUE(F(u"Wall", u"Name")->GetNull(wall_));
}

TEST_F(FieldNodesTest, InnerWritesJoinTheOpenEdit) {
  CDBRecord* wall = Add(u"Wall");
  Put(kSlot, wall);
  // The inner nodes take a single field and no path, and the edit has to be opened by the caller.
  // All three writes then belong to the one edit closed by EndEdit.
  db_->BeginEdit();
  CInnerSetDBFieldExeNode_Double(new CConstExeNode_Double(3.25), F(u"Wall", u"Width"), kSlot).Execute(&info_);
  CInnerSetDBFieldExeNode_String(new CConstExeNode_String(MakeScriptText(u"in", 2)), F(u"Wall", u"Name"), kSlot)
      .Execute(&info_);
  CInnerSetDBFieldExeNode_Null(F(u"Wall", u"Load"), kSlot).Execute(&info_);
  ASSERT_TRUE(db_->EndEdit(u"w", u"w"));
  EXPECT_EQ(F(u"Wall", u"Width")->GetDouble(wall), 3.25);
  CString* name = F(u"Wall", u"Name")->CreateStringMap(wall);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::u16string(name->GetText()), u"in");
  // CreateStringMap hands its caller a reference, which has to be given back.
  name->Unref();
  EXPECT_TRUE(F(u"Wall", u"Load")->GetNull(wall));
}

// The natives the parameter nodes pass their places to.
struct Seen {
  CDBField* field = nullptr;
  CDBRecord* record = nullptr;
  double width = 0;
};
// A native receives nothing but its parameter block, so what it saw has to be passed to the test
// through a global.
Seen g_seen;

// The block holds the field pointer at byte 0 and the record pointer at byte 8. The width is read
// here, during the call, because the node releases the record it reached once the call is over.
void TakeFieldRecord(void* block) {
  std::memcpy(&g_seen.field, block, 8);
  std::memcpy(&g_seen.record, static_cast<char*>(block) + 8, 8);
  if (g_seen.record) g_seen.width = g_seen.field->GetDouble(g_seen.record);
}

// The block holds the cell handle at byte 0 and the double at byte 8, in the order of the
// parameters.
void SetThisDouble(void* block) {
  CThisFieldRecord* handle;
  double value;
  std::memcpy(&handle, block, 8);
  std::memcpy(&value, static_cast<char*>(block) + 8, 8);
  handle->SetDouble(value);
}

TEST_F(FieldNodesTest, ParameterNodesPassAndReleaseTheRecordReached) {
  CScopedCfgValue stats(CFG_RECORD_MAP_STATISTICS, 1);
  Chain(3, 6.5, 8);
  g_seen = Seen();
  // The parameter node's first argument is the parameter that follows it; null ends the list.
  CRegFuncCallExeNode_Void call(reinterpret_cast<void*>(&TakeFieldRecord),
                                new CFieldRecordParamExeNode_Field(nullptr, Path(PaneToWidth()), 3, kSlot), false);
  call.Execute(&info_);
  EXPECT_EQ(g_seen.field, F(u"Wall", u"Width"));
  EXPECT_EQ(g_seen.width, 6.5);
  // The cell handle writes through the inner road, in the caller's edit.
  CDBRecord* wall = wall_;
  Put(kOtherSlot, wall);
  // The parameters are chained from front to back: the handle's node comes first and holds the
  // double's node, which matches the offsets SetThisDouble reads.
  CRegFuncCallExeNode_Void set(
      reinterpret_cast<void*>(&SetThisDouble),
      new CThisFieldRecordParamExeNode(new CDoubleParamExeNode(new CConstExeNode_Double(1.75), nullptr),
                                       Path({F(u"Wall", u"Width")}), 1, kOtherSlot),
      false);
  db_->BeginEdit();
  set.Execute(&info_);
  ASSERT_TRUE(db_->EndEdit(u"s", u"s"));
  EXPECT_EQ(F(u"Wall", u"Width")->GetDouble(wall), 1.75);
  const FileAddress at = wall->Addr();
  const FileAddress win = window_->Addr();
  held_.clear();
  EXPECT_TRUE(T(u"Wall")->BeforeDeleteRecordCheck(at));
  EXPECT_TRUE(T(u"Window")->BeforeDeleteRecordCheck(win));
}

// A native that, called at depth 0, puts the inner record into the slot its
// call node reads and runs that node again before it writes through the
// handle it was given.
struct NestedSet {
  CRegFuncCallExeNode_Void* call = nullptr;
  CExeNodeRuntimeInfo* info = nullptr;
  CDBRecord* inner = nullptr;
  // Counts the calls that have begun, so each call can tell whether it is the outer or the inner
  // one.
  int depth = 0;
};
NestedSet g_nested;

void SetThisDoubleNested(void* block) {
  CThisFieldRecord* handle;
  std::memcpy(&handle, block, 8);
  // The outer call takes 0 and the nested one 1, so the recursion stops after one level and the
  // counter ends at 2.
  const int depth = g_nested.depth++;
  if (depth == 0) {
    // Changing the slot makes the second run reach the inner record, while the outer call still
    // holds a handle to the outer one.
    std::memcpy(g_nested.info->GetData() + kOtherSlot, &g_nested.inner, 8);
    g_nested.call->Execute(g_nested.info);
  }
  // The outer call writes after the nested one has finished. If both runs shared one handle, 2.5
  // would land in the inner record and the outer one would never be written.
  handle->SetDouble(depth == 0 ? 2.5 : 3.5);
}

TEST_F(FieldNodesTest, ACellHandleStaysWithItsCallWhenTheNodeRunsAgainInsideIt) {
  CDBField* width = F(u"Wall", u"Width");
  CRegFuncCallExeNode_Void set(reinterpret_cast<void*>(&SetThisDoubleNested),
                               new CThisFieldRecordParamExeNode(nullptr, Path({width}), 1, kOtherSlot), false);
  // Twice: the second round runs after the node's handle came back.
  for (int round = 0; round < 2; ++round) {
    CDBRecord* outer = Add(u"Wall");
    CDBRecord* inner = Add(u"Wall");
    // Sets the depth back to 0; without that the second round would not nest at all.
    g_nested = NestedSet{&set, &info_, inner, 0};
    Put(kOtherSlot, outer);
    db_->BeginEdit();
    set.Execute(&info_);
    ASSERT_TRUE(db_->EndEdit(u"s", u"s"));
    EXPECT_EQ(g_nested.depth, 2);
    EXPECT_EQ(width->GetDouble(outer), 2.5) << round;
    EXPECT_EQ(width->GetDouble(inner), 3.5) << round;
  }
  Put(kOtherSlot, nullptr);
}

TEST_F(FieldNodesTest, ConstantPointersCloneToTheSameObject) {
  // These nodes hold a plain pointer. Their clones return the very same object, and evaluation
  // needs no frame, hence the null run info.
  CDatabaseExeNode database(db_.get());
  CTableExeNode table(T(u"Wall"));
  CExeNodeCloneInfo clone;
  std::unique_ptr<CExeNode> a(database.Clone(clone)), b(table.Clone(clone));
  EXPECT_EQ(a->GetPointer(nullptr), db_.get());
  EXPECT_EQ(b->GetPointer(nullptr), T(u"Wall"));
}

}  // namespace
