// The value cache: the order in which queued values are written, the
// copies it keeps, what a failed write leaves (also for a whole edit
// calculated in waves), and adders on many threads.
#include "calc/valuecache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "calc/relationship.h"
#include "calc/workers.h"
#include "core/relrebuildinfo.h"
#include "field/field.h"
#include "field/scriptexec.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "scriptdb/thisfieldrecord.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace qor {
namespace {

using vorntest::ForeignKeyTo;
using vorntest::PrimaryKey;

// Fixture for the cache tests: M holds one record with key 5, and T gets three records with no
// cell set, so a test can tell by a null cell that nothing was written. T.k refers to M, which
// makes 5 a valid key and 6 a refused one. Tests queue values through handles from Map and write
// them with Apply.
class ValueCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorntest::SchemaBuilder(db_)
        .Table(u"M").Int(u"ID", PrimaryKey)
        .Table(u"T").Int(u"i").Double(u"d").Add(u"s", FIELDTYPE_MEMO).Stream(u"st").Int(u"k", ForeignKeyTo(u"M"))
        .Build();
    t_ = vorntest::Table(db_, u"T");
    CDBTable* m = vorntest::Table(db_, u"M");
    db_->BeginEdit();
    const FileAddress main = m->NewRecord();
    {
      RecordFreeGuard r(m->CreateRecordMap(main));
      ASSERT_TRUE(m->GetField(1)->SetInteger(r.get(), 5));
    }
    ASSERT_TRUE(m->AddRecord(main, false));
    for (int n = 0; n < 3; ++n) {
      // The record is added without setting a field; the later null checks rely on these cells
      // starting out null.
      const FileAddress at = t_->NewRecord();
      ASSERT_TRUE(t_->AddRecord(at, false));
      records_.push_back(at);
    }
    ASSERT_TRUE(db_->EndEdit(u"", u""));
  }

  CDBField* F(const char16_t* name) const { return vorntest::Field(db_, u"T", name); }
  RecordFreeGuard Map(int n) const { return RecordFreeGuard(t_->CreateRecordMap(records_[static_cast<size_t>(n)])); }
  // Writes the queued values inside an edit of their own. A failed ASSERT here leaves this helper
  // alone, and the calling test runs on.
  void Apply(CCalcValueCache& cache) {
    db_->BeginEdit();
    cache.Apply(db_.get());
    ASSERT_TRUE(db_->EndEdit(u"", u""));
  }

  vorntest::DbFixture db_{vorntest::DbOptions().RecordCache()};
  CDBTable* t_ = nullptr;
  // Addresses rather than handles are kept, so a test maps a record anew whenever it needs to see
  // its present cells.
  std::vector<FileAddress> records_;
};

// Nulls are written before integers whatever the order of queuing: with 7 queued and then null,
// Apply writes null first and 7 over it, so the cell ends at 7. Within one slot the later entry
// wins, as 1 then 2 gives 2.
TEST_F(ValueCacheTest, QueuedValuesAreWrittenSlotBySlotThenInQueueOrder) {
  using Queue = std::function<void(CCalcValueCache&, CDBRecord*)>;
  const struct Case {
    const char* name;
    std::vector<Queue> queued;
    bool null;
    int value;
  } cases[] = {
      {"nothing queued leaves the cell", {}, false, 3},
      {"null then 7 gives 7", {[this](CCalcValueCache& c, CDBRecord* r) { c.AddNull(F(u"i"), r); },
                               [this](CCalcValueCache& c, CDBRecord* r) { c.AddInteger(F(u"i"), r, 7); }},
       false, 7},
      {"7 then null still gives 7: nulls go first",
       {[this](CCalcValueCache& c, CDBRecord* r) { c.AddInteger(F(u"i"), r, 7); },
        [this](CCalcValueCache& c, CDBRecord* r) { c.AddNull(F(u"i"), r); }},
       false, 7},
      {"1 then 2 gives 2", {[this](CCalcValueCache& c, CDBRecord* r) { c.AddInteger(F(u"i"), r, 1); },
                            [this](CCalcValueCache& c, CDBRecord* r) { c.AddInteger(F(u"i"), r, 2); }},
       false, 2},
      {"null alone", {[this](CCalcValueCache& c, CDBRecord* r) { c.AddNull(F(u"i"), r); }}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RecordFreeGuard r = Map(0);
      db_->BeginEdit();
      // The cases share record 0, so each starts from 3. No case queues a 3, hence reading it back
      // means that nothing was written.
      F(u"i")->InnerSetInteger(r.get(), 3, false);
      ASSERT_TRUE(db_->EndEdit(u"", u""));
    }
    CCalcValueCache cache;
    {
      // The handle is gone before Apply runs, so a queued entry must stay usable after its caller
      // has let go of the record.
      RecordFreeGuard r = Map(0);
      for (const Queue& q : c.queued) q(cache, r.get());
    }
    Apply(cache);
    EXPECT_TRUE(cache.IsEmpty());
    RecordFreeGuard r = Map(0);
    EXPECT_EQ(F(u"i")->GetNull(r.get()), c.null);
    // In the null case the 0 in the table is just a filler and is not compared.
    if (!c.null) {
      EXPECT_EQ(F(u"i")->GetInteger(r.get()), c.value);
    }
    // A second application finds every slot empty and writes nothing.
    Apply(cache);
    EXPECT_EQ(F(u"i")->GetNull(r.get()), c.null);
  }
}

