// Writing cells through the value road: every typed public setter as a
// table of cases (value, read back, index, update command, undo and redo),
// null writes, the integer shortcut, the key pre-checks, refused unique
// values with the log on and off, update events and their order, the
// command-log callback, alone records, computed writes, coordinate values
// with NaNs, and the item writers of variable-length cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "field/field.h"
#include "field/fieldstru.h"
#include "field/varlenfield.h"
#include "fieldtypes/boxfield.h"
#include "fieldtypes/layoutfields.h"
#include "platform/pagestor/block.h"
#include "platform/undora/filecommandlog.h"
#include "platform/undora/groupcommand.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/refstream.h"
#include "table/record.h"
#include "table/recordcommands.h"
#include "table/table.h"
#include "table/trigger.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vornobserver.h"

namespace qor {
// Lets a test watch which triggers an event runs, in order (events.cpp).
using TriggerRunHook = void (*)(CDBTrigger*, CDBRecord*);
// Declared here by hand, so the signature has to stay equal to the definition or the test will not
// link. A null hook switches the watching off.
void SetTriggerRunHookForTest(TriggerRunHook hook);
}  // namespace qor

namespace {

using namespace qor;
using vorntest::FieldTraits;
using vorntest::ForeignKeyTo;
using vorntest::PrimaryKey;
using vorntest::SchemaBuilder;
using vorntest::ScriptField;
using vorntest::Unique;

// The double setters take NaN as a request for null, so this constant serves as the null argument
// in the tests below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reaches the protected slots the tests look through.
struct Probe : CDBField {
  // The cast picks the overload that takes a raw key. The key must point to a value of the field's
  // own type, an int32_t for an int field and an int64_t for an int64 field. A value that is not
  // in the index gives the null address.
  static FileAddress Search(CDBField* f, const void* key) {
    auto fn = static_cast<FileAddress (CDBField::*)(const void*, bool)>(&Probe::SearchByIndexTree);
    return (f->*fn)(key, false);
  }
};

struct VarLenProbe : CDBVarLenField {
  // The writer is a member of CDBVarLenField, so the field is cast first. ASSERT_NE leaves only
  // this helper when the cast fails, not the test that called it.
  static void Set(CDBField* f, CDBRecord* r, const void* data, int length, bool toTemp) {
    auto* v = dynamic_cast<CDBVarLenField*>(f);
    ASSERT_NE(v, nullptr);
    (v->*&VarLenProbe::SetVarLenData)(r, data, length, toTemp);
  }
  // Same road as Set, but the item's content comes from an object. The cast names the CStream
  // overload.
  static void SetObject(CDBField* f, CDBRecord* r, const CStream* s, bool toTemp) {
    auto* v = dynamic_cast<CDBVarLenField*>(f);
    ASSERT_NE(v, nullptr);
    auto fn = static_cast<void (CDBVarLenField::*)(CDBRecord*, const CStream*, bool)>(
        &VarLenProbe::SetOtherVORNObj);
    (v->*fn)(r, s, toTemp);
  }
};

// Loads the address that the cell itself holds. A negative offset marks an item in the temporary
// block and a positive one an item in the table's block.
FileAddress Cell(CDBField* f, CDBRecord* r) { return utilon::Load<FileAddress>(f->GetCellPtr(r)); }

// The form of the cell as it is now. Taken before and after a write, it gives the bytes that the
// update command should hold as old and new value.
std::vector<signed char> LogForm(CDBField* f, CDBRecord* r) {
  std::vector<signed char> form(static_cast<size_t>(f->GetLogSize(r)));
  f->SaveDataToLog(r, form.data());
  return form;
}

// Records the update events it sees as "<tag>:before" / "<tag>:after".
class Recorder : public CUpdateRecordObserver {
 public:
  Recorder(std::vector<std::string>* out, std::string tag) : out_(out), tag_(std::move(tag)) {}
  void BeforeUpdateRecord(CDBTable*, CDBField*, CDBRecord*) override { out_->push_back(tag_ + ":before"); }
  void AfterUpdateRecord(CDBTable*, CDBField*, CDBRecord*) override { out_->push_back(tag_ + ":after"); }

 private:
  std::vector<std::string>* out_;
  std::string tag_;
};

class RefuseUpdates : public CCommandLogCallback {
 public:
  // Returning true keeps a command out of the log, here for updates alone; commands of other types
  // pass. Each question is noted, so a test can see how often and for which field it was asked.
  bool NeedPauseCmdLog(int type, CDBRecord*, CDBField* field) override {
    asked.push_back(type);
    lastField = field;
    return type == kUpdateRecordCommandType;
  }
  std::vector<int> asked;
  CDBField* lastField = nullptr;
};

// Each test builds the few tables and fields it uses: T is the table it
// writes to, C derives from T, Main and Tree have an int primary key "id".
class SettersTest : public ::testing::Test {
 public:
  // The handles go while the database is still open. A test that reopens the database has to clear
  // them itself first.
  void TearDown() override { handles_.clear(); }

  SchemaBuilder Schema() { return SchemaBuilder(db_); }
  CDBTable* Table(const std::u16string& name) { return vorntest::Table(db_, name); }
  CDBField* Field(const std::u16string& table, const std::u16string& field) {
    return vorntest::Field(db_, table, field);
  }
  // A field of T.
  CDBField* F(const std::u16string& field) { return Field(u"T", field); }
  CDBField* InnerID() { return Table(u"T")->GetField(0); }

  // A new added record of the table; the handle is freed at the test's end.
  CDBRecord* Added(const std::u16string& table) {
    CDBTable* t = Table(table);
    const FileAddress at = t->NewRecord();
    EXPECT_TRUE(t->AddRecord(at, true));
    return Map(t, at);
  }
  // The record is never passed to AddRecord here, so writes to it take the short road without
  // events, undo steps or index entries until a test adds it.
  CDBRecord* Alone(const std::u16string& table) {
    CDBTable* t = Table(table);
    return Map(t, t->NewRecord());
  }
  // The guard frees the handle, so the returned pointer is good until handles_ is cleared and must
  // not be freed by the test.
  CDBRecord* Map(CDBTable* t, const FileAddress& at) {
    CDBRecord* r = t->CreateRecordMap(at);
    EXPECT_NE(r, nullptr);
    handles_.push_back(std::make_unique<RecordFreeGuard>(r));
    return r;
  }
  // An added record of Main (or Tree) with its key.
  CDBRecord* Keyed(const std::u16string& table, int key) {
    // The key is written while the record is still alone, and the add then brings it into the
    // index. The other order would add a record without a key.
    CDBRecord* r = Alone(table);
    EXPECT_TRUE(Field(table, u"id")->SetInteger(r, key));
    EXPECT_TRUE(Table(table)->AddRecord(r->Addr(), true));
    return r;
  }
  int UndoCount() { return db_->CommandLog()->GetUndoCount(); }
  // The script slot of T's field "scripted".
  int32_t ScriptSlot(CDBRecord* r) { return utilon::Load<int32_t>(F(u"scripted")->GetScriptPtr(r)); }
  // Stores the slot past every setter, so neither a script nor an event is involved. Such a raw
  // write needs an atom around it and SetDataChanged to mark the record.
  void SetScriptSlot(CDBRecord* r, int32_t v) {
    db_->BeginAtom();
    utilon::Store(F(u"scripted")->GetScriptPtr(r), v);
    r->SetDataChanged();
    db_->EndAtom();
  }

