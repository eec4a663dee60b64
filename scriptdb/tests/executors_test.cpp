// Script executors: the typed runs that hand main its argument, the filter
// slots listed for each record, triggers and resolvers running through
// them, and two threads running one executor at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compiler/compilerinfo.h"
#include "compiler/scripttext.h"
#include "compiler/tokens.h"
#include "field/field.h"
#include "field/scriptexec.h"
#include "platform/exevo/callnodes.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/constnodes.h"
#include "platform/exevo/flownodes.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "scriptdb/dbschema.h"
#include "scriptdb/executorviews.h"
#include "scriptdb/fieldnodes.h"
#include "scriptdb/tests/includeschema.h"
#include "scriptdb/tests/testnatives.h"
#include "table/record.h"
#include "table/table.h"
#include "table/trigger.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;
using vorntest::DbFixture;
using vorntest::SchemaBuilder;

// What the test natives saw; runs on several threads report here.
struct Seen {
  // Guards the lists that the reporting natives append to, as the threads of one executor call
  // them at the same time.
  std::mutex lock;
  std::vector<double> values;
  std::vector<std::u16string> texts;
  std::vector<const CStream*> streams;
  // The filter slot Peek reads, and what it found there.
  int32_t peekSlot = 0;
  std::vector<std::pair<int32_t, FileAddress>> entries;
  int32_t count = -1;
  bool entriesNull = false;

  // Leaves peekSlot alone, so a test can set the slot once and clear the results between runs.
  void Clear() {
    std::lock_guard<std::mutex> guard(lock);
    values.clear();
    texts.clear();
    streams.clear();
    entries.clear();
    count = -1;
    entriesNull = false;
  }
} g_seen;

// The argument is declared as double in the script, so an int passed to Seen arrives here already
// converted. It is copied out of the block before the lock is taken.
void NativeSeen(void* block) {
  double value;
  std::memcpy(&value, block, sizeof value);
  std::lock_guard<std::mutex> guard(g_seen.lock);
  g_seen.values.push_back(value);
}

// The block holds a borrowed object pointer, whose count is left alone. A null handle is recorded
// as a visible marker, so a test can tell it from an empty text. The characters are copied,
// because the object may be gone after the run.
void NativeSeenText(void* block) {
  exevo::IObject* text;
  std::memcpy(&text, block, sizeof text);
  size_t length = 0;
  const char16_t* chars = text != nullptr ? text->GetText(length) : nullptr;
  std::lock_guard<std::mutex> guard(g_seen.lock);
  g_seen.texts.emplace_back(chars != nullptr ? std::u16string(chars, length) : u"<null>");
}

// Records the stream behind the script's wrapper, so that a test can compare it with the address
// it passed in. Anything that is not such a wrapper is recorded as null.
void NativeSeenStream(void* block) {
  exevo::IObject* stream;
  std::memcpy(&stream, block, sizeof stream);
  auto* held = dynamic_cast<CScriptStream*>(stream);
  std::lock_guard<std::mutex> guard(g_seen.lock);
  g_seen.streams.push_back(held != nullptr ? held->Stream() : nullptr);
}

// Copies the filter slot at g_seen.peekSlot of the calling run.
void NativePeek(void*) {
  // Reads the slot by its layout: the count is an int at offset 8 and the pointer to the entries
  // is at offset 16. An entry takes 12 bytes, the view index at 0 and the record address at 4, so
  // the address of entry 1 is at 12 + 4 = 16. Since addresses need not be aligned to eight bytes,
  // they are copied with memcpy. With a count of zero the loop never touches the pointer, which
  // may then be null.
  const char* slot = CExeNodeRuntimeInfo::NativeCaller()->GetData() + g_seen.peekSlot;
  int32_t count;
  const char* items;
  std::memcpy(&count, slot + 8, sizeof count);
  std::memcpy(&items, slot + 16, sizeof items);
  g_seen.count = count;
  g_seen.entriesNull = items == nullptr;
  for (int32_t i = 0; i < count; ++i) {
    int32_t view;
    FileAddress record;
    std::memcpy(&view, items + 12 * i, sizeof view);
    std::memcpy(&record, items + 12 * i + 4, sizeof record);
    g_seen.entries.emplace_back(view, record);
  }
}