// Sources are changed or released between queuing and Apply, so what arrives in the cells shows
// whether the cache kept its own content.
TEST_F(ValueCacheTest, TextsAndStreamsAreCopiesOfTheirOwn) {
  CCalcValueCache cache;
  {
    RecordFreeGuard r0 = Map(0);
    RecordFreeGuard r1 = Map(1);
    // A null text pointer is queued as an empty text: the cell later reads as not null, with
    // length zero.
    cache.AddString(F(u"s"), r0.get(), static_cast<const char16_t*>(nullptr));
    auto* text = new CString(u"abc");
    text->Ref();
    cache.AddString(F(u"s"), r1.get(), text);
    // Changing the source after queuing must not reach the cell, which is expected to hold "abc".
    text->SetText(u"changed after queuing");
    text->Unref();
    auto* stream = new CStream("xyz", 3);
    stream->Ref();
    cache.AddStream(F(u"st"), r0.get(), stream);
    stream->Unref();
    cache.AddStream(F(u"st"), r1.get(), "pq", 2);
    cache.AddDouble(F(u"d"), r1.get(), 2.5);
  }
  EXPECT_EQ(cache.QueuedCount(kCalcSlotString), 2);
  EXPECT_EQ(cache.QueuedCount(kCalcSlotStream), 2);
  Apply(cache);
  RecordFreeGuard r0 = Map(0);
  RecordFreeGuard r1 = Map(1);
  // Gives a null map its own marker, so that a null cell cannot pass for an empty text. The mapped
  // string is released with Free after its content is copied out.
  auto text = [&](CDBRecord* r) {
    CString* s = F(u"s")->CreateStringMap(r);
    std::u16string out = s != nullptr ? std::u16string(s->View()) : u"<null>";
    if (s != nullptr) s->Free();
    return out;
  };
  auto bytes = [&](CDBRecord* r) {
    CStream* s = F(u"st")->CreateStreamMap(r);
    std::string out = s != nullptr ? std::string(reinterpret_cast<const char*>(s->GetBytes()), static_cast<size_t>(s->GetLength())) : "<null>";
    if (s != nullptr) s->Free();
    return out;
  };
  EXPECT_FALSE(F(u"s")->GetNull(r0.get()));
  EXPECT_EQ(text(r0.get()), u"");
  EXPECT_EQ(text(r1.get()), u"abc");
  EXPECT_EQ(bytes(r0.get()), "xyz");
  EXPECT_EQ(bytes(r1.get()), "pq");
  EXPECT_EQ(F(u"d")->GetDouble(r1.get()), 2.5);
}

// The cache goes out of scope without Apply, with an integer, a text and a stream still queued;
// its destructor must discard them rather than write them.
TEST_F(ValueCacheTest, ADeletedCacheWritesNothing) {
  {
    CCalcValueCache cache;
    RecordFreeGuard r = Map(2);
    cache.AddInteger(F(u"i"), r.get(), 9);
    cache.AddString(F(u"s"), r.get(), u"never");
    cache.AddStream(F(u"st"), r.get(), "never", 5);
  }
  RecordFreeGuard r = Map(2);
  EXPECT_TRUE(F(u"i")->GetNull(r.get()));
  EXPECT_TRUE(F(u"s")->GetNull(r.get()));
  EXPECT_TRUE(F(u"st")->GetNull(r.get()));
}