  // Must stay first: log_ is bound to a part of it, and the handles, declared last, are destroyed
  // before it.
  vorntest::DbFixture db_;
  const vorntest::LogCapture& log_ = db_.Log();
  std::vector<std::unique_ptr<RecordFreeGuard>> handles_;
};

// One typed member of the setter family: two values, how to write and
// check value k, and (for indexed types) the index lookup of value k.
struct SetterCase {
  const char* name;
  const char16_t* field;
  FieldType type;
  FieldTraits traits;
  // Takes 0 or 1 as the number of the value to write.
  std::function<bool(CDBField*, CDBRecord*, int)> set;
  std::function<bool(CDBField*, CDBRecord*, int)> holds;
  // Left empty for types without an index, which the test asks before calling it.
  std::function<FileAddress(CDBField*, int)> find;
};

std::vector<SetterCase> Cases() {
  // The arrays are static because the lambdas use them without a capture, after this function has
  // returned. The two calls of Cases therefore work on the same values.
  static const int32_t ints[] = {7, -3};
  // The first value needs more than 32 bits, so a narrowing anywhere on the road would show.
  static const int64_t longs[] = {int64_t{1} << 40, -5};
  static const double doubles[] = {2.5, -1.25};
  static const CVec2<double> v2s[] = {{1, 2}, {3, 4}};
  static const CVec3<double> v3s[] = {{1, 2, 3}, {-4, 5, 6}};
  static const CBox3<double> boxes[] = {{{0, 0, 0}, {1, 1, 1}}, {{-1, -2, -3}, {2, 2, 2}}};
  static const FileAddress addresses[] = {{3, 40}, {5, 80}};
  // The lambdas that need this helper copy it, as it is a local that ends with the call.
  auto sameVec3 = [](const CVec3<double>& a, const CVec3<double>& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
  };
  return {
      {"int", u"uniqueInt", FIELDTYPE_INT, Unique,
       [](CDBField* f, CDBRecord* r, int k) { return f->SetInteger(r, ints[k]); },
       [](CDBField* f, CDBRecord* r, int k) { return !f->GetNull(r) && f->GetInteger(r) == ints[k]; },
       [](CDBField* f, int k) { return Probe::Search(f, &ints[k]); }},
      {"int64", u"uniqueInt64", FIELDTYPE_INT64, Unique,
       [](CDBField* f, CDBRecord* r, int k) { return f->SetInt64(r, longs[k]); },
       [](CDBField* f, CDBRecord* r, int k) { return !f->GetNull(r) && f->GetInt64(r) == longs[k]; },
       [](CDBField* f, int k) { return Probe::Search(f, &longs[k]); }},
      {"double", u"uniqueDouble", FIELDTYPE_DOUBLE, Unique,
       [](CDBField* f, CDBRecord* r, int k) { return f->SetDouble(r, doubles[k]); },
       [](CDBField* f, CDBRecord* r, int k) { return f->GetDouble(r) == doubles[k]; },
       [](CDBField* f, int k) { return Probe::Search(f, &doubles[k]); }},
      {"bool", u"bool", FIELDTYPE_BOOL, 0,
       [](CDBField* f, CDBRecord* r, int k) { return f->SetBool(r, k == 0); },
       [](CDBField* f, CDBRecord* r, int k) { return !f->GetNull(r) && f->GetBool(r) == (k == 0); },
       nullptr},
      {"vector2d", u"vector2d", FIELDTYPE_VECTOR2D, 0,
       [](CDBField* f, CDBRecord* r, int k) { return f->SetVector2d(r, v2s[k]); },
       [](CDBField* f, CDBRecord* r, int k) {
         // The value is read once and its parts are compared exactly. That is right here because
         // the doubles are stored, not computed.
         const CVec2<double> v = f->GetVector2d(r);
         return v.x == v2s[k].x && v.y == v2s[k].y;
       },
       nullptr},
      {"vector3d", u"vector3d", FIELDTYPE_VECTOR3D, 0,
       [](CDBField* f, CDBRecord* r, int k) { return f->SetVector3d(r, v3s[k]); },
       [sameVec3](CDBField* f, CDBRecord* r, int k) { return sameVec3(f->GetVector3d(r), v3s[k]); },
       nullptr},
      {"box", u"box", FIELDTYPE_BOX, 0,
       [](CDBField* f, CDBRecord* r, int k) { return f->SetBox(r, boxes[k]); },
       [sameVec3](CDBField* f, CDBRecord* r, int k) {
         const CBox3<double> b = f->GetBox(r);
         return sameVec3(b.min, boxes[k].min) && sameVec3(b.max, boxes[k].max);
       },
       nullptr},
      {"fileaddress", u"fileaddress", FIELDTYPE_FILEADDRESS, 0,
       [](CDBField* f, CDBRecord* r, int k) { return f->SetFileAddress(r, addresses[k]); },
       [](CDBField* f, CDBRecord* r, int k) { return f->GetFileAddress(r) == addresses[k]; }, nullptr},
  };
}

TEST_F(SettersTest, EveryTypedSetterWritesIndexesLogsAndReplays) {
  SchemaBuilder schema(db_);
  schema.Table(u"T");
  // All cases share one table with a field each, so they cannot disturb one another's index.
  for (const SetterCase& c : Cases()) schema.Add(c.field, c.type, c.traits);
  schema.Build();
  for (const SetterCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    CDBField* f = F(c.field);
    // Each case writes to a record of its own, whose other cells stay null.
    CDBRecord* r = Added(u"T");
    ASSERT_TRUE(c.set(f, r, 0));
    EXPECT_TRUE(c.holds(f, r, 0));
    if (c.find) {
      EXPECT_EQ(c.find(f, 0), r->Addr()) << "the value entered the index";
    }

    // The second write, inside an outer edit so that its command can be read.
    const int steps = UndoCount();
    // Taken before the write, because afterwards the old value exists only in the command.
    const std::vector<signed char> before = LogForm(f, r);
    db_->BeginEdit();
    ASSERT_TRUE(c.set(f, r, 1));
    // The setter opens an edit inside this one, so its command joins the open group and is the
    // last one there. The pointer is used only until EndEdit.
    auto* command = dynamic_cast<CUpdateRecordCommand*>(
        db_->CommandLog()->GetGroupCommand()->GetLastCommand());
    ASSERT_NE(command, nullptr) << "an update command was recorded";
    const UpdateRecordCommandStru head = command->GetCommandStruct();
    EXPECT_EQ(head.tableIndex, Table(u"T")->Index());
    EXPECT_EQ(head.fieldIndex, f->Index());
    // The command names the record by its inner ID, not by its address.
    EXPECT_EQ(head.recordID, InnerID()->GetInt64(r));
    // The sizes are asserted before the bytes are compared, or memcmp could read past the shorter
    // of the two.
    ASSERT_EQ(head.oldSize, static_cast<int>(before.size()));
    EXPECT_EQ(std::memcmp(command->OldValue(), before.data(), before.size()), 0);
    const std::vector<signed char> after = LogForm(f, r);
    ASSERT_EQ(head.newSize, static_cast<int>(after.size()));
    EXPECT_EQ(std::memcmp(command->NewValue(), after.data(), after.size()), 0);
    ASSERT_TRUE(db_->EndEdit(u"", u""));
    // The setter's own edit adds no step beside the outer one: both together give a single undo
    // step.
    EXPECT_EQ(UndoCount(), steps + 1);
    EXPECT_TRUE(c.holds(f, r, 1));
    if (c.find) {
      // The index is asked for both values. A write that added the new entry but kept the old one
      // would pass the first check only.
      EXPECT_EQ(c.find(f, 1), r->Addr());
      EXPECT_TRUE(c.find(f, 0).IsNull()) << "the old value left the index";
    }

    // Undo takes back the second write alone, so the cell returns to value 0 and not to null.
    db_->Undo();
    EXPECT_TRUE(c.holds(f, r, 0)) << "undo puts the old value back";
    db_->Redo();
    EXPECT_TRUE(c.holds(f, r, 1)) << "redo puts the new value back";
  }
}

TEST_F(SettersTest, NullArgumentsWriteNullAndLeaveTheIndex) {
  Schema()
      .Table(u"T").Double(u"uniqueDouble", Unique).Vector2d(u"vec2").FileAddressField(u"address")
      .Box(u"box")
      .Build();
  CDBRecord* r = Added(u"T");
  ASSERT_TRUE(F(u"uniqueDouble")->SetDouble(r, 4.0));
  // The cell holds 4.0, so this NaN is a real change: the cell becomes null and the entry for 4.0
  // leaves the index.
  ASSERT_TRUE(F(u"uniqueDouble")->SetDouble(r, kNaN));
  EXPECT_TRUE(F(u"uniqueDouble")->GetNull(r));
  const double four = 4.0;
  EXPECT_TRUE(Probe::Search(F(u"uniqueDouble"), &four).IsNull());

  // The cells below are all null already. Each setter gets its type's own null form, a NaN part, a
  // page of -1 or the empty box, and reports success without adding an undo step.
  const int steps = UndoCount();
  EXPECT_TRUE(F(u"uniqueDouble")->SetDouble(r, kNaN)) << "NaN on a null cell";
  EXPECT_TRUE(F(u"vec2")->SetVector2d(r, {kNaN, 1}));
  EXPECT_TRUE(F(u"address")->SetFileAddress(r, FileAddress{-1, 7}));
  EXPECT_TRUE(F(u"box")->SetBox(r, CDBBoxField::EmptyBox()));
  EXPECT_EQ(UndoCount(), steps) << "null on a null cell changes nothing";

  ASSERT_TRUE(F(u"box")->SetBox(r, {{0, 0, 0}, {1, 1, 1}}));
  // The minimum x of 2 lies above the maximum x of 1. Since the cell holds a good box by now, the
  // null afterwards must come from this write.
  ASSERT_TRUE(F(u"box")->SetBox(r, {{2, 0, 0}, {1, 1, 1}}));
  EXPECT_TRUE(F(u"box")->GetNull(r)) << "a box that is not valid writes null";
}

TEST_F(SettersTest, SetNullClearsTheCellAndIsUndoable) {
  Schema().Table(u"T").Int(u"uniqueInt", Unique).Table(u"Main").Int(u"id", PrimaryKey).Build();
  CDBRecord* r = Added(u"T");
  ASSERT_TRUE(F(u"uniqueInt")->SetInteger(r, 11));
  // Clearing the cell also takes 11 out of the index, since a null has no entry there. The undo
  // below takes back this step only, so the cell holds 11 again.
  ASSERT_TRUE(F(u"uniqueInt")->SetNull(r));
  EXPECT_TRUE(F(u"uniqueInt")->GetNull(r));
  const int32_t eleven = 11;
  EXPECT_TRUE(Probe::Search(F(u"uniqueInt"), &eleven).IsNull());
  db_->Undo();
  EXPECT_FALSE(F(u"uniqueInt")->GetNull(r));
  EXPECT_EQ(F(u"uniqueInt")->GetInteger(r), 11);

  CDBRecord* main = Keyed(u"Main", 1);
  // A primary key must keep a value, so the call is refused with a log text and the key stays 1.
  EXPECT_FALSE(Field(u"Main", u"id")->SetNull(main));
  EXPECT_TRUE(log_.Has(u"该单元格为主键字段，不能设空！\n"));
  EXPECT_EQ(Field(u"Main", u"id")->GetInteger(main), 1);
  EXPECT_FALSE(InnerID()->SetNull(r)) << "the InnerID field is refused";
}

TEST_F(SettersTest, TheIntegerShortcutOpensNoEditForAnUnchangedValue) {
  Schema().Table(u"T").Int(u"plain").Int(u"scripted", ScriptField).Build();
  CDBRecord* r = Added(u"T");
  ASSERT_TRUE(F(u"plain")->SetInteger(r, 5));
  ASSERT_TRUE(F(u"scripted")->SetInteger(r, 5));
  std::vector<std::string> seen;
  Recorder observer(&seen, "db");
  db_->RegisterUpdateRecordObserver(&observer);
  const int steps = UndoCount();
  // The stored value is already 5, so the setter returns true before it opens an edit. SetInt64 on
  // an int field takes the same shortcut.
  EXPECT_TRUE(F(u"plain")->SetInteger(r, 5));
  EXPECT_TRUE(F(u"plain")->SetInt64(r, 5));
  EXPECT_TRUE(seen.empty()) << "no edit, no events";
  // An equal value does not settle the matter for a script field, because a public write also has
  // to remove the cell's script. There is none here, so in the end nothing changes either.
  EXPECT_TRUE(F(u"scripted")->SetInteger(r, 5));
  EXPECT_TRUE(seen.empty()) << "a script field passes the shortcut, but the inner road stops";
  EXPECT_EQ(UndoCount(), steps);
  // A different value shows that the observer was registered and working during the silent writes.
  EXPECT_TRUE(F(u"plain")->SetInteger(r, 6));
  EXPECT_EQ(seen, (std::vector<std::string>{"db:before", "db:after"}));
  db_->UnregisterUpdateRecordObserver(&observer);
}

TEST_F(SettersTest, UniquePreChecksRefuseAnotherRecordsValueButNotTheRecordsOwn) {
  Schema()
      .Table(u"T").Int(u"uniqueInt", Unique).Int64(u"uniqueInt64", Unique)
      .Derived(u"C", u"T")
      .Build();
  // All three records are added with null unique cells, which do not count as duplicates of each
  // other.
  CDBRecord* a = Added(u"T");
  CDBRecord* b = Added(u"T");
  CDBRecord* derived = Added(u"C");
  ASSERT_TRUE(F(u"uniqueInt")->SetInteger(a, 1));
  ASSERT_TRUE(F(u"uniqueInt64")->SetInt64(a, 100));
  ASSERT_TRUE(F(u"uniqueInt")->SetInteger(b, 2));
  const int steps = UndoCount();
  EXPECT_FALSE(F(u"uniqueInt")->SetInteger(b, 1));
  EXPECT_FALSE(F(u"uniqueInt")->SetInteger(derived, 1)) << "the index serves the whole family";
  EXPECT_FALSE(F(u"uniqueInt64")->SetInt64(b, 100));
  // The refused SetInt64 logs the same text as the two refused SetInteger calls, hence three.
  EXPECT_EQ(log_.CountOf(u"索引字段值重复，SetInteger失败\n"), 3);
  EXPECT_EQ(F(u"uniqueInt")->GetInteger(b), 2);
  EXPECT_EQ(UndoCount(), steps) << "refused before any edit";
  // The record's own value is no duplicate of itself.
  EXPECT_TRUE(F(u"uniqueInt")->CheckSetIntegerConstraints(a, 1));
  EXPECT_TRUE(F(u"uniqueInt64")->CheckSetInt64Constraints(a, 100));
  // An alone record passes whatever it holds.
  EXPECT_TRUE(F(u"uniqueInt")->CheckSetIntegerConstraints(Alone(u"T"), 1));
}

// One edit of many unique writes over a family's index of several leaves,
// some refused because another record holds the value: every refusal says
// so, and after the edit, its undo and its redo each value sits in its
// record and the index finds exactly the records that hold a value.
TEST_F(SettersTest, AnEditOfManyUniqueWritesWithRefusalsUndoesAndRedoes) {
  Schema().Table(u"T").Int(u"uniqueInt", Unique).Derived(u"C", u"T").Build();
  constexpr int kRecords = 1500;
  std::vector<CDBRecord*> records;
  std::vector<int32_t> before;
  std::mt19937 rng(11);
  // The even numbers 0 to 2998, each once. Adding 1 to any of them gives an odd number that no
  // other record holds or asks for.
  for (int i = 0; i < kRecords; ++i) before.push_back(2 * i);
  std::shuffle(before.begin(), before.end(), rng);
  db_->BeginEdit();
  for (int i = 0; i < kRecords; ++i) {
    // Every third record goes to the derived table, so both tables put entries into the one index
    // of the family.
    records.push_back(Added(i % 3 == 0 ? u"C" : u"T"));
    ASSERT_TRUE(F(u"uniqueInt")->SetInteger(records.back(), before[i]));
  }
  ASSERT_TRUE(db_->EndEdit(u"", u""));
  CDBField* f = F(u"uniqueInt");
  // Counts the deviations instead of testing each one, which keeps a broken index from flooding
  // the output. A record is wrong when its cell differs from the expected value or when the index
  // leads from that value to another record or to none.
  auto holds = [&](const std::vector<int32_t>& values) {
    int wrong = 0;
    for (int i = 0; i < kRecords; ++i) {
      if (f->GetInteger(records[i]) != values[i] || Probe::Search(f, &values[i]) != records[i]->Addr()) ++wrong;
    }
    // Odd values are held only by updated records.
    for (int32_t v = 1; v < 2 * kRecords + 2; v += 2) {
      const bool held = std::find(values.begin(), values.end(), v) != values.end();
      // Being null and being held exclude each other, so equal answers mean that the index and the
      // expected values disagree.
      if (Probe::Search(f, &v).IsNull() == held) ++wrong;
    }
    return wrong;
  };
  // The log collects over the whole test, so only the growth from here on is counted.
  const int refusedBefore = log_.CountOf(u"索引字段值重复，SetInteger失败\n");
  std::vector<int32_t> after = before;
  int refused = 0;
  db_->BeginEdit();
  for (int i = 0; i < kRecords; ++i) {
    // Every seventh write asks for the value of the next record.
    const bool taken = i % 7 == 0;
    // The next record still has its first value when it is asked for: record 0 wants what record 1
    // holds, and record 1 is changed only one round later. Indexes 0, 7 and so on up to 1498 are
    // refused, which makes 215, and the other 1285 writes go through.
    const int32_t wanted = taken ? after[(i + 1) % kRecords] : before[i] + 1;
    EXPECT_EQ(f->SetInteger(records[i], wanted), !taken) << i;
    if (taken) {
      ++refused;
    } else {
      // Only accepted writes change the expectation; a refused record keeps its even value.
      after[i] = wanted;
    }
  }
  // A refusal by the pre-check does not mark the outer edit as failed, so the other writes are
  // kept.
  ASSERT_TRUE(db_->EndEdit(u"", u""));
  EXPECT_EQ(log_.CountOf(u"索引字段值重复，SetInteger失败\n") - refusedBefore, refused);
  EXPECT_EQ(holds(after), 0);
  // One undo step covers all the writes of the edit, so a single call has to bring every cell and
  // index entry back.
  db_->Undo();
  EXPECT_EQ(holds(before), 0);
  db_->Redo();
  EXPECT_EQ(holds(after), 0);
}

TEST_F(SettersTest, ForeignKeyPreChecksFollowTheCheckLevel) {
  Schema()
      .Table(u"Main").Int(u"id", PrimaryKey)
      .Table(u"T").Int(u"mainRef", ForeignKeyTo(u"Main"))
      .Build();
  Keyed(u"Main", 10);
  CDBRecord* r = Added(u"T");
  CDBField* fk = F(u"mainRef");
  // The key 99 does not exist in Main and is still written. Only levels 1 and 2 look a key up
  // before the write.
  db_->SetCheckForeignKey(0);
  EXPECT_TRUE(fk->SetInteger(r, 99)) << "level 0 checks nothing";
  db_->SetCheckForeignKey(3);
  EXPECT_TRUE(fk->SetInteger(r, 98)) << "other levels refuse nothing";
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    db_->SetCheckForeignKey(level);
    // The first round finds 98 here and the second the -1 written at the end of the first, so the
    // expected value has to be read anew.
    const int32_t held = fk->GetInteger(r);
    EXPECT_FALSE(fk->SetInteger(r, 77));
    EXPECT_EQ(fk->GetInteger(r), held);
    EXPECT_TRUE(fk->SetInteger(r, 10)) << "a key that exists";
    EXPECT_TRUE(fk->SetInteger(r, -1)) << "-1 is never looked up";
  }
  // One refused write of 77 for each of the two levels.
  EXPECT_EQ(log_.CountOf(u"该单元格设置的外键不存在！\n"), 2);

