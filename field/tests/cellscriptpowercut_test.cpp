// A power cut or an I/O error at any write or sync of a SetScript edit: the
// reopened file holds the cells' scripts from before the edit or after it,
// and the stored script items agree with the cells that name them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compiler/vorncompiler.h"
#include "field/field.h"
#include "field/fieldscriptset.h"
#include "field/tests/cellscripttest.h"
#include "platform/os/fault_file.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/bytes.h"
#include "scriptdb/dbschema.h"
#include "scriptdb/tests/includeschema.h"
#include "table/record.h"
#include "table/scriptstru.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

using cellscripttest::SetDouble;

using Scripts = std::vector<std::u16string>;  // one text per record

// Two records of P(a, c script) over the fault-injecting file system.
struct Crashable {
  // Declaration order matters: fault holds a pointer to mem, and swap one to fault, so each is
  // declared after what it uses and is destroyed before it.
  os::MemFileSystem mem;
  std::unique_ptr<os::FaultFileSystem> fault;
  std::unique_ptr<os::ScopedFileSystem> swap;
  std::unique_ptr<vorntest::DbFixture> fixture;
  // Made after the database opens, so that its setter unit takes over.
  std::unique_ptr<vorntest::SchemaWithInclude> schema;
  std::vector<FileAddress> records;

  explicit Crashable(const Scripts& start) {
    // The faults are not armed yet, so the setup below runs undisturbed.
    fault = std::make_unique<os::FaultFileSystem>(&mem, 5);
    swap = std::make_unique<os::ScopedFileSystem>(fault.get());
    fault->CreateDirectory(u"/db");
    fixture = std::make_unique<vorntest::DbFixture>(vorntest::DbOptions().Folder(u"/db"));
    InstallDatabaseCompilerSchema();
    g_Compiler.RegisterFunc(u"ThisFieldRecord_SetDouble", reinterpret_cast<void*>(&SetDouble));
    schema = std::make_unique<vorntest::SchemaWithInclude>(cellscripttest::kSetterUnit);
    vorntest::SchemaBuilder(*fixture).Table(u"P").Int(u"a").Double(u"c", vorntest::ScriptField).Build();
    EXPECT_TRUE(db().CompileAll(nullptr, true));
    // Record i gets a = i + 1 and its start script through the same SetScript path as the edit
    // under test.
    for (size_t i = 0; i < start.size(); ++i) {
      const FileAddress at = T()->NewRecord();
      CDBRecord* r = T()->CreateRecordMap(at);
      T()->GetField(u"a")->DirectSetInteger(r, static_cast<int>(i) + 1);
      EXPECT_TRUE(T()->AddRecord(at, false));
      r->Free();
      records.push_back(at);
      EXPECT_TRUE(Set(i, start[i].c_str()));
    }
  }
  // Event numbers count from 1, so arming 0 disarms any fault still pending. The database then
  // closes while the fault file system is still swapped in, and only after that is the swap
  // undone.
  ~Crashable() {
    fault->InjectAt(0, os::FaultKind::IOError);
    schema.reset();
    fixture.reset();
    swap.reset();
  }
  CDatabase& db() { return **fixture; }
  CDBTable* T() { return vorntest::Table(*fixture, u"P"); }
  CDBField* C() { return T()->GetField(u"c"); }
  // Returns SetScript's own answer; compile errors are dropped, as the edits here use texts that
  // compile.
  bool Set(size_t i, const char16_t* text) {
    CDBRecord* r = T()->CreateRecordMap(records[i]);
    CCompilerErrorList errors;
    const bool done = C()->SetScript(r, text, errors);
    r->Free();
    return done;
  }
  Scripts Read() {
    Scripts texts;
    for (const FileAddress& at : records) {
      CDBRecord* r = T()->CreateRecordMap(at);
      // A record that cannot be mapped reads as a text no edit uses, so its loss fails the
      // comparison instead of crashing.
      texts.push_back(r != nullptr ? C()->GetScript(r) : u"<gone>");
      if (r != nullptr) r->Free();
    }
    return texts;
  }
  // The stored chain, the set and the cells tell one story.
  void ExpectConsistent() {
    CBlock* block = T()->DatabaseBlock();
    std::map<int64_t, int64_t> counts;  // ID -> cells naming it
    for (const FileAddress& at : records) {
      CDBRecord* r = T()->CreateRecordMap(at);
      ASSERT_NE(r, nullptr);
      // A slot may hold the dirty form of an ID, as -7 for 5, so it is cleaned before counting; -1
      // names no item.
      const int32_t id = CalcCleanScriptID(utilon::Load<int32_t>(C()->GetScriptPtr(r)));
      if (id != -1) ++counts[id];
      r->Free();
    }
    int chained = 0;
    int64_t lastID = -1;
    for (FileAddress at = C()->GetFieldStru()->firstScriptAddr; !at.IsNull(); ++chained) {
      // A damaged chain could loop, and the ID check below does not stop the walk, so the length
      // is bounded.
      ASSERT_LT(chained, 10);
      const char* data = block->GetData(at);
      ASSERT_NE(data, nullptr);
      FieldScriptItemStru item;
      std::memcpy(&item, data, sizeof item);
      block->ReleaseData(at, false);
      EXPECT_GT(item.scriptID, lastID);
      lastID = item.scriptID;
      // An ID that no cell names reads as 0 from the map, so an orphaned item with a count fails
      // here. Erasing it afterwards leaves just the IDs that the chain lacks.
      EXPECT_EQ(item.refCount, counts[item.scriptID]) << item.scriptID;
      counts.erase(item.scriptID);
      const std::u16string text = ReadStoredText(block, item.text);
      EXPECT_EQ(item.hash, CalcScriptHash(text.c_str()));
      ASSERT_NE(C()->ScriptSet()->Find(item.scriptID), nullptr);
      at = item.next;
    }
    // The chained IDs ascend and each was found in the set, so equal counts mean that both hold
    // the same items.
    EXPECT_EQ(C()->ScriptSet()->Count(), chained);
    EXPECT_TRUE(counts.empty()) << "a cell names an item the chain lacks";
  }
  void Reopen() {
    // The old database is given up before the file system is revived, so what opens next is built
    // from the file alone.
    fixture->Abandon();
    fault->Revive();
    fixture->Open();
    ASSERT_TRUE(db().CompileAll(nullptr, true));
  }
};