// The integers are written first: 5 is accepted, 6 throws, and the 1.5 still waiting for d is
// dropped along with the rest of the queue.
TEST_F(ValueCacheTest, AFailedWriteDropsWhatIsLeftAndPassesOn) {
  CCalcValueCache cache;
  {
    RecordFreeGuard r0 = Map(0);
    RecordFreeGuard r1 = Map(1);
    cache.AddInteger(F(u"k"), r0.get(), 5);
    // No record of M has the key 6.
    cache.AddInteger(F(u"k"), r1.get(), 6);
    cache.AddDouble(F(u"d"), r1.get(), 1.5);
  }
  db_->SetCheckForeignKey(1);
  // The edit is opened here instead of through the fixture's Apply, because the exception would
  // leave that helper before its EndEdit.
  db_->BeginEdit();
  try {
    cache.Apply(db_.get());
    ADD_FAILURE() << "no exception";
  } catch (const char* text) {
    EXPECT_STREQ(text, "SetInteger failed");
  }
  // The message may arrive in the edit error list or in the log; either will do. An entry's text
  // can be null, so it is tested before a string is built from it.
  bool reported = false;
  for (int e = 0; e < db_->EditErrorList().Count(); ++e) {
    const WChar* said = db_->EditErrorList().GetError(e)->text;
    reported = reported || (said != nullptr && std::u16string(said).find(u"外键不存在！\n") != std::u16string::npos);
  }
  EXPECT_TRUE(reported || db_.Log().Text().find("外键不存在！\n") != std::string::npos);
  db_->EndEdit(u"", u"");
  EXPECT_TRUE(cache.IsEmpty());
  RecordFreeGuard r1 = Map(1);
  EXPECT_TRUE(F(u"d")->GetNull(r1.get()));
  // Nothing is left for a later application.
  Apply(cache);
  EXPECT_TRUE(F(u"d")->GetNull(r1.get()));
}