  db_->SetCheckForeignKey(1);
  db_->BeginEdit();
  try {
    // The inner setter returns nothing, so with these arguments it reports a missing key by
    // throwing.
    fk->InnerSetInteger(r, 55, true);
    ADD_FAILURE() << "no throw";
  } catch (const char* text) {
    EXPECT_STREQ(text, "SetInteger failed");
  }
  try {
    // Cut to an int this is 11, which is no key of Main. With the full 64 bits it would be missing
    // too, so the accepted write below is the one that shows the cut.
    fk->InnerSetInt64(r, (int64_t{1} << 32) + 10 + 1, true);
    ADD_FAILURE() << "no throw";
  } catch (const char* text) {
    EXPECT_STREQ(text, "SetInt64 failed");
  }
  fk->InnerSetInt64(r, (int64_t{1} << 32) + 10, true);  // an int key keeps the low 32 bits
  EXPECT_EQ(fk->GetInteger(r), 10);
  fk->InnerSetInteger(r, -1, true);
  EXPECT_TRUE(log_.Has(u"外键不存在！\n"));
  // The refused writes left no trace, and -1 was accepted without a matching record.
  EXPECT_EQ(fk->GetInteger(r), -1) << "nothing was written by the refused ones";
  // The caught exceptions do not count as errors of the edit, so it still ends well.
  EXPECT_TRUE(db_->EndEdit(u"", u""));
}