struct Edit {
  const char* name;
  Scripts before;
  size_t record;
  const char16_t* text;
};

// One edit that lets an item go and shares another, one that writes a new
// item, one that removes a script.
const Edit kEdits[] = {
    {"share", {u"a + 1", u"a + 2"}, 0, u"a + 2"},
    {"new item", {u"a + 1", u"a + 1"}, 1, u"a * 10"},
    {"remove", {u"a + 1", u"a + 1"}, 0, u""},
};

// For a removal the new text is empty, which is also what GetScript gives for a cell without a
// script.
Scripts After(const Edit& e) {
  Scripts s = e.before;
  s[e.record] = e.text;
  return s;
}

// Runs the edit once without a fault and counts its file events, leaving out those of the setup.
// The sweeps rely on a fresh Crashable repeating the same events.
uint64_t EventsOf(const Edit& e) {
  Crashable c(e.before);
  const uint64_t start = c.fault->EventCount();
  EXPECT_TRUE(c.Set(e.record, e.text));
  return c.fault->EventCount() - start;
}

TEST(CellScriptPowerCut, EveryWriteOfTheEditReopensWithTheOldOrTheNewScripts) {
  for (const Edit& e : kEdits) {
    SCOPED_TRACE(e.name);
    const uint64_t events = EventsOf(e);
    ASSERT_GT(events, 0u);
    bool sawOld = false, sawNew = false;
    // One round more than there are events: with 6, round 7 lets the edit finish, and the power
    // goes only afterwards.
    for (uint64_t n = 1; n <= events + 1; ++n) {
      SCOPED_TRACE(n);
      Crashable c(e.before);
      c.fault->InjectAt(n, os::FaultKind::PowerLoss);
      c.Set(e.record, e.text);
      // Must be read before the PowerCut below, since it tells whether the loss struck within the
      // edit.
      const bool cut = c.fault->IsDead();
      // Disarmed, or the pending fault could strike while the file is reopened.
      c.fault->InjectAt(0, os::FaultKind::PowerLoss);
      c.fault->PowerCut();
      c.Reopen();
      const Scripts now = c.Read();
      // Both records are compared together, so a mixture of old and new fails. For "share" the old
      // pair is a + 1, a + 2 and the new one a + 2 twice.
      const bool old = now == e.before, fresh = now == After(e);
      EXPECT_TRUE(old || fresh);
      if (!cut) {
        EXPECT_TRUE(fresh) << "an edit that ended is durable";
      }
      sawOld = sawOld || old;
      sawNew = sawNew || fresh;
      c.ExpectConsistent();
    }
    // Seeing both outcomes proves that the sweep reached cuts on either side of the point where
    // the edit takes hold.
    EXPECT_TRUE(sawOld);
    EXPECT_TRUE(sawNew);
  }
}

TEST(CellScriptPowerCut, AnIOErrorFailsTheEditAndLeavesTheOldScripts) {
  for (const Edit& e : kEdits) {
    SCOPED_TRACE(e.name);
    const uint64_t events = EventsOf(e);
    for (uint64_t n = 1; n <= events; ++n) {
      SCOPED_TRACE(n);
      Crashable c(e.before);
      c.fault->InjectAt(n, os::FaultKind::IOError);
      const bool done = c.Set(e.record, e.text);
      c.fault->InjectAt(0, os::FaultKind::IOError);
      // A refused edit must already be undone in the running database, before any reopening.
      if (!done) {
        EXPECT_EQ(c.Read(), e.before);
        c.ExpectConsistent();
      }
      c.Reopen();
      const Scripts now = c.Read();
      // The new scripts are accepted only if SetScript reported success; after a failure the file
      // must hold the old ones.
      EXPECT_TRUE(now == e.before || (done && now == After(e)));
      c.ExpectConsistent();
    }
  }
}

}  // namespace