// Each thread queues 67 integers, 67 texts and 66 doubles, 200 in all, so eight threads must leave
// 1600 entries. The cache is never applied; an entry lost between competing adders shows as a
// smaller sum.
TEST_F(ValueCacheTest, AddersOnManyThreadsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  CCalcValueCache cache;
  std::vector<CDBRecord*> handles;
  for (int n = 0; n < 3; ++n) handles.push_back(t_->CreateRecordMap(records_[static_cast<size_t>(n)]));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop variable moves on while the thread
    // runs.
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        // Shifting by t makes threads meet on the same records: thread 1 sends its integers to
        // record 1, its texts to record 2 and its doubles to record 0.
        CDBRecord* r = handles[static_cast<size_t>((t + n) % 3)];
        switch (n % 3) {
          case 0: cache.AddInteger(F(u"i"), r, n); break;
          case 1: cache.AddString(F(u"s"), r, u"text"); break;
          default: cache.AddDouble(F(u"d"), r, n); break;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The handles are shared by the threads, so they are freed after the last join.
  for (CDBRecord* r : handles) r->Free();
  EXPECT_EQ(cache.QueuedCount(kCalcSlotInteger) + cache.QueuedCount(kCalcSlotString) +
                cache.QueuedCount(kCalcSlotDouble),
            kThreads * kEach);
}

// A relation filter watching a field, as a query view's rebuild info files one.
class Watch final : public CDBRelViewRebuildInfo {
 public:
  explicit Watch(CDBField* field) : CDBRelViewRebuildInfo(nullptr, field) {}
  int Type() const override { return REBUILDINFO_CALCULATOR; }
  void GetAffectedRecords(CDBRecord*, CFileAddressList*) override {}
};

// k = i, written through the handle.
class KeyCalculator : public CDBFieldCalculator {
 public:
  explicit KeyCalculator(CDBField* field) : CDBFieldCalculator(field, -1) {}
  void Execute(CDBRecord* record) override {
    // Field 1 is i. While a wave runs, a write through this handle to a watched field is queued,
    // so a bad key is refused when the queue is applied and not inside Execute.
    CThisFieldRecord(Field(), record).SetInteger(record->Table()->GetField(1)->GetInteger(record));
  }
};

TEST_F(ValueCacheTest, AQueuedKeyNamingNoRecordFailsTheEditAndTheNextEditCalculates) {
  // A database that needs compiling calculates nothing at EndEdit.
  ASSERT_TRUE(db_->CompileAll(nullptr, true));
  CDBRelationship* engine = db_->Relationship();
  ASSERT_NE(engine, nullptr);
  CDBField* k = F(u"k");
  Watch watch(k);
  // Makes k a watched field, which is what sends its calculated values through the queue.
  db_->RelFilterRebuildInfoHash()->Insert(&watch);
  // The watch belongs to no view: the relation hooks must not ask it.
  db_->SetNeedUpdateRelation(false);
  db_->SetCheckForeignKey(1);
  k->SetCalculator(std::make_unique<KeyCalculator>(k), false);
  ASSERT_TRUE(db_->SetMultiThreadCalc(true));
  const int workers = SetCalcWorkerCount(2);
  db_->BeginEdit();
  // Waves need ten changed cells per worker, thus 20 for two workers; these 20 records and the
  // fixture's three give 23.
  for (int n = 0; n < 20; ++n) {
    const FileAddress at = t_->NewRecord();
    ASSERT_TRUE(t_->AddRecord(at, false));
    records_.push_back(at);
  }
  ASSERT_TRUE(db_->EndEdit(u"", u""));
  // One edit sets every i to 5, the only key of M, but the last to 6.
  auto edit = [&](int last) {
    db_->BeginEdit();
    for (size_t n = 0; n < records_.size(); ++n) {
      RecordFreeGuard r(t_->CreateRecordMap(records_[n]));
      EXPECT_TRUE(F(u"i")->SetInteger(r.get(), n + 1 == records_.size() ? last : 5));
    }
    // The k cells are filed as changed by hand, once the inputs are set, so that EndEdit
    // calculates them.
    for (size_t n = 0; n < records_.size(); ++n) engine->AddChangedVertex(records_[n], t_->Index(), k->Index(), true);
    // A refused key may surface as a false result or as an exception; both count as a failed edit,
    // but an exception must carry this text.
    try {
      return db_->EndEdit(u"", u"");
    } catch (const char* text) {
      EXPECT_STREQ(text, "SetInteger failed");
      return false;
    }
  };
  EXPECT_FALSE(edit(6));
  // Two workers confirm that the calculation ran in waves; the next two checks show that the
  // failure left neither a cache nor a running state behind.
  EXPECT_EQ(engine->LastWorkerCount(), 2);
  EXPECT_EQ(engine->ValueCache(), nullptr);
  EXPECT_FALSE(engine->IsCalculating());
  // The inputs are rolled back; the refused key was never written.
  for (size_t n = 0; n < records_.size(); ++n) {
    RecordFreeGuard r(t_->CreateRecordMap(records_[n]));
    EXPECT_TRUE(F(u"i")->GetNull(r.get())) << n;
  }
  {
    RecordFreeGuard r(t_->CreateRecordMap(records_.back()));
    EXPECT_TRUE(k->GetNull(r.get()));
  }
  // The next edit starts with an empty error list. With 5 in every i, the same engine must now
  // fill every k.
  db_->EditErrorList().Clear();
  EXPECT_TRUE(edit(5));
  for (size_t n = 0; n < records_.size(); ++n) {
    RecordFreeGuard r(t_->CreateRecordMap(records_[n]));
    EXPECT_EQ(k->GetInteger(r.get()), 5) << n;
  }
  // The worker count outlives the test, so the former one is put back. The watch lives on this
  // stack frame while the database belongs to the fixture, so it must leave the hash before the
  // function returns.
  SetCalcWorkerCount(workers);
  k->SetCalculator(nullptr, false);
  db_->RelFilterRebuildInfoHash()->Delete(&watch);
  db_->SetNeedUpdateRelation(true);
}

}  // namespace
}  // namespace qor