TEST_F(SettersTest, ARefusedUniqueWriteChangesNothingWithTheLogOnOrOff) {
  Schema().Table(u"T").Double(u"uniqueDouble", Unique).Build();
  for (bool logOn : {true, false}) {
    SCOPED_TRACE(logOn);
    // With the log on a failed write could be rolled back from its command. With the log off there
    // is none, and the old value has to return in another way.
    db_->SetLogEnabled(logOn);
    CDBRecord* a = Added(u"T");
    CDBRecord* b = Added(u"T");
    // The second round uses 11, 12 and 13 because the records of the first still hold 1 and 3.
    const double one = 1.0 + (logOn ? 0 : 10);
    const double two = 2.0 + (logOn ? 0 : 10);
    ASSERT_TRUE(F(u"uniqueDouble")->SetDouble(a, one));
    ASSERT_TRUE(F(u"uniqueDouble")->SetDouble(b, two));
    // Doubles have no pre-check: the index itself refuses the value.
    EXPECT_FALSE(F(u"uniqueDouble")->SetDouble(b, one));
    EXPECT_TRUE(log_.Has(u"索引不能重复！\n"));
    EXPECT_TRUE(log_.Has(u"该单元格设置Double值后解算失败！\n"));
    EXPECT_EQ(F(u"uniqueDouble")->GetDouble(b), two) << "the old value is back";
    // The old entry leaves the index before the new one can be refused, so it has to be put back
    // along with the value.
    EXPECT_EQ(Probe::Search(F(u"uniqueDouble"), &two), b->Addr()) << "and so is its index entry";
    EXPECT_EQ(Probe::Search(F(u"uniqueDouble"), &one), a->Addr());
    // The setter has closed its own edit on the failing road too.
    EXPECT_EQ(db_->EditDepth(), 0);
    // The cell is still writable with a free value.
    const double three = 3.0 + (logOn ? 0 : 10);
    EXPECT_TRUE(F(u"uniqueDouble")->SetDouble(b, three));
    EXPECT_EQ(Probe::Search(F(u"uniqueDouble"), &three), b->Addr());
    EXPECT_TRUE(Probe::Search(F(u"uniqueDouble"), &two).IsNull());
  }
}