// Throws a C string, the same type that the executors throw for a mismatched value.
void NativeBoom(void*) { throw "boom"; }

// These declarations go before each test script. Their names have to match the registered ones and
// their parameter types what the natives read from the block.
const std::u16string kNatives =
    u"__declspec(dllimport) void Seen(double v); __declspec(dllimport) void SeenText(string s);"
    u" __declspec(dllimport) void SeenStream(stream s); __declspec(dllimport) void Peek();"
    u" __declspec(dllimport) void Boom(); ";

class ExecutorsTest : public ::testing::Test {
 protected:
  // The natives are registered before anything is compiled, because a declaration in a script is
  // bound to its registered address when it is compiled. The results are cleared last, so every
  // test starts with empty lists.
  void SetUp() override {
    InstallDatabaseCompilerSchema();
    InstallExecutorBinding();
    vorntest::RegisterTestNatives();
    g_Compiler.RegisterFunc(u"Seen", reinterpret_cast<void*>(&NativeSeen));
    g_Compiler.RegisterFunc(u"SeenText", reinterpret_cast<void*>(&NativeSeenText));
    g_Compiler.RegisterFunc(u"SeenStream", reinterpret_cast<void*>(&NativeSeenStream));
    g_Compiler.RegisterFunc(u"Peek", reinterpret_cast<void*>(&NativePeek));
    g_Compiler.RegisterFunc(u"Boom", reinterpret_cast<void*>(&NativeBoom));
    SchemaBuilder(db_).Table(u"Wall").Int(u"ID").Int(u"n").Int(u"c").Stream(u"blob").Table(u"Window").Int(u"WallID").Int(u"z").Build();
    ASSERT_TRUE(db_->CompileAll(nullptr, true));
    g_seen.Clear();
  }
  CDBTable* T(const char16_t* name) { return vorntest::Table(db_, name); }
  CDBField* F(const char16_t* table, const char16_t* field) { return T(table)->GetField(field); }
  // Adds the record first and sets its fields through the mapped record afterwards, so fields that
  // are not listed keep their initial state. The fixture keeps the pointer and frees it in
  // TearDown; a test must not free it. EXPECT is used because ASSERT cannot return from a function
  // that has a result.
  CDBRecord* Add(const char16_t* table, std::initializer_list<std::pair<const char16_t*, int>> values) {
    const FileAddress at = T(table)->NewRecord();
    EXPECT_TRUE(T(table)->AddRecord(at, false));
    CDBRecord* record = T(table)->CreateRecordMap(at);
    for (const auto& [field, value] : values) EXPECT_TRUE(F(table, field)->SetInteger(record, value));
    records_.push_back(record);
    return record;
  }
  // A trigger script compiled on Wall, with the test natives declared.
  std::unique_ptr<CDBExecutor_Script> Compile(const std::u16string& body, CDBTable* table = nullptr) {
    const std::u16string text = vorntest::kPutDeclaration + kNatives + body;
    std::unique_ptr<CCompilerInfo> unit =
        CompileScript(text.c_str(), db_.get(), table != nullptr ? table : T(u"Wall"), nullptr, START_TRIGGER);
    const CNonterminalInfo_Error* error = CompileErrorOf(unit.get());
    EXPECT_EQ(error, nullptr) << (error != nullptr ? os::Utf16ToUtf8Lossy(error->Message()) : "");
    // Takes the executor out of the unit, so it outlives the unit, which is destroyed when this
    // function returns.
    std::unique_ptr<CDBExecutor> executor = TakeScriptExecutor(unit.get());
    // The result is null when the executor is not a script executor, which is why the tests check
    // it before use.
    return std::unique_ptr<CDBExecutor_Script>(dynamic_cast<CDBExecutor_Script*>(executor.release()));
  }
  // Runs before the fixture's members are destroyed, so the records are freed while their database
  // still exists.
  void TearDown() override {
    for (CDBRecord* record : records_) record->Free();
  }

  DbFixture db_;
  vorntest::SchemaWithInclude schema_{u""};
  std::vector<CDBRecord*> records_;
};

