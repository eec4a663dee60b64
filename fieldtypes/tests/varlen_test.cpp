/*
 * Exercises fields whose cell holds only the address of an item in a block, with the value itself
 * stored in that item. The tests write through a field and then compare three views of the result:
 * the raw address in the cell, the log form and the object mapped from the cell. Mapped objects
 * are reference counted and may outlive their field, and an edit of a mapped text goes back to the
 * record as one update. Record maps stay open in a list of the fixture and are given back before
 * the database is closed or reopened. The last tests cover an unbound value object and a helper
 * that reads bytes from a file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "field/fieldobj.h"
#include "fieldtypes/combfield.h"
#include "fieldtypes/varlenfields.h"
#include "platform/os/file.h"
#include "platform/pagestor/block.h"
#include "platform/undora/filecommandlog.h"
#include "platform/utilon/bytes.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vornobserver.h"

namespace {

using namespace qor;
using vorntest::DbFixture;
using vorntest::SchemaBuilder;

// Reads the address straight from the cell, so a test can tell whether a write moved the value to
// another item.
FileAddress Cell(CDBField* f, CDBRecord* r) { return utilon::Load<FileAddress>(f->GetCellPtr(r)); }

// The size is asked first and the save must then report the same number of bytes. The form is an
// int32 size followed by that many bytes of the item.
std::vector<signed char> LogForm(CDBField* f, CDBRecord* r) {
  std::vector<signed char> form(static_cast<size_t>(f->InnerGetLogSize(r)));
  EXPECT_EQ(f->InnerSaveDataToLog(r, form.data()), static_cast<int>(form.size()));
  return form;
}

// Uses up the caller's reference, so the stream must not be touched afterwards unless the caller
// holds another one. The bytes are copied out before the release.
std::string Bytes(CStream* s) {
  if (s == nullptr) return "<null>";
  std::string b(reinterpret_cast<const char*>(s->GetBytes()), static_cast<size_t>(s->GetLength()));
  s->Unref();
  return b;
}

// Works like Bytes for texts: it copies, then gives up the reference passed in.
std::u16string Text(CString* s) {
  if (s == nullptr) return u"<null>";
  std::u16string t(s->GetText());
  s->Unref();
  return t;
}

// Notes the order in which update notices arrive. Tests keep it as a local variable, so they
// unregister it before they return.
class Recorder : public CUpdateRecordObserver {
 public:
  void BeforeUpdateRecord(CDBTable*, CDBField*, CDBRecord*) override { events.push_back("before"); }
  void AfterUpdateRecord(CDBTable*, CDBField*, CDBRecord*) override { events.push_back("after"); }
  std::vector<std::string> events;
};

// T has one stream field "s"; records are added unless a test says not.
class VarLenTest : public ::testing::Test {
 public:
  void SetUp() override { SchemaBuilder(db_).Table(u"T").Stream(u"s").Build(); }
  void TearDown() override { handles_.clear(); }

  CDBTable* T() { return vorntest::Table(db_, u"T"); }
  CDBField* S() { return vorntest::Field(db_, u"T", u"s"); }
  // The guard keeps the record mapped until handles_ is cleared, and after that the returned
  // pointer is no longer valid. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value.
  CDBRecord* Map(const FileAddress& at) {
    CDBRecord* r = T()->CreateRecordMap(at);
    EXPECT_NE(r, nullptr);
    handles_.push_back(std::make_unique<RecordFreeGuard>(r));
    return r;
  }
  CDBRecord* Added() {
    const FileAddress at = T()->NewRecord();
    EXPECT_TRUE(T()->AddRecord(at, true));
    return Map(at);
  }
  // Creates a record without adding it to the table. Edits of a mapped text in such a record make
  // no undo step.
  CDBRecord* Alone() { return Map(T()->NewRecord()); }
  int UndoCount() { return db_->CommandLog()->GetUndoCount(); }

  DbFixture db_;
  // Declared after db_, so the guards are destroyed before the database even without TearDown.
  std::vector<std::unique_ptr<RecordFreeGuard>> handles_;
};

TEST_F(VarLenTest, StreamLogFormsAreTheItemsBytes) {
  const std::string twenty = "0123456789abcdefghij";
  struct Case {
    const char* name;
    std::string bytes;  // empty: a null cell
  } cases[] = {{"null", ""}, {"twenty bytes", twenty}, {"one byte", "x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDBRecord* r = Added();
    // The null case passes a length of 0, which stores no item.
    ASSERT_TRUE(S()->SetStream(r, c.bytes.data(), static_cast<int>(c.bytes.size())));
    const std::vector<signed char> form = LogForm(S(), r);
    ASSERT_GE(form.size(), 4u);
    const int32_t size = utilon::Load<int32_t>(form.data());
    if (c.bytes.empty()) {
      // A null value is logged as the size 0 alone, with nothing after it.
      EXPECT_EQ(form, std::vector<signed char>(4, 0));
    } else {
      const FileAddress cell = Cell(S(), r);
      EXPECT_EQ(size, r->Block()->Size(cell));
      // The item holds a 12-byte header and the payload, and the block may give out a larger slot.
      // Twenty bytes therefore need at least 32.
      EXPECT_GE(size, static_cast<int>(c.bytes.size()) + 12);
      // Behind the size word the item starts with its tag at offset 4, has the payload length at 8
      // and the payload from 16.
      EXPECT_EQ(std::memcmp(form.data() + 4, "VSTM", 4), 0);
      EXPECT_EQ(utilon::Load<uint32_t>(form.data() + 8), c.bytes.size());
      EXPECT_EQ(std::memcmp(form.data() + 16, c.bytes.data(), c.bytes.size()), 0);
    }
    // Reloading into another record gives the same value (null included).
    CDBRecord* other = Added();
    // The target holds a value beforehand, so the null case has to clear it and not merely leave
    // it empty.
    ASSERT_TRUE(S()->SetStream(other, "old", 3));
    // The load returns the bytes it used, the size word included, which must match the whole form.
    EXPECT_EQ(S()->InnerLoadDataFromLog(other, form.data()), static_cast<int>(form.size()));
    EXPECT_EQ(Bytes(S()->CreateStreamMap(other)), c.bytes.empty() ? "<null>" : c.bytes);
  }
  EXPECT_EQ(twenty.size(), 20u);
}

TEST_F(VarLenTest, ALoggedItemIsReadNoFurtherThanItsLoggedSize) {
  CDBRecord* r = Added();
  ASSERT_TRUE(S()->SetStream(r, "0123456789abcdefghij", 20));
  std::vector<signed char> form = LogForm(S(), r);
  // The block claims 20 bytes but the form carries 8 of them: no read past
  // the form, and the cell becomes null instead of holding a damaged block.
  utilon::Store<int32_t>(form.data(), 20);
  // These 24 bytes are the size word, the 12-byte header and 8 bytes of payload.
  std::vector<signed char> cut(form.begin(), form.begin() + 24);
  // The damaged item is refused, yet the result is still 4 + 20, so a caller can step over it to
  // whatever follows in the log.
  EXPECT_EQ(S()->InnerLoadDataFromLog(r, cut.data()), 24);
  EXPECT_TRUE(S()->DirectGetNull(r));
  // A negative size is no item.
  const signed char negative[4] = {-1, -1, -1, -1};
  // Filled again so that the null seen below comes from the second load.
  ASSERT_TRUE(S()->SetStream(r, "x", 1));
  // A size of -1 carries no payload, so only the size word counts as read.
  EXPECT_EQ(S()->InnerLoadDataFromLog(r, negative), 4);
  EXPECT_TRUE(S()->DirectGetNull(r));
}

// A freed slot is the first one its block hands out again.
bool WasFreed(CBlock* block, const FileAddress& item) {
  // Asks for a slot of the same size and gives it straight back, so the trial leaves nothing
  // allocated. The tests call this inside an open atom because it changes the block.
  const FileAddress again = block->Alloc(block->Size(item));
  block->Free(again);
  return again == item;
}

TEST_F(VarLenTest, ANegativeOffsetNamesAnItemOfTheTemporaryBlock) {
  CDBRecord* r = Added();
  CBlock* temp = r->TempBlock();
  ASSERT_NE(temp, r->Block());
  const std::string bytes = "temporary value";
  // The item takes the 12-byte stream header and 15 bytes of text, 27 in all.
  const int size = static_cast<int>(bytes.size()) + 12;
  db_->BeginAtom();
  const FileAddress item = temp->Alloc(size);
  ASSERT_FALSE(item.IsNull());
  // The cell named an item of the table's block before.
  ASSERT_TRUE(S()->SetStream(r, "table block", 11));
  const FileAddress mine = Cell(S(), r);
  // Builds the stored form, header included, in memory of its own. It is copied into the item and
  // then freed separately.
  void* block = CStreamDM::NewData(bytes.data(), static_cast<int32_t>(bytes.size()));
  std::memcpy(temp->GetData(item), block, static_cast<size_t>(size));
  temp->ReleaseData(item, true);
  CStreamDM::FreeData(block);
  // The cell is about to be overwritten by hand, so its old item is freed here. Otherwise nothing
  // would refer to it any more.
  r->Block()->Free(mine);
  // The minus sign on the offset is what marks the temporary block. The item itself is still
  // reached with the positive offset.
  utilon::Store(S()->GetCellPtr(r), FileAddress{item.page, -item.offset});
  // The cell was written directly, past the field's setters, so the record has to be told about
  // the change.
  r->SetDataChanged();
  db_->EndAtom();

  EXPECT_EQ(Bytes(S()->CreateStreamMap(r)), bytes);
  const std::vector<signed char> form = LogForm(S(), r);
  // The size has to come from the temporary block, where the item really lies.
  EXPECT_EQ(utilon::Load<int32_t>(form.data()), temp->Size(item));
  EXPECT_EQ(std::memcmp(form.data() + 16, bytes.data(), bytes.size()), 0);
  // Deleting the record frees the item where the cell names it.
  const FileAddress at = r->Addr();
  handles_.clear();
  ASSERT_TRUE(T()->DeleteRecord(at));
  db_->BeginAtom();
  EXPECT_TRUE(WasFreed(temp, item));
  db_->EndAtom();
}

TEST_F(VarLenTest, AStreamMapIsADetachedCopyThatIsRecycled) {
  CDBRecord* r = Added();
  ASSERT_TRUE(S()->SetStream(r, "original", 8));
  CStream* map = S()->CreateStreamMap(r);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->RefCount(), 1);
  // Changes only the detached bytes. The next map of the same cell still reads "original".
  map->SetData("changed!", 8);
  const int live = CDBStream::LiveCount();
  map->Unref();
  // Giving up the last reference does not destroy the object, so the count of live objects stays
  // the same.
  EXPECT_EQ(CDBStream::LiveCount(), live) << "kept on the field's free list";
  CStream* again = S()->CreateStreamMap(r);
  EXPECT_EQ(again, map) << "the released object comes back";
  // The recycled object still held "changed!" when it was released, so it must be filled from the
  // cell again.
  EXPECT_EQ(Bytes(again), "original");
  CDBRecord* empty = Added();
  // A null cell gives no object at all, not an empty stream.
  EXPECT_EQ(S()->CreateStreamMap(empty), nullptr);
}

TEST_F(VarLenTest, AStreamMapOutlivesItsField) {
  CDBRecord* r = Added();
  ASSERT_TRUE(S()->SetStream(r, "kept", 4));
  CStream* map = S()->CreateStreamMap(r);
  CStream* spare = S()->CreateStreamMap(r);
  spare->Unref();  // waits on the free list
  // The record maps belong to the database that is about to close, so they go first.
  handles_.clear();
  db_.Reopen();  // every field object is gone
  // The map has its own bytes and can be read without its field. Its last release also comes when
  // there is no free list left to return to.
  EXPECT_EQ(Bytes(map), "kept");
}

TEST_F(VarLenTest, ThreadsReadingStreamsShareTheFreeList) {
  std::vector<CDBRecord*> records;
  for (int i = 0; i < 4; ++i) {
    // All records are written before the first thread starts, so the threads only read.
    records.push_back(Added());
    const std::string bytes = "stream " + std::to_string(i);
    ASSERT_TRUE(S()->SetStream(records.back(), bytes.data(), static_cast<int>(bytes.size())));
  }
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Each thread starts at another record and goes round all four. With t = 3 the order is 3,
        // 0, 1, 2, so objects released by one thread can be refilled with another record's bytes.
        const int k = (t + i) % 4;
        if (Bytes(S()->CreateStreamMap(records[static_cast<size_t>(k)])) != "stream " + std::to_string(k)) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(VarLenTest, StreamWritesAreUndoableAndLengthZeroFreesTheItem) {
  CDBRecord* r = Added();
  const int steps = UndoCount();
  ASSERT_TRUE(S()->SetStream(r, "first", 5));
  const FileAddress first = Cell(S(), r);
  ASSERT_TRUE(S()->SetStream(r, "second value", 12));
  // Each write is a step of its own, so one undo goes back to "first" and not to null.
  EXPECT_EQ(UndoCount(), steps + 2);
  db_->Undo();
  EXPECT_EQ(Bytes(S()->CreateStreamMap(r)), "first");
  db_->Redo();
  EXPECT_EQ(Bytes(S()->CreateStreamMap(r)), "second value");

  // The address is kept from before the write, since the cell no longer names the item afterwards.
  const FileAddress held = Cell(S(), r);
  db_->BeginAtom();
  // A length of 0 means null whatever bytes are passed. The raw setter is called inside an atom
  // opened by the test.
  S()->DirectSetStream(r, "ignored", 0, false);
  EXPECT_TRUE(S()->DirectGetNull(r));
  EXPECT_TRUE(WasFreed(r->Block(), held));
  db_->EndAtom();
  EXPECT_NE(first.page, -1);

  // A stream object goes in through its stored form; null writes null.
  CStream object("object", 6);
  ASSERT_TRUE(S()->SetStream(r, &object));
  EXPECT_EQ(Bytes(S()->CreateStreamMap(r)), "object");
  // The cast selects the overload that takes a stream object.
  ASSERT_TRUE(S()->SetStream(r, static_cast<CStream*>(nullptr)));
  EXPECT_TRUE(S()->DirectGetNull(r));
}

TEST_F(VarLenTest, CopyingAStreamGivesTheTargetItsOwnItem) {
  CDBRecord* from = Added();
  ASSERT_TRUE(S()->SetStream(from, "0123456789abcdefghij", 20));
  CDBRecord* to = Added();
  ASSERT_TRUE(S()->DirectCopyData(to, from));
  // With a shared item, freeing the value of one record would take it from the other as well.
  EXPECT_NE(Cell(S(), to), Cell(S(), from));
  EXPECT_EQ(Bytes(S()->CreateStreamMap(to)), "0123456789abcdefghij");
}

// ---- the memo field and the in-place edit of a value object ------------------

// A memo field over T's stream cells (no field type builds one).
class MemoTest : public VarLenTest {
 public:
  void SetUp() override {
    VarLenTest::SetUp();
    CDBField* s = S();
    CBlock* main = T()->DatabaseBlock();
    // The memo field is built on the descriptor of "s" and given the same index, so both fields
    // work on the same cells.
    auto* stru = reinterpret_cast<FieldStru*>(main->GetData(s->DescriptorAddress()));
    memo_ = std::make_unique<CDBMemoField>(T(), nullptr, s->DescriptorAddress(), stru);
    memo_->SetIndex(s->Index());
  }
  void TearDown() override {
    // Record maps are given back first, then the field, and both while the database is still open.
    VarLenTest::TearDown();
    memo_.reset();
  }
  CDBMemoField* M() { return memo_.get(); }
  // The raw write of a text (null: null) in a file atom of its own.
  void Store(CDBRecord* r, const WChar* text) {
    db_->BeginAtom();
    M()->DirectSetString(r, text, false);
    db_->EndAtom();
  }

  // Owned by the test and not by the table, so a test can destroy the field early.
  std::unique_ptr<CDBMemoField> memo_;
};

TEST_F(MemoTest, TextsAreStoredAsStringBlocks) {
  CDBRecord* r = Added();
  Store(r, u"ab");
  const std::vector<signed char> form = LogForm(M(), r);
  ASSERT_GE(form.size(), 18u);
  // Two int32 words and three UTF-16 units make 14 bytes. The slot may be larger, so this is a
  // lower bound.
  EXPECT_GE(utilon::Load<int32_t>(form.data()), 14);
  const signed char block[] = {2, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 'b', 0, 0, 0};
  EXPECT_EQ(std::memcmp(form.data() + 4, block, sizeof block), 0);
  EXPECT_EQ(Text(M()->CreateStringMap(r)), u"ab");
  Store(r, nullptr);
  EXPECT_EQ(M()->CreateStringMap(r), nullptr);
}

TEST_F(MemoTest, EditingAMappedTextIsOneUpdateOfTheRecord) {
  CDBRecord* r = Added();
  Store(r, u"short");
  const FileAddress before = Cell(M(), r);
  Recorder events;
  // The observer is registered on the stream field and also hears of edits made through the memo
  // field.
  S()->RegisterUpdateRecordObserver(&events);
  const int steps = UndoCount();

  CString* map = M()->CreateStringMap(r);
  ASSERT_NE(map, nullptr);
  // The mapped text is also a value object bound to its cell, and the cast gives access to its
  // edit brackets.
  auto* memo = dynamic_cast<CDBMemo*>(map);
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(memo->DataAddress(), before);
  // Nested brackets: one database edit, written by the outermost end.
  memo->BeginDBEdit();
  // SetText runs inside the bracket opened above, so it neither repeats the "before" notice nor
  // ends the update.
  map->SetText(u"longer than the item was");
  EXPECT_EQ(events.events, std::vector<std::string>{"before"});
  EXPECT_EQ(Cell(M(), r), before) << "the moved item is written at the end";
  memo->EndDBEdit();
  EXPECT_EQ(events.events, (std::vector<std::string>{"before", "after"}));
  // The bracket and the SetText inside it add up to a single undo step.
  EXPECT_EQ(UndoCount(), steps + 1);
  EXPECT_NE(Cell(M(), r), before);
  map->Unref();
  EXPECT_EQ(Text(M()->CreateStringMap(r)), u"longer than the item was");

  // An edit that fits stays in the item.
  map = M()->CreateStringMap(r);
  const FileAddress moved = Cell(M(), r);
  // Without an outer bracket SetText is a complete edit and makes an undo step of its own, the
  // second one since steps was taken.
  map->SetText(u"fits");
  EXPECT_EQ(Cell(M(), r), moved);
  EXPECT_EQ(UndoCount(), steps + 2);
  map->Unref();
  EXPECT_EQ(Text(M()->CreateStringMap(r)), u"fits");
  // The observer is a local variable, so the field must let go of it before the test returns.
  S()->UnregisterUpdateRecordObserver(&events);
}

TEST_F(MemoTest, EditingATextOfARecordNotYetAddedMakesNoCommand) {
  CDBRecord* r = Alone();
  Store(r, u"alone");
  Recorder events;
  S()->RegisterUpdateRecordObserver(&events);
  const int steps = UndoCount();
  CString* map = M()->CreateStringMap(r);
  ASSERT_NE(map, nullptr);
  map->SetText(u"still alone, and longer");
  map->Unref();
  // Observers are told as usual. Only the undo step is left out for a record that is not in the
  // table.
  EXPECT_EQ(events.events, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(UndoCount(), steps);
  EXPECT_EQ(Text(M()->CreateStringMap(r)), u"still alone, and longer");
  S()->UnregisterUpdateRecordObserver(&events);
}

TEST_F(MemoTest, AMappedTextOutlivesItsFieldAsACopy) {
  CDBRecord* r = Added();
  Store(r, u"lent");
  CString* map = M()->CreateStringMap(r);
  ASSERT_NE(map, nullptr);
  // While bound, the object does not own its text data.
  EXPECT_FALSE(map->IsDataOwned());
  // Destroying the field makes the objects it has lent out take their own copy and lose their tie
  // to the cell.
  memo_.reset();
  EXPECT_TRUE(map->IsDataOwned());
  const int steps = UndoCount();
  // The edit now changes only the object's own memory, so no undo step follows.
  map->SetText(u"no longer bound to a cell");
  EXPECT_EQ(UndoCount(), steps);
  EXPECT_EQ(Text(map), u"no longer bound to a cell");
}

TEST_F(MemoTest, ANonEditableObjectWritesNothing) {
  CDBRecord* r = Added();
  Store(r, u"kept");
  CString* map = M()->CreateStringMap(r);
  auto* memo = dynamic_cast<CDBMemo*>(map);
  ASSERT_NE(memo, nullptr);
  memo->SetEditable(false);
  const int steps = UndoCount();
  // With editing switched off, an outermost bracket makes no undo step and leaves a message in the
  // log.
  memo->BeginDBEdit();
  memo->EndDBEdit();
  EXPECT_EQ(UndoCount(), steps);
  EXPECT_TRUE(db_.Log().Has(u" VORN: s 字段几何体操作内存导致写数据库!"));
  memo->SetEditable(true);
  map->Unref();
}

// The cell operations a combined field leaves to its derived classes.
class TestCombField : public CDBCombField {
 public:
  using CDBCombField::CDBCombField;
  // These bodies only make the class concrete. The test creates and frees objects and reads no
  // cell through this field.
  void InitRecordValue(CDBRecord*) override {}
  void SetData(CDBRecord*, const void*) override {}
  bool DirectGetNull(CDBRecord*) override { return true; }
  void DirectSetNull(CDBRecord*) override {}
  bool DirectCopyData(CDBRecord*, CDBRecord*) override { return false; }
};

TEST_F(VarLenTest, CombinedFieldObjectsAreRecycledAndCutLooseWithTheirField) {
  CDBRecord* r = Added();
  CDBField* s = S();
  auto* stru = reinterpret_cast<FieldStru*>(T()->DatabaseBlock()->GetData(s->DescriptorAddress()));
  auto comb = std::make_unique<TestCombField>(T(), nullptr, s->DescriptorAddress(), stru);
  // A made-up address: the test only checks that the object hands it back.
  const FileAddress value{7, 44};
  CDBCombFieldObj* o = comb->CreateCombObj(value, r->Addr());
  EXPECT_EQ(o->Owner(), comb.get());
  EXPECT_EQ(o->Address(), value);
  ASSERT_NE(o->Record(), nullptr);
  EXPECT_EQ(o->Record()->Addr(), r->Addr());
  o->Free();
  // Free gives up the record at once, while the object itself stays with its field for reuse. That
  // is why it can still be asked here.
  EXPECT_EQ(o->Record(), nullptr);
  CDBCombFieldObj* again = comb->CreateCombObj(FileAddress{8, 12}, r->Addr());
  EXPECT_EQ(again, o) << "the freed object comes back";
  EXPECT_EQ(again->Address(), (FileAddress{8, 12}));
  ASSERT_NE(again->Record(), nullptr);
  // The field goes while an object is still out, so it must clear that object's owner and record.
  comb.reset();
  EXPECT_EQ(again->Owner(), nullptr);
  EXPECT_EQ(again->Record(), nullptr);
  again->Free();  // deleted: no owner to take it back
}

TEST(FieldObj, AnUnboundObjectIgnoresEditsAndCopiesHoldNoItem) {
  CDBFieldObj unbound(true, true);
  EXPECT_TRUE(unbound.CheckDisconnectDB());
  EXPECT_EQ(unbound.SerializeType(), 0);
  unbound.BeginDBEdit();
  // With no cell behind it the begin is not counted, and the end that follows has nothing to
  // close.
  EXPECT_EQ(unbound.EditDepth(), 0);
  unbound.EndDBEdit();
  CDBFieldObj copy(unbound);
  // A copy does not take over a tie to an item, so two objects never write the same one through
  // copying.
  EXPECT_FALSE(copy.IsMapped());
  unbound.UnBind();
  EXPECT_FALSE(unbound.IsEditable());
  // Unbinding leaves page -1 and offset 0, the address that names no item.
  EXPECT_EQ(unbound.DataAddress(), (FileAddress{-1, 0}));
}

// A file of fixed bytes whose reads fail once broken.
class BytesFile : public os::File {
 public:
  explicit BytesFile(std::string bytes) : bytes_(std::move(bytes)) {}
  // Reading at or past the end succeeds with 0 bytes, and a read across the end gives what is
  // left. The count is set to 0 first, so a failed read reports none.
  os::Status Read(uint64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (broken) return os::Status::IO;
    if (offset >= bytes_.size()) return os::Status::Ok;
    *got = std::min(n, bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(buf, bytes_.data() + offset, *got);
    return os::Status::Ok;
  }
  os::Status Write(uint64_t, const void*, size_t) override { return os::Status::Unsupported; }
  os::Status Size(uint64_t* size) override {
    *size = bytes_.size();
    return os::Status::Ok;
  }
  os::Status Truncate(uint64_t) override { return os::Status::Unsupported; }
  os::Status Sync() override { return os::Status::Ok; }
  os::Status Close() override { return os::Status::Ok; }
  // Public so that a test can make reads fail partway through.
  bool broken = false;

 private:
  std::string bytes_;
};

TEST(ReadFileBytes, ReadsOnCountsTheEndAndReportsAFailedRead) {
  BytesFile file("abcdefg");
  // The helper moves this position on by the bytes it read, from 0 to 4 and then to 7.
  uint64_t at = 0;
  char buffer[8] = {};
  EXPECT_EQ(ReadFileBytes(&file, &at, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(ReadFileBytes(&file, &at, buffer, 8), 3) << "short at the end";
  EXPECT_EQ(std::string(buffer, 3), "efg");
  // The end of the file gives 0, which keeps it apart from the -1 of a failed read.
  EXPECT_EQ(ReadFileBytes(&file, &at, buffer, 8), 0);
  EXPECT_EQ(at, 7u);
  file.broken = true;
  at = 0;
  EXPECT_EQ(ReadFileBytes(&file, &at, buffer, 4), -1);
  // A failed read leaves the position where it was, so the same place can be tried again.
  EXPECT_EQ(at, 0u);
  // A missing file and a negative count give the same -1 as a failed read.
  EXPECT_EQ(ReadFileBytes(nullptr, &at, buffer, 4), -1);
  EXPECT_EQ(ReadFileBytes(&file, &at, buffer, -1), -1);
}

}  // namespace