TEST_F(SettersTest, AnInnerWriteOfATakenValueIsPutBackInsideTheEdit) {
  Schema().Table(u"T").Int(u"uniqueInt", Unique).Build();
  CDBRecord* a = Added(u"T");
  CDBRecord* b = Added(u"T");
  ASSERT_TRUE(F(u"uniqueInt")->SetInteger(a, 1));
  ASSERT_TRUE(F(u"uniqueInt")->SetInteger(b, 2));
  // Without the log there is no command that could restore the cell, so the 2 found below was put
  // back by the inner write itself.
  db_->SetLogEnabled(false);
  db_->BeginEdit();
  // There is neither a return value nor an exception here. The failure shows only in the edit's
  // error list, which then makes EndEdit return false.
  F(u"uniqueInt")->InnerSetInteger(b, 1, false);
  EXPECT_EQ(F(u"uniqueInt")->GetInteger(b), 2);
  EXPECT_EQ(db_->EditErrorList().Count(), 1) << "the edit is marked failed";
  EXPECT_FALSE(db_->EndEdit(u"", u""));
  const int32_t two = 2;
  EXPECT_EQ(Probe::Search(F(u"uniqueInt"), &two), b->Addr());
}

// The record's own table decides where the events start, not the field used for the write. They go
// from C's field and C up to T's field and T, then to the database. The after events keep this
// order and are not reversed.
TEST_F(SettersTest, ObserversRunFieldThenTableUpTheFamilyThenDatabase) {
  Schema().Table(u"T").Int(u"uniqueInt", Unique).Derived(u"C", u"T").Build();
  std::vector<std::string> seen;
  Recorder cField(&seen, "C.i"), cTable(&seen, "C"), tField(&seen, "T.i"), tTable(&seen, "T"),
      db(&seen, "db");
  Field(u"C", u"uniqueInt")->RegisterUpdateRecordObserver(&cField);
  Table(u"C")->RegisterUpdateRecordObserver(&cTable);
  F(u"uniqueInt")->RegisterUpdateRecordObserver(&tField);
  Table(u"T")->RegisterUpdateRecordObserver(&tTable);
  db_->RegisterUpdateRecordObserver(&db);
  CDBRecord* r = Added(u"C");
  ASSERT_TRUE(F(u"uniqueInt")->SetInteger(r, 3)) << "written through the base table's field";
  EXPECT_EQ(seen, (std::vector<std::string>{"C.i:before", "C:before", "T.i:before", "T:before",
                                            "db:before", "C.i:after", "C:after", "T.i:after",
                                            "T:after", "db:after"}));
  seen.clear();
  // A pause silences the events but not the write.
  db_->BeginPauseObserver();
  ASSERT_TRUE(F(u"uniqueInt")->SetInteger(r, 4));
  db_->EndPauseObserver();
  EXPECT_TRUE(seen.empty()) << "paused";
  EXPECT_EQ(F(u"uniqueInt")->GetInteger(r), 4);
  // The recorders are locals of this test, so every one has to be taken out before the database
  // outlives them.
  Field(u"C", u"uniqueInt")->UnregisterUpdateRecordObserver(&cField);
  Table(u"C")->UnregisterUpdateRecordObserver(&cTable);
  F(u"uniqueInt")->UnregisterUpdateRecordObserver(&tField);
  Table(u"T")->UnregisterUpdateRecordObserver(&tTable);
  db_->UnregisterUpdateRecordObserver(&db);
}

TEST_F(SettersTest, ADerivedRecordsCommandNamesItsOwnTableAndReplays) {
  // The field is written through T while the record belongs to C. The command must name C, where
  // its record is found on undo and redo; the field index can be T's, since a derived table keeps
  // the base's indexes.
  Schema().Table(u"T").Int(u"plain").Derived(u"C", u"T").Build();
  CDBRecord* r = Added(u"C");
  ASSERT_TRUE(F(u"plain")->SetInteger(r, 1));
  db_->BeginEdit();
  ASSERT_TRUE(F(u"plain")->SetInteger(r, 2));
  auto* command = dynamic_cast<CUpdateRecordCommand*>(
      db_->CommandLog()->GetGroupCommand()->GetLastCommand());
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->GetCommandStruct().tableIndex, Table(u"C")->Index());
  EXPECT_EQ(command->GetCommandStruct().fieldIndex, F(u"plain")->Index());
  ASSERT_TRUE(db_->EndEdit(u"", u""));
  db_->Undo();
  EXPECT_EQ(Field(u"C", u"plain")->GetInteger(r), 1);
  db_->Redo();
  EXPECT_EQ(Field(u"C", u"plain")->GetInteger(r), 2);
}

TEST_F(SettersTest, AnEnclosingEditThatFailsTakesTheWriteBack) {
  Schema().Table(u"T").Int(u"plain").Build();
  CDBRecord* r = Added(u"T");
  ASSERT_TRUE(F(u"plain")->SetInteger(r, 1));
  db_->BeginEdit();
  ASSERT_TRUE(F(u"plain")->SetInteger(r, 2)) << "the nested edit itself succeeds";
  EXPECT_EQ(F(u"plain")->GetInteger(r), 2);
  // An error added after the write succeeded is enough to fail the outer edit, which then takes
  // back everything inside it.
  db_->EditErrorList().Add(DBEDITERROR_GENERAL, DuplicateWideString(u"later failure"));
  EXPECT_FALSE(db_->EndEdit(u"", u""));
  EXPECT_EQ(F(u"plain")->GetInteger(r), 1) << "rolled back through the update command";
}