template <class Const>
Const* MainConstantOf(const CDBExecutor_Script& executor) {
  // The argument of main is the first parameter of the call node, and its value node is the
  // constant that a typed run fills in. The cast gives null if main takes another type.
  return dynamic_cast<Const*>(executor.CallNode()->GetParams()->GetValue());
}

TEST_F(ExecutorsTest, EachTypedFormHandsItsValueToMain) {
  CDBRecord* wall = Add(u"Wall", {{u"ID", 1}});
  CStream stream;
  CString text(u"abc");
  using Run = std::function<void(CDBExecutor&)>;
  // Each script folds its argument into one number that shows the place of every part. The vector
  // (1, 2, 3) gives 1 * 100 + 2 * 10 + 3 = 123, and the box gives 1 * 10 + 6 = 16 from its first
  // and last coordinate. The int64 value 5 * 2^40 would be cut off in 32 bits. Strings and streams
  // report to other lists, so their expected numbers are empty.
  const struct {
    const char16_t* type;
    const char16_t* body;
    Run run;
    std::vector<double> values;
  } cases[] = {
      {u"int", u"Seen(v);", [&](CDBExecutor& e) { e.Execute(wall, 5); }, {5}},
      {u"int64", u"Seen(v);", [&](CDBExecutor& e) { e.Execute(wall, 5LL << 40); }, {5.0 * (1LL << 40)}},
      {u"double", u"Seen(v);", [&](CDBExecutor& e) { e.Execute(wall, 2.5); }, {2.5}},
      {u"bool", u"if (v) Seen(1); else Seen(0);", [&](CDBExecutor& e) { e.Execute(wall, true); }, {1}},
      {u"vector2d", u"Seen(v.X * 10 + v.Y);", [&](CDBExecutor& e) { e.Execute(wall, CVec2<double>{1, 2}); }, {12}},
      {u"vector3d", u"Seen(v.X * 100 + v.Y * 10 + v.Z);",
       [&](CDBExecutor& e) { e.Execute(wall, CVec3<double>{1, 2, 3}); }, {123}},
      {u"box", u"Seen(v.MinPt.X * 10 + v.MaxPt.Z);",
       [&](CDBExecutor& e) { e.Execute(wall, CBox3<double>{{1, 2, 3}, {4, 5, 6}}); }, {16}},
      {u"string", u"SeenText(v);", [&](CDBExecutor& e) { e.Execute(wall, &text); }, {}},
      {u"stream", u"SeenStream(v);", [&](CDBExecutor& e) { e.Execute(wall, &stream); }, {}},
      // No geometry object exists yet: main gets an empty handle.
      {u"curve2d", u"if (v == 0) Seen(1);", [&](CDBExecutor& e) { e.Execute(wall, static_cast<CCurve2d*>(nullptr)); }, {1}},
      {u"curve3d", u"if (v == 0) Seen(1);", [&](CDBExecutor& e) { e.Execute(wall, static_cast<CCurve3d*>(nullptr)); }, {1}},
      {u"surface", u"if (v == 0) Seen(1);", [&](CDBExecutor& e) { e.Execute(wall, static_cast<CSurface*>(nullptr)); }, {1}},
      {u"polygon", u"if (v == 0) Seen(1);", [&](CDBExecutor& e) { e.Execute(wall, static_cast<CPolygon*>(nullptr)); }, {1}},
      {u"body", u"if (v == 0) Seen(1);", [&](CDBExecutor& e) { e.Execute(wall, static_cast<CBody*>(nullptr)); }, {1}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(os::Utf16ToUtf8Lossy(k.type));
    g_seen.Clear();
    auto executor = Compile(std::u16string(u"void main(") + k.type + u" v) { " + k.body + u" }");
    ASSERT_NE(executor, nullptr);
    k.run(*executor);
    EXPECT_EQ(g_seen.values, k.values);
  }
  g_seen.Clear();
  auto texts = Compile(u"void main(string v) { SeenText(v); }");
  texts->Execute(wall, &text);
  // The cast chooses the string form among the overloads, as a bare nullptr would fit several of
  // them. Main still runs and sees a null handle.
  texts->Execute(wall, static_cast<CString*>(nullptr));
  EXPECT_EQ(g_seen.texts, (std::vector<std::u16string>{u"abc", u"<null>"}));
  auto streams = Compile(u"void main(stream v) { SeenStream(v); }");
  streams->Execute(wall, &stream);
  EXPECT_EQ(g_seen.streams, std::vector<const CStream*>{&stream});

  // A number stays in main's constant after the run.
  auto ints = Compile(u"void main(int v) { Seen(v); }");
  ints->Execute(wall, 42);
  EXPECT_EQ(MainConstantOf<CConstExeNode_Int>(*ints)->Value(), 42);
}

TEST_F(ExecutorsTest, ALentObjectIsGivenBackWithItsCountAlsoWhenTheRunThrows) {
  CDBRecord* wall = Add(u"Wall", {});
  // Two kinds of text are lent: a plain string with a count of 0, and a script string that already
  // has one reference. The count is what tells whether the executor gave back exactly what it
  // took.
  auto* plain = new CString(u"plain");  // nobody references it
  CScriptString* held = new CScriptString(u"held", 4);
  held->Ref();
  auto* stream = new CStream();
  // Taken while held exists, so it is included. An equal count later means that no script string
  // made for a run is left over.
  const int64_t liveTexts = CScriptString::LiveCount();
  for (bool boom : {false, true}) {
    SCOPED_TRACE(boom);
    g_seen.Clear();
    // SeenText comes before Boom, so the text is recorded in both rounds and only the way out of
    // the run differs.
    auto texts = Compile(std::u16string(u"void main(string v) { SeenText(v); ") + (boom ? u"Boom(); }" : u"}"));
    auto streams = Compile(std::u16string(u"void main(stream v) { SeenStream(v); ") + (boom ? u"Boom(); }" : u"}"));
    for (CString* text : {plain, static_cast<CString*>(held)}) {
      if (boom) {
        EXPECT_THROW(texts->Execute(wall, text), const char*);
      } else {
        texts->Execute(wall, text);
      }
      // The constant of main has to be empty again, or the executor would keep pointing to an
      // object that its caller may delete.
      EXPECT_EQ(MainConstantOf<CConstExeNode_String>(*texts)->Value().Get(), nullptr);
    }
    if (boom) {
      EXPECT_THROW(streams->Execute(wall, stream), const char*);
    } else {
      streams->Execute(wall, stream);
    }
    EXPECT_EQ(MainConstantOf<CConstExeNode_Stream>(*streams)->Value().Get(), nullptr);
    EXPECT_EQ(g_seen.texts, (std::vector<std::u16string>{u"plain", u"held"}));
    EXPECT_EQ(g_seen.streams, std::vector<const CStream*>{stream});
    // Each count is back at its value from before the runs, also after the throw. A count left too
    // high would leak the object, and one too low would delete it under its owner.
    EXPECT_EQ(plain->RefCount(), 0);
    EXPECT_EQ(held->RefCount(), 1);
    EXPECT_EQ(stream->RefCount(), 0);
    EXPECT_EQ(CScriptString::LiveCount(), liveTexts);
  }
  // The objects without references are deleted directly. The one with a reference is released with
  // Unref, which matches the Ref at the start.
  delete plain;
  held->Unref();
  delete stream;
}

TEST_F(ExecutorsTest, AStreamHandedToMainReachesTheFieldSetters) {
  CDBRecord* wall = Add(u"Wall", {});
  const char bytes[] = "abcd";
  // The length leaves out the terminator of the literal, so the field is later compared with
  // exactly four bytes.
  CStream stream(bytes, 4);
  auto executor = Compile(
      u"__declspec(dllimport) bool Field_SetStream(void* pField, void* pRecord, stream pValue);"
      u" void main(stream v) { blob.SetStream(v); }");
  ASSERT_NE(executor, nullptr);
  executor->Execute(wall, &stream);
  // Compares the stored bytes, so the field has taken over the content. The stream on the stack
  // has to end with a count of zero, because nothing may refer to it once the test returns.
  EXPECT_TRUE(F(u"Wall", u"blob")->SameStreamValue(wall, bytes, 4));
  EXPECT_EQ(stream.RefCount(), 0);
}

TEST_F(ExecutorsTest, ATypedRunWhoseMainDoesNotTakeTheValueThrowsAndRunsNothing) {
  CDBRecord* wall = Add(u"Wall", {});
  CString text(u"t");
  using Run = std::function<void(CDBExecutor&)>;
  // No conversion is made between the value and main's parameter: an int is refused by a double,
  // and an int64 by an int. Main needs exactly one parameter. The type is checked even for null
  // objects, so a null 3D curve does not pass as a 2D one.
  const struct {
    const char16_t* main;
    Run run;
  } cases[] = {
      {u"void main(double v) { Seen(v); }", [&](CDBExecutor& e) { e.Execute(wall, 5); }},
      {u"void main(int v) { Seen(v); }", [&](CDBExecutor& e) { e.Execute(wall, 5.0); }},
      {u"void main(int v) { Seen(v); }", [&](CDBExecutor& e) { e.Execute(wall, 5LL); }},
      {u"void main(int a, int b) { Seen(a); }", [&](CDBExecutor& e) { e.Execute(wall, 5); }},
      {u"void main() { Seen(1); }", [&](CDBExecutor& e) { e.Execute(wall, true); }},
      {u"void main(int v) { Seen(v); }", [&](CDBExecutor& e) { e.Execute(wall, &text); }},
      {u"void main(string v) { Seen(1); }", [&](CDBExecutor& e) { e.Execute(wall, static_cast<CStream*>(nullptr)); }},
      {u"void main(vector3d v) { Seen(1); }", [&](CDBExecutor& e) { e.Execute(wall, CVec2<double>{}); }},
      {u"void main(curve2d v) { Seen(1); }", [&](CDBExecutor& e) { e.Execute(wall, static_cast<CCurve3d*>(nullptr)); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(os::Utf16ToUtf8Lossy(k.main));
    auto executor = Compile(k.main);
    ASSERT_NE(executor, nullptr);
    try {
      k.run(*executor);
      ADD_FAILURE() << "no throw";
    } catch (const char* message) {
      EXPECT_STREQ(message, "数据类型错误");
    }
    // The list is not cleared inside the loop, so it stays empty only if none of the scripts so
    // far has run.
    EXPECT_TRUE(g_seen.values.empty());
    EXPECT_EQ(text.RefCount(), 0);
  }
  // An executor built without the call of main has nothing to hand a value to.
  auto plain = Compile(u"void main(int v) { Seen(v); }");
  CExeNodeCloneInfo clone;
  // Clones the tree and passes null for the call node. Typed runs find no constant to write to and
  // throw, while the plain run works and main sees 0, the constant's value before any run has set
  // it.
  CDBExecutor_Script callless(plain->Root()->Clone(clone), plain->RecordSlot(), plain->FrameSize(), nullptr);
  EXPECT_THROW(callless.Execute(wall, 1), const char*);
  callless.Execute(wall);
  EXPECT_EQ(g_seen.values, std::vector<double>{0});
}

TEST_F(ExecutorsTest, FilterSlotsListTheRecordsRelatedToEachRecordRun) {
  CDBRecord* first = Add(u"Wall", {{u"ID", 1}, {u"n", 1}});
  CDBRecord* second = Add(u"Wall", {{u"ID", 2}, {u"n", 1}});
  CDBRecord* lonely = Add(u"Wall", {{u"ID", 3}});
  CDBRecord* w1 = Add(u"Window", {{u"WallID", 1}, {u"z", 10}});
  CDBRecord* w2 = Add(u"Window", {{u"WallID", 2}, {u"z", 5}});
  CDBRecord* w3 = Add(u"Window", {{u"WallID", 1}, {u"z", 20}});
  // Count, first and second z are packed into one number. For wall 1 this is 2 * 1000 + 10 + 20 =
  // 2030. Wall 2 has one window, so w[1].z reads as 0 and the result is 1005. A wall without
  // windows gives 0.
  auto executor = Compile(
      u"view w(Window, \"Window.WallID == ID\");"
      u" void main() { Peek(); Seen(w.Count() * 1000 + w[0].z + w[1].z); int k = n; }");
  ASSERT_NE(executor, nullptr);
  // The filter first, then the read of n stored in k: its own record.
  ASSERT_EQ(executor->ViewCount(), 2);
  EXPECT_NE(dynamic_cast<CDBExecutorView_Query*>(executor->View(0)), nullptr);
  EXPECT_EQ(executor->ThisRecordViewIndex(), 1);
  EXPECT_EQ(executor->View(1)->Table(), T(u"Wall"));
  // The slot is an offset in the run's memory and is fixed by the compiled script, so it is set
  // once for all the runs below.
  g_seen.peekSlot = executor->View(0)->FillSlot();

  const struct {
    CDBRecord* wall;
    std::vector<CDBRecord*> windows;
    std::vector<double> values;
  } cases[] = {
      {first, {w1, w3}, {2030}},
      {second, {w2}, {1005}},
      {lonely, {}, {0}},
  };
  for (const auto& k : cases) {
    g_seen.Clear();
    executor->Execute(k.wall);
    EXPECT_EQ(g_seen.values, k.values);
    ASSERT_EQ(g_seen.count, static_cast<int32_t>(k.windows.size()));
    // An empty filter has a null entry pointer as well as a count of 0. Code that reads the slot
    // has to look at the count first.
    EXPECT_EQ(g_seen.entriesNull, k.windows.empty());
    for (size_t i = 0; i < k.windows.size(); ++i) {
      // The first part of an entry is the index of its view in the executor, 0 here. The records
      // come in the order in which they were added.
      EXPECT_EQ(g_seen.entries[i].first, 0);
      EXPECT_EQ(g_seen.entries[i].second, k.windows[i]->Addr());
    }
  }

  // With a read of its own record met first, the filter's view comes
  // second and its entries carry index 1.
  auto* read = new CDBFieldExeNode_Int(new CDBField*[1]{F(u"Wall", u"n")}, 1, executor->RecordSlot());
  // Views are collected in the order of the tree, so the read placed in front takes index 0. The
  // count stays at 2, because the read of n in the cloned script shares that view of the record.
  auto* root = new CSentencesExeNode(2);
  root->AddChild(read);
  CExeNodeCloneInfo clone;
  root->AddChild(executor->Root()->Clone(clone));
  CDBExecutor_Script reordered(root, executor->RecordSlot(), executor->FrameSize(), nullptr);
  ASSERT_EQ(reordered.ViewCount(), 2);
  EXPECT_EQ(reordered.ThisRecordViewIndex(), 0);
  // The slot to peek at stays valid, since the cloned tree keeps the offsets of the original
  // script.
  g_seen.Clear();
  reordered.Execute(first);
  ASSERT_EQ(g_seen.count, 2);
  EXPECT_EQ(g_seen.entries[0].first, 1);
  EXPECT_EQ(g_seen.entries[1].first, 1);
}

TEST_F(ExecutorsTest, AScriptWithoutRecordSlotOrViewsRunsWithNothingStored) {
  CDBRecord* wall = Add(u"Wall", {{u"n", 7}});
  auto own = Compile(u"void main() { Seen(n + 1); }");
  ASSERT_NE(own->RecordSlot(), kMissingSlot);
  own->Execute(wall);
  // The same tree without the slot: the record is not stored, the read finds none.
  CExeNodeCloneInfo clone;
  // With the slot missing, n reads as 0, so this run reports 0 + 1 = 1 where the first reported 7
  // + 1 = 8.
  CDBExecutor_Script slotless(own->Root()->Clone(clone), kMissingSlot, own->FrameSize(), nullptr);
  slotless.Execute(wall);
  EXPECT_EQ(g_seen.values, (std::vector<double>{8, 1}));

  g_seen.Clear();
  auto bare = Compile(u"void main() { Seen(3); }");
  EXPECT_EQ(bare->ViewCount(), 0);
  EXPECT_EQ(bare->ThisRecordViewIndex(), -1);
  bare->Execute(wall);
  // A script that reads no record may also be run with a null one.
  bare->Execute(nullptr);
  EXPECT_EQ(g_seen.values, (std::vector<double>{3, 3}));
}

TEST_F(ExecutorsTest, TriggersAndResolversFillTheirFiltersForTheRecordTheyRunOn) {
  CDBRecord* first = Add(u"Wall", {{u"ID", 1}});
  CDBRecord* second = Add(u"Wall", {{u"ID", 2}});
  Add(u"Window", {{u"WallID", 1}});
  Add(u"Window", {{u"WallID", 1}});
  Add(u"Window", {{u"WallID", 2}});
  const std::u16string view = u"view w(Window, \"Window.WallID == ID\"); ";

  CDBTrigger* trigger = F(u"Wall", u"n")->AddAfterUpdateRecordTrigger();
  ASSERT_NE(trigger, nullptr);
  CCompilerErrorList errors;
  // The script writes to c and not to n, so it does not set off its own trigger again.
  const std::u16string code = vorntest::kPutDeclaration + view + u"void main() { c.Put(w.Count() * 10 + n); }";
  trigger->SetCode(code.c_str(), errors, true);
  ASSERT_EQ(errors.Count(), 0);
  ASSERT_NE(dynamic_cast<CDBExecutor_Script*>(trigger->Executor()), nullptr);
  EXPECT_EQ(trigger->Executor()->ViewCount(), 1);
  // Setting n runs the trigger on that record, and the filter has to be filled for it anew: 2 * 10
  // + 4 = 24 for the first wall and 1 * 10 + 6 = 16 for the second.
  ASSERT_TRUE(F(u"Wall", u"n")->SetInteger(first, 4));
  ASSERT_TRUE(F(u"Wall", u"n")->SetInteger(second, 6));
  EXPECT_EQ(F(u"Wall", u"c")->GetInteger(first), 24);
  EXPECT_EQ(F(u"Wall", u"c")->GetInteger(second), 16);

  const std::u16string resolver = kNatives + view + u"void main() { Seen(w.Count()); }";
  F(u"Wall", u"c")->SetResolverScript(resolver.c_str(), errors);
  ASSERT_EQ(errors.Count(), 0);
  ASSERT_NE(F(u"Wall", u"c")->Resolver(), nullptr);
  // The resolver is run directly on each record, and the counts 2 and 1 show that the second run
  // does not reuse the filter of the first.
  F(u"Wall", u"c")->Resolver()->Execute(first);
  F(u"Wall", u"c")->Resolver()->Execute(second);
  EXPECT_EQ(g_seen.values, (std::vector<double>{2, 1}));
}

TEST_F(ExecutorsTest, TwoThreadsRunOneExecutorAtOnceWithTypedRunsTakingTurns) {
  auto executor = Compile(u"void main(int v) { Seen(v); }");
  ASSERT_NE(executor, nullptr);
  constexpr int kRuns = 200;
  // One thread passes 1 to 200 and the other 201 to 400, so every typed value is unique and a lost
  // or mixed-up one would be absent from the list. Plain runs are mixed in between, and they
  // report whatever the constant holds.
  auto work = [&](int first) {
    for (int i = 0; i < kRuns; ++i) {
      executor->Execute(nullptr, first + i);
      executor->Execute(nullptr);
    }
  };
  std::thread a(work, 1);
  std::thread b(work, 1 + kRuns);
  // Both threads have ended before the values are read, so the list can be copied without its
  // lock.
  a.join();
  b.join();
  std::vector<double> values = g_seen.values;
  // Two threads with 200 rounds of two runs each give 800 values.
  ASSERT_EQ(values.size(), static_cast<size_t>(4 * kRuns));
  // Sorting is needed for the binary search. The test asks only that each typed value is present,
  // because the plain runs add values of their own.
  std::sort(values.begin(), values.end());
  // Every typed run saw its own value.
  for (int v = 1; v <= 2 * kRuns; ++v) EXPECT_TRUE(std::binary_search(values.begin(), values.end(), v)) << v;
  // Threads that ended left no copy behind; this one keeps its own.
  EXPECT_EQ(executor->ThreadCopyCount(), 0);
  // Two runs on the same thread leave one copy, so the second run reuses the copy made by the
  // first.
  executor->Execute(nullptr);
  executor->Execute(nullptr);
  EXPECT_EQ(executor->ThreadCopyCount(), 1);
}

}  // namespace