TEST_F(SettersTest, ACallbackRefusingUpdatesKeepsThemOutOfTheLog) {
  Schema().Table(u"T").Int(u"plain").Build();
  CDBRecord* r = Added(u"T");
  ASSERT_TRUE(F(u"plain")->SetInteger(r, 1));
  RefuseUpdates callback;
  db_->RegisterCommandLogCallback(&callback);
  // Counted after the first write, whose step remains in the log and is the one undone at the end.
  const int steps = UndoCount();
  ASSERT_TRUE(F(u"plain")->SetInteger(r, 2));
  db_->UnregisterCommandLogCallback(&callback);
  // Asked exactly once, so the one write led to one question.
  ASSERT_EQ(callback.asked, std::vector<int>{kUpdateRecordCommandType});
  EXPECT_EQ(callback.lastField, F(u"plain"));
  EXPECT_EQ(F(u"plain")->GetInteger(r), 2);
  EXPECT_EQ(UndoCount(), steps) << "nothing to undo";
  // The cell went from null to 1 with a command and from 1 to 2 without one. Undoing the first
  // write restores the null from before it, so the cell skips the value 1.
  db_->Undo();
  EXPECT_TRUE(F(u"plain")->GetNull(r)) << "the newest undo step is the first write";
}

TEST_F(SettersTest, AnAloneRecordGetsTheRawWriteOnly) {
  Schema().Table(u"T").Int(u"uniqueInt", Unique).Double(u"uniqueDouble", Unique).Build();
  std::vector<std::string> seen;
  Recorder observer(&seen, "db");
  db_->RegisterUpdateRecordObserver(&observer);
  CDBRecord* r = Alone(u"T");
  const int steps = UndoCount();
  EXPECT_TRUE(F(u"uniqueInt")->SetInteger(r, 42));
  // The unique double takes the same short road, though it has no pre-check as the int has.
  EXPECT_TRUE(F(u"uniqueDouble")->SetDouble(r, 4.5));
  EXPECT_EQ(F(u"uniqueInt")->GetInteger(r), 42);
  EXPECT_EQ(F(u"uniqueDouble")->GetDouble(r), 4.5);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(UndoCount(), steps);
  const int32_t key = 42;
  // Without an entry, the unique value of an alone record is not yet visible to others.
  EXPECT_TRUE(Probe::Search(F(u"uniqueInt"), &key).IsNull()) << "no index entry before the add";
  db_->UnregisterUpdateRecordObserver(&observer);
  ASSERT_TRUE(Table(u"T")->AddRecord(r->Addr(), true));
  EXPECT_EQ(Probe::Search(F(u"uniqueInt"), &key), r->Addr()) << "the add brings it in";
}

TEST_F(SettersTest, AComputedWriteCleansTheScriptAndRaisesNoEvents) {
  Schema().Table(u"T").Int(u"scripted", ScriptField).Build();
  CDBRecord* r = Added(u"T");
  std::vector<std::string> seen;
  Recorder observer(&seen, "db");
  db_->RegisterUpdateRecordObserver(&observer);
  // A slot of -7 stands for script 5 in its second form, as -2 - 5. The computed write turns it
  // into 5, which keeps the script and marks it as clean.
  SetScriptSlot(r, -2 - 5);
  db_->BeginEdit();
  // The inner setter is used without a setter around it, so the test opens the edit itself. Such a
  // write stores a result of the script and must not remove it.
  F(u"scripted")->InnerSetInteger(r, 8, false);
  ASSERT_TRUE(db_->EndEdit(u"", u""));
  EXPECT_EQ(ScriptSlot(r), 5) << "the script is clean";
  EXPECT_EQ(F(u"scripted")->GetInteger(r), 8);
  EXPECT_TRUE(seen.empty());
  // A public write removes the cell's script so that the value stays.
  ASSERT_TRUE(F(u"scripted")->SetInteger(r, 9));
  // The two roads differ in what they keep: the computed write left script 5 in place, the public
  // one clears the slot and raises events.
  EXPECT_EQ(ScriptSlot(r), -1);
  EXPECT_EQ(seen, (std::vector<std::string>{"db:before", "db:after"}));
  db_->UnregisterUpdateRecordObserver(&observer);
}

TEST_F(SettersTest, ACoordinateValueWithANaNIsRefusedBeforeAnythingChanges) {
  Schema().Table(u"T").Coord3d(u"coord").Int(u"scripted", ScriptField).Build();
  CDBRecord* r = Added(u"T");
  SetScriptSlot(r, 3);
  CCoord3<double> bad;
  // One NaN in one part of an axis is enough; the other parts keep their defaults.
  bad.yAxis.z = kNaN;
  const int steps = UndoCount();
  // The NaN check comes before the check of the type. That is why an int field answers with false
  // here, while a good coordinate value on a field of the wrong type throws in the next test.
  EXPECT_FALSE(F(u"scripted")->SetCoord3(r, bad));
  EXPECT_TRUE(log_.Has(u"该单元格设置Coord3值失败！\n"));
  EXPECT_EQ(ScriptSlot(r), 3) << "the cell keeps its script";
  EXPECT_EQ(UndoCount(), steps);
  // The inner form ignores such a value.
  db_->BeginEdit();
  // No exception and no edit error: EndEdit still succeeds.
  F(u"coord")->InnerSetCoord3(r, bad);
  EXPECT_TRUE(db_->EndEdit(u"", u""));
}

TEST_F(SettersTest, AWriteOfAnotherTypeThrowsAndLeavesNoEditOpen) {
  Schema().Table(u"T").Int(u"uniqueInt", Unique).Vector2d(u"vector").Build();
  CDBRecord* r = Added(u"T");
  ASSERT_TRUE(F(u"uniqueInt")->SetInteger(r, 12));
  EXPECT_THROW(F(u"uniqueInt")->SetVector3d(r, {1, 2, 3}), const char*);
  EXPECT_THROW(F(u"vector")->SetCoord3(r, CCoord3<double>{}), const char*);
  // The exceptions passed through the setters' edits, and these were closed on the way. An edit
  // left open would swallow the later writes of the database.
  EXPECT_EQ(db_->EditDepth(), 0);
  // The int cell was not written: its index entry stayed where it was.
  EXPECT_THROW(F(u"uniqueInt")->SetFileAddress(r, FileAddress{1, 2}), const char*);
  const int32_t twelve = 12;
  // The old entry must not be removed before the type is known to fit, or the int cell would keep
  // 12 while the index no longer found it.
  EXPECT_EQ(Probe::Search(F(u"uniqueInt"), &twelve), r->Addr());
  EXPECT_EQ(F(u"uniqueInt")->GetInteger(r), 12);
}

TEST_F(SettersTest, ARecordWhoseTableLacksTheFieldIsRefused) {
  Schema().Table(u"T").Int(u"plain").Derived(u"C", u"T").Int(u"own").Build();
  // T has the inner ID at index 0 and plain at 1. The field own sits at 2 in C, so a record of T
  // has no cell for it. The record is refused with false and a log text, before any edit.
  CDBRecord* r = Added(u"T");
  const int steps = UndoCount();
  EXPECT_FALSE(Field(u"C", u"own")->SetInteger(r, 1)) << "T has no field at C's own index";
  EXPECT_FALSE(Field(u"C", u"own")->SetNull(r));
  EXPECT_TRUE(log_.Has(u"该字段索引不合法，获取失败！\n"));
  EXPECT_EQ(UndoCount(), steps);
  EXPECT_EQ(db_->EditDepth(), 0);
}

TEST_F(SettersTest, InnerCanSetFollowsTheReadMode) {
  Schema().Table(u"T").Int(u"uniqueInt", Unique).Build();
  EXPECT_TRUE(F(u"uniqueInt")->InnerCanSet());
  // The argument decides about writing: the mode entered with true still allows it, the one
  // entered with false does not. Each mode is left before the next is entered.
  ASSERT_TRUE(db_->EnterMultiThreadReadMode(true));
  EXPECT_TRUE(F(u"uniqueInt")->InnerCanSet());
  db_->ExitMultiThreadReadMode();
  ASSERT_TRUE(db_->EnterMultiThreadReadMode(false));
  EXPECT_FALSE(F(u"uniqueInt")->InnerCanSet());
  db_->ExitMultiThreadReadMode();
}

TEST_F(SettersTest, SelfReferencesAndLoopsOfAForeignKeyIntoItsOwnTable) {
  Schema()
      .Table(u"Tree").Int(u"id", PrimaryKey).Int(u"parent", ForeignKeyTo(u"Tree"))
      .Table(u"Main").Int(u"id", PrimaryKey)
      .Table(u"T").Int(u"mainRef", ForeignKeyTo(u"Main"))
      .Build();
  CDBField* up = Field(u"Tree", u"parent");
  CDBRecord* a = Keyed(u"Tree", 1);
  CDBRecord* b = Keyed(u"Tree", 2);
  CDBRecord* c = Keyed(u"Tree", 3);
  ASSERT_TRUE(up->SetInteger(b, 1));  // B -> A
  // The arguments are the record, the wanted parent key and the record's own key. Equal keys are
  // refused without following any parent.
  EXPECT_FALSE(up->MainTableSameWithSelfTable(a, 1, 1));
  EXPECT_TRUE(log_.Has(u"父键字段值不能为当前记录的主键值！\n"));
  // The walk goes from key 2 to B, whose parent is 1. That is the starting key, so the loop would
  // close.
  EXPECT_FALSE(up->MainTableSameWithSelfTable(a, 2, 1)) << "A -> B -> A";
  EXPECT_TRUE(log_.Has(u"外键值与主键值形成了环！\n"));
  // From 2 the walk reaches A, which has no parent, without meeting key 3.
  EXPECT_TRUE(up->MainTableSameWithSelfTable(c, 2, 3)) << "C -> B -> A ends";
  EXPECT_TRUE(up->MainTableSameWithSelfTable(c, 9, 3)) << "no such record";
  // A loop that does not pass the starting record ends too.
  ASSERT_TRUE(up->SetInteger(a, 2));  // A -> B -> A
  // The walk starts at 2 and goes round between A and B without ever meeting 3. It has to notice
  // this by itself, or it would not end.
  EXPECT_TRUE(up->MainTableSameWithSelfTable(c, 2, 3));
  // The two numbers are equal but belong to different tables, so they say nothing about a loop.
  EXPECT_TRUE(F(u"mainRef")->MainTableSameWithSelfTable(Added(u"T"), 5, 5)) << "a key into another table";
}

TEST_F(SettersTest, CanSetDuplicateGivesItsReasons) {
  Schema()
      .Table(u"T").Bool(u"flag").Int(u"plain").Int(u"uniqueInt", Unique)
      .Table(u"Main").Int(u"id", PrimaryKey)
      .Build();
  WString message;
  // The type is judged first: a bool field has no index either, yet the reason given is its type.
  // Each refusal replaces the message of the one before.
  EXPECT_FALSE(F(u"flag")->CanSetDuplicate(true, message));
  EXPECT_EQ(message, u"该字段类型不支持设置重复！");
  EXPECT_FALSE(F(u"plain")->CanSetDuplicate(true, message));
  EXPECT_EQ(message, u"非索引字段不支持设置重复！");
  EXPECT_FALSE(Field(u"Main", u"id")->CanSetDuplicate(true, message));
  EXPECT_EQ(message, u"主键字段不支持设置重复！");
  EXPECT_TRUE(F(u"uniqueInt")->CanSetDuplicate(true, message));
  EXPECT_TRUE(F(u"uniqueInt")->CanSetDuplicate(false, message));
}

std::vector<CDBTrigger*>& RanTriggers() {
  // The hook is a plain function pointer, so its lambda cannot capture a local list and needs one
  // it can reach by name. The list outlives a test and has to be cleared before use.
  static std::vector<CDBTrigger*> ran;
  return ran;
}

std::vector<CDBTrigger*> Chain(CDBTrigger* first) {
  std::vector<CDBTrigger*> out;
  // Follows the links from the first trigger on; a null start gives an empty list.
  for (CDBTrigger* t = first; t != nullptr; t = t->Next()) out.push_back(t);
  return out;
}

TEST_F(SettersTest, UpdateTriggersAreStoredInOrderAndRunAroundTheWrite) {
  Schema().Table(u"T").Int(u"plain").Build();
  CDBField* f = F(u"plain");
  CDBTrigger* before = f->AddBeforeUpdateRecordTrigger();
  // Three triggers are the least with a middle one, whose deletion has to join its two neighbours.
  CDBTrigger* a1 = f->AddAfterUpdateRecordTrigger();
  CDBTrigger* a2 = f->AddAfterUpdateRecordTrigger();
  CDBTrigger* a3 = f->AddAfterUpdateRecordTrigger();
  ASSERT_NE(before, nullptr);
  ASSERT_NE(a3, nullptr);
  EXPECT_EQ(Chain(f->FirstAfterUpdateRecordTrigger()), (std::vector<CDBTrigger*>{a1, a2, a3}));
  EXPECT_EQ(before->Field(), f);

  CDBRecord* r = Added(u"T");
  RanTriggers().clear();
  // Set only after the record was added, so the list holds nothing but the triggers of the write.
  // The hook is global and is taken away right after it.
  SetTriggerRunHookForTest([](CDBTrigger* t, CDBRecord*) { RanTriggers().push_back(t); });
  ASSERT_TRUE(f->SetInteger(r, 1));
  SetTriggerRunHookForTest(nullptr);
  EXPECT_EQ(RanTriggers(), (std::vector<CDBTrigger*>{before, a1, a2, a3}));

  // A trigger is looked for only in the chain that the call names, so this leaves both chains as
  // they are.
  f->DeleteAfterUpdateRecordTrigger(before);  // of the other chain: ignored
  EXPECT_EQ(f->FirstBeforeUpdateRecordTrigger(), before);
  // The address is kept because the trigger object does not survive the reopening below, while its
  // place in the file does.
  const FileAddress third = a3->Addr();
  f->DeleteAfterUpdateRecordTrigger(a2);
  EXPECT_EQ(Chain(f->FirstAfterUpdateRecordTrigger()), (std::vector<CDBTrigger*>{a1, a3}));
  // The links exist twice, as pointers between the objects and as addresses in the file. Deleting
  // the middle one has to mend both, or the chain would be broken after the next load.
  EXPECT_EQ(a1->Stru()->next, third) << "linked in the file too";
  f->DeleteBeforeUpdateRecordTrigger(before);
  EXPECT_EQ(f->FirstBeforeUpdateRecordTrigger(), nullptr);
  EXPECT_TRUE(f->GetFieldStru()->firstBeforeUpdateTrigger.IsNull());

  // Handles and field pointers belong to the open database, so the handles go first and the field
  // is fetched again afterwards.
  handles_.clear();
  db_.Reopen();
  f = F(u"plain");
  const std::vector<CDBTrigger*> loaded = Chain(f->FirstAfterUpdateRecordTrigger());
  // Asserted, because the next line reads the second element.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1]->Addr(), third);
  EXPECT_EQ(f->FirstBeforeUpdateRecordTrigger(), nullptr);
}

TEST_F(SettersTest, CombinedIndexMembershipIsNewestFirst) {
  Schema().Table(u"T").Int(u"uniqueInt", Unique).Build();
  CDBField* f = F(u"uniqueInt");
  // Made-up pointers. The list only stores and compares them, so they must never be dereferenced.
  auto* a = reinterpret_cast<CDBCombIndex*>(0x10);
  auto* b = reinterpret_cast<CDBCombIndex*>(0x20);
  struct Access : CDBField {
    static void Add(CDBField* f, CDBCombIndex* x) { (f->*&Access::AddToCombIndexList)(x); }
    static void Remove(CDBField* f, CDBCombIndex* x) { (f->*&Access::RemoveOneFromList)(x); }
  };
  // New entries go to the front and the same index may be in the list twice: a, then b a, then a b
  // a. Removing takes out one entry, the newest a, and leaves b a.
  Access::Add(f, a);
  Access::Add(f, b);
  Access::Add(f, a);
  Access::Remove(f, a);
  Access::Remove(f, reinterpret_cast<CDBCombIndex*>(0x30));  // absent: nothing
  ASSERT_EQ(f->GetCombIndexListCount(), 2);
  ASSERT_NE(f->GetCombIndexList(), nullptr);
  EXPECT_EQ(f->GetCombIndexList()->index, b);
  EXPECT_EQ(f->GetCombIndexList()->next->index, a);
  EXPECT_EQ(f->GetCombIndexList()->next->next, nullptr);
}

// ---- variable-length cells -------------------------------------------------------

TEST_F(SettersTest, VarLenItemsAreAllocatedKeptReallocatedAndFreed) {
  Schema().Table(u"T").Stream(u"stream").Build();
  CDBRecord* r = Added(u"T");
  CDBField* f = F(u"stream");
  // The item writers are called without a setter around them, so the test has to open the atom
  // that the changes to the cell and its block need.
  db_->BeginAtom();
  // No bytes mean null, and the cell is null already, so no item is made.
  VarLenProbe::Set(f, r, "", 0, false);
  EXPECT_TRUE(f->DirectGetNull(r)) << "nothing on a null cell";
  const char first[] = "0123456789";
  VarLenProbe::Set(f, r, first, 10, false);
  const FileAddress cell = Cell(f, r);
  ASSERT_FALSE(cell.IsNull());
  EXPECT_GT(cell.offset, 0);
  CBlock* block = r->Block();
  // GetData gives access to the item's bytes and has to be matched by ReleaseData before the item
  // is written again.
  ASSERT_EQ(std::memcmp(block->GetData(cell), first, 10), 0);
  block->ReleaseData(cell, false);
  VarLenProbe::Set(f, r, "abcdefghij", 10, false);
  EXPECT_EQ(Cell(f, r), cell) << "the same size stays in place";
  // Far larger than the 10 bytes of the present item, so it has to be allocated anew.
  std::string big(3000, 'x');
  VarLenProbe::Set(f, r, big.data(), 3000, false);
  const FileAddress moved = Cell(f, r);
  // A block rounds the size of its items, so the expected size is the rounded one and not 3000.
  EXPECT_EQ(block->Size(moved), CBlock::NormalSize(3000));
  ASSERT_EQ(std::memcmp(block->GetData(moved), big.data(), 3000), 0);
  block->ReleaseData(moved, false);
  VarLenProbe::Set(f, r, nullptr, 0, false);
  EXPECT_TRUE(f->DirectGetNull(r));
  db_->EndAtom();
}

TEST_F(SettersTest, VarLenItemsMoveBetweenTheTemporaryAndTheTableBlock) {
  Schema().Table(u"T").Stream(u"stream").Build();
  CDBRecord* r = Added(u"T");
  CDBField* f = F(u"stream");
  // If both blocks were the same, the test would say nothing about moving between them.
  ASSERT_NE(r->TempBlock(), r->Block()) << "the fixture has a temporary file";
  db_->BeginAtom();
  VarLenProbe::Set(f, r, "temp", 4, true);
  const FileAddress temp = Cell(f, r);
  EXPECT_LT(temp.offset, 0);
  // The item changes its block although its length stays 4, so an equal size alone does not keep
  // it in place.
  VarLenProbe::Set(f, r, "main", 4, false);
  const FileAddress main = Cell(f, r);
  EXPECT_GT(main.offset, 0);
  CStream stream("streamed", 8);
  VarLenProbe::SetObject(f, r, &stream, true);
  const FileAddress object = Cell(f, r);
  EXPECT_LT(object.offset, 0);
  // The minus sign only marks the block in the cell. It has to be removed before the block itself
  // is asked about the item.
  const FileAddress item{object.page, -object.offset};
  // The item holds the saved form of the object, so its size comes from StreamSize and not from
  // the 8 bytes of content.
  EXPECT_EQ(r->TempBlock()->Size(item), CBlock::NormalSize(stream.StreamSize(0)));
  VarLenProbe::SetObject(f, r, nullptr, true);
  EXPECT_TRUE(f->DirectGetNull(r));
  db_->EndAtom();
}

TEST_F(SettersTest, AVarLenCellWithAnInvalidAddressIsTreatedAsNull) {
  Schema().Table(u"T").Stream(u"stream").Build();
  CDBRecord* r = Added(u"T");
  CDBRecord* other = Added(u"T");
  CDBField* f = F(u"stream");
  db_->BeginAtom();
  VarLenProbe::Set(f, other, "keep", 4, false);
  const FileAddress kept = Cell(f, other);
  // A damaged cell: a page outside the file, then another record's item
  // offset moved off its slot.
  for (const FileAddress bad : {FileAddress{1 << 20, 28}, FileAddress{kept.page, kept.offset + 1}}) {
    SCOPED_TRACE(bad.page);
    utilon::Store(f->GetCellPtr(r), bad);
    // The writer must not free or reuse what the bad address leads to, but has to allocate a new
    // item as for a null cell.
    VarLenProbe::Set(f, r, "fresh", 5, false);
    const FileAddress now = Cell(f, r);
    ASSERT_FALSE(now.IsNull());
    EXPECT_NE(now, bad);
    EXPECT_NE(now, kept);
    char* bytes = r->Block()->GetData(now);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::memcmp(bytes, "fresh", 5), 0);
    r->Block()->ReleaseData(now, false);
    // Frees the good item of this round, since the next one overwrites the cell with a bad address
    // and would lose it.
    VarLenProbe::Set(f, r, nullptr, 0, false);
  }
  // One text for each of the two addresses. The writes of a good cell add none.
  EXPECT_EQ(log_.CountOf(u"该单元格存储的数据地址也不合法！"), 2);
  // The same damage once more, now for the two roads that only free: they have to leave the bad
  // address alone, and the null write still clears the cell.
  utilon::Store(f->GetCellPtr(r), FileAddress{1 << 20, 28});
  f->FreeData(r);  // nothing to free
  VarLenProbe::Set(f, r, nullptr, 0, false);
  EXPECT_TRUE(f->DirectGetNull(r)) << "a damaged cell becomes null";
  char* bytes = other->Block()->GetData(kept);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::memcmp(bytes, "keep", 4), 0) << "the other record's item is untouched";
  other->Block()->ReleaseData(kept, false);
  db_->EndAtom();
}

}  // namespace
