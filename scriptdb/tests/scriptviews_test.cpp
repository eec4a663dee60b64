// Views, models and macro calls compiled from scripts against a database,
// and the compiled trees run with their filter slots filled as the
// calculation engine fills them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler/compilerinfo.h"
#include "compiler/nonterminalinfo.h"
#include "compiler/regview.h"
#include "compiler/vorncompiler.h"
#include "field/field.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/flownodes.h"
#include "platform/exevo/fusednodes.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/utilon/bytes.h"
#include "scriptdb/dbschema.h"
#include "scriptdb/macronodes.h"
#include "scriptdb/relfilter.h"
#include "scriptdb/thisfieldrecord.h"
#include "scriptdb/viewnodes.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;
using vorntest::ForeignKeyTo;
using vorntest::PrimaryKey;

// Compiles scripts against a small database of walls and windows and runs the resulting trees
// without the calculation engine. Compile gives a unit, ErrorOf its message, and RunInt builds a
// frame of the unit's size, fills the slots that FillOffsets finds and executes the program. The
// test itself chooses the records listed in the slots, so a view's condition is compiled but does
// not select them. All slots point into items_, which each Fill rewrites, so the slots of one run
// must list the same records.
class ScriptViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDatabaseCompilerSchema();
    vorntest::SchemaBuilder(db_)
        .Table(u"Wall").Int(u"ID", PrimaryKey).Int(u"Height")
        .Table(u"Window").Int(u"WallID", ForeignKeyTo(u"Wall")).Double(u"Width").FileAddressField(u"At")
        .Build();
    // A property table, for the condition that reads a value without a record slot.
    ASSERT_GE(db_->AddTable(u"Site", TABLETYPE_PROP), 0);
    ASSERT_GE(T(u"Site")->AddField(u"Level", FIELDTYPE_INT), 0);
    walls_ = {Add(u"Wall", {{u"ID", 1}, {u"Height", 300}}), Add(u"Wall", {{u"ID", 2}, {u"Height", 250}})};
    // The keys are crossed: window 0 belongs to wall 2 of height 250 and window 1 to wall 1 of
    // height 300. A read that took the wall with the window's own index would give the wrong
    // height.
    windows_ = {Add(u"Window", {{u"WallID", 2}}), Add(u"Window", {{u"WallID", 1}})};
  }

  CDBTable* T(const std::u16string& name) { return db_->GetTable(name.c_str()); }
  FileAddress Add(const std::u16string& table, std::vector<std::pair<std::u16string, int>> ints) {
    CDBTable* t = T(table);
    // The cells are set between NewRecord and AddRecord, so the record enters the table with its
    // key in place. The guard frees the record map on return; the tests keep the address and map
    // it again when needed.
    const FileAddress at = t->NewRecord();
    RecordFreeGuard r(t->CreateRecordMap(at));
    for (const auto& [name, v] : ints) EXPECT_TRUE(vorntest::Field(db_, table, name)->SetInteger(r.get(), v));
    EXPECT_TRUE(t->AddRecord(at, true));
    return at;
  }
  void AddMacro(const std::u16string& table, const std::u16string& name, const std::u16string& text) {
    // The messages are dropped on purpose: a macro that does not compile is stored too, and the
    // tests on broken macros count on that.
    CCompilerErrorList errors;
    ASSERT_GE(T(table)->AddMacro(name.c_str(), text.c_str(), errors), 0);
  }
  std::unique_ptr<CCompilerInfo> Compile(const std::u16string& text, const std::u16string& table = u"Wall",
                                         CompilerToken start = START_CALC) {
    // The null argument means that the script belongs to no field; a test that needs one calls
    // g_Compiler itself. The caller owns the unit, also when the compile failed.
    return std::unique_ptr<CCompilerInfo>(g_Compiler.Compile(text.c_str(), db_.get(), T(table), nullptr, start));
  }
  static std::u16string ErrorOf(CCompilerInfo* unit) {
    // A failed compile still gives a unit, whose result is then an error node. The empty string
    // means that there is no such node, so tests check it before they use the program.
    auto* error = dynamic_cast<CNonterminalInfo_Error*>(unit->GetNonterminalInfo(false));
    return error ? error->Message() : u"";
  }
  static CProgramExeNode* Program(CCompilerInfo* unit) {
    CNonterminalInfo* value = unit->GetNonterminalInfo(false);
    // Null when the unit's result is not a program, as after an error.
    return value ? dynamic_cast<CProgramExeNode*>(value->GetExeNode(false)) : nullptr;
  }
  // Lists the records in the filter slot at offset of the run.
  void Fill(CExeNodeRuntimeInfo& run, int32_t offset, const std::vector<FileAddress>& listed) {
    // A slot holds the record count at byte 8 and the pointer to the items at byte 16, which makes
    // 24 bytes. The frame receives a bare pointer, so items_ must stay untouched until the run is
    // over.
    items_.clear();
    for (const FileAddress& at : listed) items_.push_back({0, at});
    utilon::Store<int32_t>(run.GetData() + offset + 8, static_cast<int32_t>(listed.size()));
    utilon::Store<DBRelGraphRecordFromItem*>(run.GetData() + offset + 16, items_.empty() ? nullptr : items_.data());
  }
  // Runs the program of a unit on the current record, its filter slots
  // listing the given records; the int main returned.
  int32_t RunInt(CCompilerInfo* unit, const std::vector<FileAddress>& listed, CDBRecord* current = nullptr) {
    CExeNodeRuntimeInfo run;
    run.BeginRun(static_cast<int32_t>(unit->GlobalSize()));
    // Each slot has to be filled before Execute, since the program takes its lists from the frame.
    for (int32_t offset : FillOffsets(unit)) Fill(run, offset, listed);
    // A negative offset means that the unit has no place for a current record; the one given is
    // then ignored.
    if (current && unit->MainTableOffset() >= 0) utilon::Store(run.GetData() + unit->MainTableOffset(), current);
    // Program is null for a unit that failed, so callers must have checked ErrorOf.
    Program(unit)->Execute(&run);
    // Read before EndRun closes the run that holds it.
    const int32_t result = run.GetReturnInt();
    run.EndRun();
    return result;
  }
  // Where the engine fills the lists: the program's define nodes and the
  // slots its macro calls map.
  static std::vector<int32_t> FillOffsets(CCompilerInfo* unit) {
    std::vector<int32_t> out;
    CProgramExeNode* program = Program(unit);
    // The define nodes are direct children of the program, so one level is enough for them. Macro
    // calls can stand anywhere in an expression and need the walk below.
    for (int32_t i = 0; program && i < program->GetChildCount(); ++i) {
      if (auto* d = dynamic_cast<CDBRelFilterDefineExeNode*>(program->GetChild(i))) out.push_back(d->m_FillOffset);
    }
    Walk(program, [&](CExeNode* n) {
      // A call has one mapping for each relation filter it passes on; callerOffset is the slot in
      // the calling script's frame, where the list has to be put.
      if (auto* call = dynamic_cast<CExecuteMacroExeNode*>(n))
        for (int32_t m = 0; m < call->MappingCount(); ++m) out.push_back(call->Mapping(m).callerOffset);
    });
    return out;
  }
  template <class F>
  static void Walk(CExeNode* node, F&& f) {
    if (!node) return;
    // The walk goes on from what FusedSource returns, so f is given the plain node types that the
    // tests look for and not the fused ones.
    node = exevo::FusedSource(node);
    f(node);
    // Visits a node before its children, and goes down only through these three shapes; any other
    // node ends its branch.
    if (auto* one = dynamic_cast<COneChildExeNode*>(node)) Walk(one->GetChild(), f);
    if (auto* two = dynamic_cast<CTwoChildExeNode*>(node)) {
      Walk(two->GetLeft(), f);
      Walk(two->GetRight(), f);
    }
    if (auto* many = dynamic_cast<CMultiChildExeNode*>(node))
      for (int32_t i = 0; i < many->GetChildCount(); ++i) Walk(many->GetChild(i), f);
  }

  vorntest::DbFixture db_;
  std::vector<FileAddress> walls_, windows_;
  std::vector<DBRelGraphRecordFromItem> items_;
};

// Compares the same program with and without a view. The difference in frame size must be exactly
// one filter slot of 24 bytes, and the node that defines the filter must be the program's first
// child.
TEST_F(ScriptViewsTest, AViewDeclarationReservesAFilterSlotAndHeadsTheProgram) {
  auto plain = Compile(u"int main() { return 1; }");
  auto viewed = Compile(u"view w(Window, \"1 == 1\"); int main() { return w.Count(); }");
  ASSERT_EQ(ErrorOf(viewed.get()), u"");
  EXPECT_EQ(viewed->GlobalSize(), plain->GlobalSize() + 24);
  auto* define = dynamic_cast<CDBRelFilterDefineExeNode*>(Program(viewed.get())->GetChild(0));
  ASSERT_NE(define, nullptr);
  EXPECT_EQ(define->m_Table, T(u"Window"));
  // The list is filled directly into the slot that the script reads. A macro's define may have the
  // two apart.
  EXPECT_EQ(define->m_FillOffset, define->m_SlotOffset);
  EXPECT_EQ(define->m_ThisRecordOffset, kExeUnpatchedOffset) << "the condition reads no record";
  EXPECT_EQ(define->m_CandidateRecordOffset, kExeUnpatchedOffset);
  EXPECT_GE(define->m_ConditionSize, 16);
  EXPECT_EQ(RunInt(viewed.get(), windows_), 2);
  EXPECT_EQ(RunInt(viewed.get(), {}), 0);
}

// A bare name in a condition is read from the script's own table and needs the slot of the current
// record; a name with "Window." is read from the record being tested and needs the candidate's.
// Each row says which of the two must be present.
TEST_F(ScriptViewsTest, AConditionsRecordSlotsBecomeTheDefinesOffsets) {
  const struct {
    const char16_t* condition;
    bool self, candidate;
  } cases[] = {
      {u"Window.WallID == ID", true, true},
      {u"Window.Width > 1", false, true},
      {u"Height > 1", true, false},
      {u"Site.Level == Height", true, false},  // a property table needs no slot
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.condition, k.condition + std::char_traits<char16_t>::length(k.condition)));
    auto plain = Compile(u"int main() { return 0; }");
    auto unit = Compile(std::u16string(u"view w(Window, \"") + k.condition + u"\"); int main() { return w.Count(); }");
    ASSERT_EQ(ErrorOf(unit.get()), u"");
    // The growth is 24 bytes whichever record slots the condition uses, so those slots are not
    // taken from the script's frame.
    EXPECT_EQ(unit->GlobalSize(), plain->GlobalSize() + 24);
    auto* define = dynamic_cast<CDBRelFilterDefineExeNode*>(Program(unit.get())->GetChild(0));
    ASSERT_NE(define, nullptr);
    EXPECT_EQ(define->m_ThisRecordOffset != kExeUnpatchedOffset, k.self);
    EXPECT_EQ(define->m_CandidateRecordOffset != kExeUnpatchedOffset, k.candidate);
    if (k.self && k.candidate) {
      // With a shared offset one record would overwrite the other, and the comparison would read a
      // single record twice.
      EXPECT_NE(define->m_ThisRecordOffset, define->m_CandidateRecordOffset);
    }
    EXPECT_GE(define->m_ConditionSize, 16);
  }
  // Wall is the script's own table, yet its name is refused as a prefix here: own fields have to
  // be written bare in a condition.
  auto other = Compile(u"view w(Window, \"Wall.Height == 1\"); int main() { return 0; }");
  EXPECT_EQ(ErrorOf(other.get()), u"过滤器表达式不能使用其他表中的数据");
  auto broken = Compile(u"view w(Window, \"Window.Nope == 1\"); int main() { return 0; }");
  EXPECT_NE(ErrorOf(broken.get()), u"") << "the condition's own error";
}

TEST_F(ScriptViewsTest, AMacroCalledThroughAKeyReadsThroughTheKey) {
  AddMacro(u"Wall", u"Tall", u"int main() { return Height * 2; }");
  AddMacro(u"Wall", u"Viewing", u"view w(Window, \"1 == 1\"); int main() { return w.Count(); }");
  auto unit = Compile(u"int main() { return WallID~.Tall + 1; }", u"Window");
  ASSERT_EQ(ErrorOf(unit.get()), u"");
  for (int i : {0, 1}) {
    RecordFreeGuard window(T(u"Window")->CreateRecordMap(windows_[i]));
    // Window 0 leads to the wall of height 250, so 250 * 2 + 1 = 501; window 1 leads to 300 and
    // gives 601. The macro must have run on the wall and not on the window.
    EXPECT_EQ(RunInt(unit.get(), {}, window.get()), i == 0 ? 501 : 601);
  }
  const struct {
    const char16_t* text;
    CompilerToken start;
    const char16_t* message;
  } cases[] = {
      {u"int main() { return WallID~.Viewing; }", START_CALC, u"不能调用带视图的宏"},
      {u"int main() { return WallID~.Tall; }", START_MACRO, u"宏中不支持该宏调用方式"},
  };
  // Two limits of a call through a key: the macro may have no views, and the calling text may not
  // itself be compiled as a macro. The second row calls the same macro that worked above, so only
  // the start token makes the difference.
  for (const auto& k : cases) {
    auto failed = Compile(k.text, u"Window", k.start);
    EXPECT_EQ(ErrorOf(failed.get()), k.message);
  }
}

TEST_F(ScriptViewsTest, ARegisteredRecordsLayoutCompilesOnATable) {
  // Null functions are enough, as only the layout is looked at and no object is made. The tests
  // share g_Compiler and do not take registrations back, so a new test should register names of
  // its own.
  g_Compiler.BeginRegisterRecord(u"WindowFacts", nullptr, nullptr);
  g_Compiler.RegisterRecordProp(u"w", u"Width");
  g_Compiler.RegisterRecordProp(u"h", u"WallID~.Height");
  g_Compiler.EndRegisterRecord();
  CRegisterRecord* record = g_Compiler.FindRegRecord(u"WindowFacts");
  ASSERT_NE(record, nullptr);
  // Registration stores the paths as text; they are resolved here, against a given table, and a
  // path that does not fit is thrown as an int.
  ASSERT_NO_THROW(record->InitFields(T(u"Window")));
  const RegRecordLayout* layout = record->CurrentLayout();
  ASSERT_NE(layout, nullptr);
  ASSERT_EQ(layout->entryCount, 2);
  // "Width" is one step and "WallID~.Height" two: the key, then the field of the table it leads
  // to.
  EXPECT_EQ(layout->pathLengths, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(layout->paths[1][1], vorntest::Field(db_, u"Wall", u"Height"));
  EXPECT_THROW(record->InitFields(T(u"Wall")), int) << "Wall has no Width";
}

TEST_F(ScriptViewsTest, IndexedReadsFollowKeysOfTheListedRecords) {
  auto unit = Compile(
      u"view w(Window, \"1 == 1\");\n"
      u"int main() { int s = 0; for (int i = 0; i < w.Count(); i++) s = s * 1000 + w[i].WallID~.Height; return s; }");
  ASSERT_EQ(ErrorOf(unit.get()), u"");
  // The sum grows as 0 * 1000 + 250 and then 250 * 1000 + 300 = 250300, so the result shows both
  // heights and the order in which the records were listed.
  EXPECT_EQ(RunInt(unit.get(), windows_), 250300);
  EXPECT_EQ(RunInt(unit.get(), {windows_[1]}), 300);
  auto outside = Compile(u"view w(Window, \"1 == 1\"); int main() { return w[5].WallID + w[-1].WallID; }");
  ASSERT_EQ(ErrorOf(outside.get()), u"");
  // Both the index past the end and the negative one compile and read as 0, so the sum is 0.
  EXPECT_EQ(RunInt(outside.get(), windows_), 0) << "indexes outside the list read empty values";
}

TEST_F(ScriptViewsTest, ViewExpressionsAreRefusedWithTheirMessages) {
  // Neither macro compiles, but both are stored. The failure appears when a script names them, as
  // the caller's own message.
  AddMacro(u"Wall", u"Broken", u"int main() { return ; ");
  AddMacro(u"Wall", u"Loop", u"int main() { return Loop + 1; }");
  const struct {
    const char16_t* body;
    const char16_t* message;
  } cases[] = {
      {u"return w.Size();", u"view不支持该函数"},
      {u"return w[1.5].Width;", u"非法的下标访问"},
      {u"return w[0].Nope;", u"字段不存在"},
      {u"return w[0].Width~.ID;", u"只有外键字段才支持该操作"},
      {u"return w[0].At;", u"暂不支持该字段类型"},
      {u"return w.Width.Scale();", u"不支持函数访问"},
      {u"return w[0.5].GetTable();", u"非法的下标访问"},
      {u"return Wall(w[0].Width~).ID;", u"只有外键字段才支持该操作"},
      {u"return Broken;", u"宏编译错误"},
      {u"return Loop;", u"宏编译错误"},  // a macro calling itself has no unit while it compiles
  };
  // Each body follows the same valid view, so the message can only come from the body.
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.body, k.body + std::char_traits<char16_t>::length(k.body)));
    auto unit = Compile(std::u16string(u"view w(Window, \"1 == 1\"); int main() { ") + k.body + u" }");
    EXPECT_EQ(ErrorOf(unit.get()), k.message);
  }
}

TEST_F(ScriptViewsTest, MacrosRunInFreshFramesAndLeaveTheCallersFrame) {
  AddMacro(u"Wall", u"Seven", u"int g; int main() { g = g + 1; return g * 7; }");
  auto unit = Compile(u"int h = 5; int main() { int r = Seven + Seven; return r * 100 + h; }");
  ASSERT_EQ(ErrorOf(unit.get()), u"");
  // Each call starts with g at 0 and returns 7, so the result is (7 + 7) * 100 + 5 = 1405. Had g
  // kept its value, the second call would return 14 and the result would be 2105. The 5 shows that
  // the caller's h was not overwritten.
  EXPECT_EQ(RunInt(unit.get(), {}), 1405);
  EXPECT_EQ(RunInt(unit.get(), {}), 1405) << "nothing of a run stays";
}

TEST_F(ScriptViewsTest, AStringResultOutlivesTheMacrosRun) {
  AddMacro(u"Wall", u"Text", u"string main() { return \"ab\" + \"cd\"; }");
  auto unit = Compile(u"string main() { return Text; }");
  ASSERT_EQ(ErrorOf(unit.get()), u"");
  exevo::ObjRef value;
  {
    CExeNodeRuntimeInfo run;
    run.BeginRun(static_cast<int32_t>(unit->GlobalSize()));
    Program(unit.get())->Execute(&run);
    // The reference is taken while the run is open, and the text is read only after the run has
    // ended and its frame object is gone. The result must therefore keep itself alive.
    value = run.GetReturnObject();
    run.EndRun();
  }
  ASSERT_TRUE(value);
  size_t length = 0;
  const char16_t* text = value.Get()->GetText(length);
  EXPECT_EQ(std::u16string(text, length), u"abcd");
}

TEST_F(ScriptViewsTest, AMacrosViewsAreFilledThroughTheCallersFrame) {
  AddMacro(u"Wall", u"Openings", u"view w(Window, \"1 == 1\"); int main() { return w.Count() * 10 + w[0].WallID; }");
  auto plain = Compile(u"int main() { return 0; }");
  auto unit = Compile(u"int main() { return Openings; }");
  ASSERT_EQ(ErrorOf(unit.get()), u"");
  EXPECT_EQ(unit->GlobalSize(), plain->GlobalSize() + 24) << "a slot of the caller for the macro's view";
  // The script has no define node of its own, so the one offset found comes from the mapping of
  // the macro call.
  EXPECT_EQ(FillOffsets(unit.get()).size(), 1u);
  // Two records listed and the first window's key 2 give 2 * 10 + 2 = 22; window 1 alone gives 1 *
  // 10 + 1 = 11.
  EXPECT_EQ(RunInt(unit.get(), windows_), 22);
  EXPECT_EQ(RunInt(unit.get(), {windows_[1]}), 11);
}


TEST_F(ScriptViewsTest, AModelHoldsItsViewsInOrderUnderTheirNames) {
  auto unit = Compile(
      u"view w(Window, \"1 == 1\");\n"
      u"model m { a: w(Width, h: WallID~.Height); this(Height); };\n"
      u"int main() { return Height; }");  // names resolve on the script's own table again
  ASSERT_EQ(ErrorOf(unit.get()), u"");
  CNonterminalInfo_ModelDefine* define = unit->FirstModelDefine();
  ASSERT_NE(define, nullptr);
  EXPECT_EQ(define->m_Name, u"m");
  auto* node = dynamic_cast<CDBModelExeNode*>(define->GetExeNode(false));
  ASSERT_NE(node, nullptr);

  CExeNodeRuntimeInfo run;
  run.BeginRun(static_cast<int32_t>(unit->GlobalSize()));
  for (int32_t offset : FillOffsets(unit.get())) Fill(run, offset, windows_);
  RecordFreeGuard wall(T(u"Wall")->CreateRecordMap(walls_[0]));
  // The view made by this() lists the record in this slot, so it has to be stored before
  // CreateModel runs.
  utilon::Store(run.GetData() + unit->MainTableOffset(), wall.get());
  // Declared after the wall's guard, so that the model is destroyed before the record that one of
  // its views lists.
  std::unique_ptr<CDBModel> model(static_cast<CDBModel*>(node->CreateModel(&run)));
  ASSERT_EQ(model->ViewCount(), 2);
  CDBView* a = model->GetView(u"a");
  ASSERT_EQ(a, model->GetView(0));
  // A view written without a name in the model has a null name and can be reached by its index
  // alone.
  EXPECT_EQ(model->GetView(1)->Name(), nullptr);
  EXPECT_EQ(a->RecordCount(), 2);
  EXPECT_EQ(a->FindFieldView(u"h"), 1);
  // Row 0 is window 0, whose key leads to wall 2, hence 250 in column 1.
  EXPECT_EQ(a->GetInteger(0, 1), 250);
  EXPECT_TRUE(a->GetNull(1, 0)) << "no width was set";
  EXPECT_EQ(model->GetView(1)->RecordCount(), 1);
  EXPECT_EQ(model->GetView(1)->GetInteger(0, 0), 300) << "this() lists the current record";

  // The columns of w are resolved on its own table Window, so a field named through Wall is
  // refused.
  auto wrong = Compile(u"view w(Window, \"1 == 1\"); model m { w(Wall.Height); }; int main() { return 0; }");
  EXPECT_EQ(ErrorOf(wrong.get()), u"非法的视图字段");
}


// A "Field_" native: the hidden field and record, doubled; -1 without a record.
int32_t FieldTwice(void* block) {
  CDBField* field;
  CDBRecord* record;
  // The arguments lie in the block at steps of eight bytes: the field first, then the record.
  std::memcpy(&field, block, 8);
  std::memcpy(&record, static_cast<char*>(block) + 8, 8);
  return record ? field->GetInteger(record) * 2 : -1;
}

TEST_F(ScriptViewsTest, FieldCallsOnAListedRecordPassItsFieldAndRecord) {
  // A function registered as "Field_Twice" is called as Twice() on a field expression, which
  // supplies the two hidden arguments.
  g_Compiler.RegisterFunc(u"Field_Twice", reinterpret_cast<void*>(&FieldTwice));
  const std::u16string decl = u"__declspec(dllimport) int Field_Twice(void* pField, void* pRecord);\n"
                              u"view w(Window, \"1 == 1\");\n";
  auto unit = Compile(decl + u"int main() { return w[0].WallID~.Height.Twice() * 1000 + w[7].WallID.Twice(); }");
  ASSERT_EQ(ErrorOf(unit.get()), u"");
  // The first call gets Height of wall 2 and returns 500; the second has no record and returns -1,
  // so the total is 499999. The key was followed before the call, as the native sees the wall's
  // field and the wall's record.
  EXPECT_EQ(RunInt(unit.get(), windows_), 500 * 1000 - 1) << "an index outside the list passes no record";
  auto unknown = Compile(decl + u"int main() { return w[0].WallID.Thrice(); }");
  EXPECT_EQ(ErrorOf(unknown.get()), u"非法的函数调用");
}


struct HostRecord : CDBView {};
// The same object goes out in two forms: as a view for the compiled tree and as an untyped handle
// to be given back when it is freed.
void* CreateHostRecord(CDBView*& view) {
  auto* host = new HostRecord;
  view = host;
  return host;
}
// The cast must name the type whose pointer became the handle in CreateHostRecord; change the two
// together.
void FreeHostRecord(void* object) { delete static_cast<HostRecord*>(object); }

TEST_F(ScriptViewsTest, NamingARegisteredRecordBuildsAViewOfTheCurrentRecord) {
  g_Compiler.BeginRegisterRecord(u"Opening", CreateHostRecord, FreeHostRecord);
  g_Compiler.RegisterRecordProp(u"h", u"WallID~.Height");
  g_Compiler.EndRegisterRecord();
  auto unit = Compile(u"int main() { Opening; Opening; return 0; }", u"Window");
  ASSERT_EQ(ErrorOf(unit.get()), u"");
  std::vector<CThisRecordExeNode_Register*> nodes;
  Walk(Program(unit.get()), [&](CExeNode* n) {
    if (auto* r = dynamic_cast<CThisRecordExeNode_Register*>(n)) nodes.push_back(r);
  });
  ASSERT_GE(nodes.size(), 2u) << "each naming compiles the record again";
  CExeNodeRuntimeInfo run;
  run.BeginRun(static_cast<int32_t>(unit->GlobalSize()));
  RecordFreeGuard window(T(u"Window")->CreateRecordMap(windows_[0]));
  // The node reads its record from the frame, so the slot must be filled before CreateView is
  // called.
  utilon::Store(run.GetData() + nodes[0]->RecordOffset(), window.get());
  CDBView* view = nullptr;
  void* object = nodes[0]->CreateView(&run, view);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->FindFieldView(u"Height"), 0) << "a column known by its last field";
  // Window 0 leads to wall 2, whose height is 250. The column is found by "Height" although it was
  // registered as "h".
  EXPECT_EQ(view->GetInteger(0, 0), 250);
  // FreeView takes the handle that CreateView returned, not the view.
  nodes[0]->FreeView(object);

  auto wrong = Compile(u"int main() { Opening; return 0; }", u"Wall");
  // Searching backwards from position 0 can only match at the start, so this tests a prefix; what
  // follows the colon is not checked.
  EXPECT_EQ(ErrorOf(wrong.get()).rfind(u"视图编译失败：", 0), 0u) << "Wall has no WallID";
}


// ---- registered views, object arguments, macro record handles ---------------

// What the host's registered-view creator saw, and how many of its objects live.
struct HostViewLog {
  int live = 0;
  int created = 0;
  // Starts at -1 so that a creator that was not called differs from one that was given no record
  // views.
  int recordViews = -1;
  std::vector<int32_t> recordPathLengths;
  int32_t recordsListed = -1;
} g_hostViews;

// Counts its living objects, so that a test can see whether each one made was also freed.
struct HostView : CDBView {
  HostView() { ++g_hostViews.live; }
  ~HostView() override { --g_hostViews.live; }
};
void* CreateHostView(CDBView*& view, CDBView** records, CDBField***, int* lengths, int count) {
  auto* host = new HostView;
  view = host;
  ++g_hostViews.created;
  g_hostViews.recordViews = count;
  // One length for each record view: the number of fields in its path list.
  g_hostViews.recordPathLengths.assign(lengths, lengths + count);
  // This has to be read before the loop below frees the record views.
  g_hostViews.recordsListed = count > 0 && records[0] ? records[0]->RecordCount() : -1;
  // The creator takes the record views over.
  for (int i = 0; i < count; ++i) delete records[i];
  delete[] records;
  return host;
}
void FreeHostView(void* object) { delete static_cast<HostView*>(object); }

// Takes the pointer argument at the given place of the block, eight bytes for each place. It only
// retypes the address, so the object must really be a view when it is used as one.
CDBView* ViewArg(void* block, int place = 0) {
  void* object;
  std::memcpy(&object, static_cast<char*>(block) + 8 * place, 8);
  return static_cast<CDBView*>(object);
}

// Rows, then the first column of each row: rows * 1000 + sum.
int32_t SumView(void* block) {
  CDBView* v = ViewArg(block);
  if (!v) return -1;
  int32_t sum = 0;
  for (int32_t row = 0; row < v->RecordCount(); ++row) sum += v->GetInteger(row, 0);
  return v->RecordCount() * 1000 + sum;
}
// The counterpart of SumView for a single column, with the same form of result: two rows holding 2
// and 1 give 2 * 1000 + 3 = 2003.
int32_t SumFieldView(void* block) {
  // ViewArg serves only to fetch the address; the argument is a field view, so the pointer is
  // turned into that type before it is used.
  auto* f = reinterpret_cast<CDBFieldView*>(ViewArg(block));
  if (!f) return -1;
  int32_t sum = 0;
  for (int32_t row = 0; row < f->Count(); ++row) sum += f->GetInteger(row);
  return f->Count() * 1000 + sum;
}
// Views * 100 + the rows of each view.
int32_t CountModel(void* block) {
  auto* m = reinterpret_cast<CDBModel*>(ViewArg(block));
  if (!m) return -1;
  int32_t rows = 0;
  for (int32_t i = 0; i < m->ViewCount(); ++i) rows += m->GetView(i)->RecordCount();
  return m->ViewCount() * 100 + rows;
}

// Adds natives that take views, field views and models, which the scripts declare with
// __declspec(dllimport) before calling them. The results are numbers that show both how many rows
// arrived and what they held.
class RegisteredViewsTest : public ScriptViewsTest {
 protected:
  void SetUp() override {
    ScriptViewsTest::SetUp();
    // The log is global, so counts left by an earlier test have to be cleared.
    g_hostViews = HostViewLog{};
    g_Compiler.RegisterFunc(u"SumView", reinterpret_cast<void*>(&SumView));
    g_Compiler.RegisterFunc(u"SumFieldView", reinterpret_cast<void*>(&SumFieldView));
    g_Compiler.RegisterFunc(u"CountModel", reinterpret_cast<void*>(&CountModel));
  }
  // Runs main with every filter slot listing the given records and the
  // current record in the main slot.
  int32_t Run(CCompilerInfo* unit, const std::vector<FileAddress>& listed, const std::u16string& table,
              FileAddress current) {
    // The guard keeps the record mapped until the run is over, as the frame holds a bare pointer
    // to it.
    RecordFreeGuard record(T(table)->CreateRecordMap(current));
    return RunInt(unit, listed, record.get());
  }
};

TEST_F(RegisteredViewsTest, ARegisteredViewIsFilledInTheScriptsFrameAndMadeByTheHost) {
  g_Compiler.BeginRegisterRecord(u"WallFacts", CreateHostRecord, FreeHostRecord);
  g_Compiler.RegisterRecordProp(u"height", u"Height");
  g_Compiler.EndRegisterRecord();
  g_Compiler.BeginRegisterView(u"Openings", u"Window", u"Window.WallID == ID", CreateHostView, FreeHostView);
  g_Compiler.RegisterViewProp(u"wall", u"WallID");
  // The iterator's path leads from a window to its wall, and the field of WallFacts is read there.
  // Together they make the view's second column, "WallID~.Height".
  g_Compiler.RegisterViewIterator(u"WallFacts", u"host", u"WallID~");
  g_Compiler.EndRegisterView();
  const std::u16string decl = u"__declspec(dllimport) int SumView(Openings* v);\n";
  auto plain = Compile(decl + u"int main() { return 0; }");
  auto unit = Compile(decl + u"int main() { int s = 0; for (int i = 0; i < 2; i++) s = s + SumView(Openings); return s; }");
  ASSERT_EQ(ErrorOf(unit.get()), u"");
  EXPECT_GE(unit->GlobalSize(), plain->GlobalSize() + 24) << "the view's filter slot is the script's";
  auto* define = dynamic_cast<CDBRelFilterDefineExeNode*>(Program(unit.get())->GetChild(0));
  ASSERT_NE(define, nullptr) << "the registered view's filter heads the program";
  EXPECT_EQ(define->m_Table, T(u"Window"));
  EXPECT_EQ(define->m_FillOffset, define->m_SlotOffset);
  EXPECT_NE(define->m_ThisRecordOffset, kExeUnpatchedOffset);
  EXPECT_NE(define->m_CandidateRecordOffset, kExeUnpatchedOffset);
  std::vector<CDBRelFilterExeNode_RegisterDBView*> views;
  Walk(Program(unit.get()), [&](CExeNode* n) {
    if (auto* v = dynamic_cast<CDBRelFilterExeNode_RegisterDBView*>(n)) views.push_back(v);
  });
  // One node in the tree, although the loop runs it twice; the creator's count below shows that
  // the object is made anew for each run of the node.
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]->FieldViewCount(), 2) << "the plain column and the iterator's";
  EXPECT_EQ(views[0]->FieldViewLength(1), 2) << "WallID~.Height";
  EXPECT_EQ(views[0]->RecordNodeCount(), 1);

  // Both windows listed: wall IDs 2 and 1; one host object per call.
  EXPECT_EQ(Run(unit.get(), windows_, u"Wall", walls_[0]), 2 * (2000 + 3));
  EXPECT_EQ(g_hostViews.created, 2);
  EXPECT_EQ(g_hostViews.live, 0) << "every object went back to the host's freer";
  EXPECT_EQ(g_hostViews.recordViews, 1);
  EXPECT_EQ(g_hostViews.recordPathLengths, (std::vector<int32_t>{1}));
  EXPECT_EQ(g_hostViews.recordsListed, 1) << "a record view lists the current record";
  EXPECT_EQ(Run(unit.get(), {}, u"Wall", walls_[0]), 0);

  // A clone of the tree makes and frees its own objects.
  CExeNodeCloneInfo walk;
  std::unique_ptr<CExeNode> copy(Program(unit.get())->Clone(walk));
  const auto size = static_cast<int32_t>(unit->GlobalSize());
  // The original is freed before the copy runs, so the copy cannot lean on any of its nodes. The
  // frame size had to be read before this.
  unit.reset();
  CExeNodeRuntimeInfo run;
  run.BeginRun(size);
  auto* copied = static_cast<CProgramExeNode*>(copy.get());
  auto* copiedDefine = dynamic_cast<CDBRelFilterDefineExeNode*>(copied->GetChild(0));
  ASSERT_NE(copiedDefine, nullptr);
  Fill(run, copiedDefine->m_FillOffset, {windows_[1]});
  copied->Execute(&run);
  // One window with key 1 is listed, so each of the two calls returns 1001.
  EXPECT_EQ(run.GetReturnInt(), 2 * (1000 + 1));
  run.EndRun();
  EXPECT_EQ(g_hostViews.live, 0);
}

TEST_F(RegisteredViewsTest, ARegisteredViewThatDoesNotCompileIsRefusedWithItsMessage) {
  g_Compiler.BeginRegisterRecord(u"NoSuchFacts", nullptr, nullptr);
  g_Compiler.RegisterRecordProp(u"x", u"Nope");
  g_Compiler.EndRegisterRecord();
  g_Compiler.BeginRegisterRecord(u"WallFacts2", nullptr, nullptr);
  g_Compiler.RegisterRecordProp(u"height", u"Height");
  g_Compiler.EndRegisterRecord();
  // Registers a view on Window with the parts under test: without column it has no plain column,
  // and a null record leaves out the iterator. Nothing is reported at this point; the faults come
  // out when a script names the view.
  const auto view = [](const char16_t* name, const char16_t* filter, const char16_t* record, const char16_t* path,
                       bool column) {
    g_Compiler.BeginRegisterView(name, u"Window", filter, CreateHostView, FreeHostView);
    if (column) g_Compiler.RegisterViewProp(u"w", u"Width");
    if (record) g_Compiler.RegisterViewIterator(record, u"it", path);
    g_Compiler.EndRegisterView();
  };
  view(u"BadNoColumns", u"1 == 1", nullptr, nullptr, false);
  view(u"BadFilter", u"Wall.Height == 1", nullptr, nullptr, true);
  view(u"BadPath", u"1 == 1", u"WallFacts2", u"Width~", false);
  view(u"BadRecord", u"1 == 1", u"NoSuchFacts", u"WallID~", false);
  view(u"OwnRecords", u"1 == 1", u"WallFacts2", u"", false);  // Window has no Height
  // The message tells which part failed, the column or filter, the iterator's path or its record,
  // and for the last two also the iterator's name "it". The expected texts are prefixes, so the
  // inner cause may follow them.
  const struct {
    const char16_t* name;
    const char16_t* message;
  } cases[] = {
      {u"BadNoColumns", u"迭代器属性编译失败："},
      {u"BadFilter", u"迭代器属性编译失败：过滤器表达式不能使用其他表中的数据"},
      {u"BadPath", u"迭代器地址编译失败：it：只有外键字段才支持该操作"},
      {u"BadRecord", u"迭代器对象编译失败：it：视图编译失败："},
      {u"OwnRecords", u"迭代器对象编译失败：it：视图编译失败："},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name, k.name + std::char_traits<char16_t>::length(k.name)));
    auto unit = Compile(std::u16string(u"int main() { ") + k.name + u"; return 0; }");
    EXPECT_EQ(ErrorOf(unit.get()).rfind(k.message, 0), 0u) << "got the message of length "
                                                            << ErrorOf(unit.get()).size();
  }
}

TEST_F(RegisteredViewsTest, NativesReceiveViewsFieldViewsAndModelsMadeForTheCall) {
  const std::u16string decl =
      u"__declspec(dllimport) int SumView(view v);\n"
      u"__declspec(dllimport) int SumFieldView(fieldview f);\n"
      u"__declspec(dllimport) int CountModel(model m);\n"
      u"view w(Window, \"1 == 1\");\n"
      u"model m { a: w(WallID); this(Height); };\n";
  // The values follow from the data: the keys add up to 2 + 1, the heights to 250 + 300, and the
  // model has two views with 2 and 1 rows, which gives 200 + 3.
  const struct {
    const char16_t* expr;
    int32_t result;  // windows listed, current wall ID 1 height 300
  } cases[] = {
      {u"SumView(w(WallID))", 2000 + 3},
      {u"SumView(w(WallID~.Height))", 2000 + 550},
      {u"SumView(this(Height))", 1000 + 300},
      {u"SumFieldView(w.WallID)", 2000 + 3},
      {u"SumFieldView(w.WallID~.ID)", 2000 + 3},
      {u"CountModel(m)", 200 + 3},
      {u"CountModel(m) + CountModel(m)", 2 * (200 + 3)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.expr, k.expr + std::char_traits<char16_t>::length(k.expr)));
    // The loop evaluates the expression three times but keeps only the last value, so the
    // arguments made for a later call must be as good as those of the first.
    auto unit = Compile(decl + u"int main() { int s = 0; for (int i = 0; i < 3; i++) s = " + k.expr +
                        u"; return s; }");
    ASSERT_EQ(ErrorOf(unit.get()), u"");
    EXPECT_EQ(Run(unit.get(), windows_, u"Wall", walls_[0]), k.result);
  }
  // Each kind takes only its own kind.
  for (const char16_t* wrong : {u"SumView(w.WallID)", u"SumFieldView(w(WallID))", u"CountModel(w(WallID))",
                                u"SumView(m)", u"SumView(3)"}) {
    SCOPED_TRACE(std::string(wrong, wrong + std::char_traits<char16_t>::length(wrong)));
    auto unit = Compile(decl + u"int main() { return " + wrong + u"; }");
    EXPECT_NE(ErrorOf(unit.get()), u"");
  }
}

// What the last record-handle native was given.
struct {
  CDBField* field = nullptr;
  CDBRecord* record = nullptr;
  int calls = 0;
} g_probe;

// Notes what the handle names and returns the field's value plus k, or -1 without a record. The
// handle takes the first eight bytes of the block and k the next four.
int32_t ThisFieldRecordProbe(void* block) {
  CThisFieldRecord* handle;
  int32_t k;
  std::memcpy(&handle, block, 8);
  std::memcpy(&k, static_cast<char*>(block) + 8, 4);
  g_probe.field = handle ? handle->m_Field : nullptr;
  g_probe.record = handle ? handle->m_Record : nullptr;
  ++g_probe.calls;
  return handle && handle->m_Record ? handle->m_Field->GetInteger(handle->m_Record) + k : -1;
}

TEST_F(RegisteredViewsTest, AMacrosRecordHandlesNameTheCallingScriptsField) {
  g_Compiler.RegisterFunc(u"ThisFieldRecord_Probe", reinterpret_cast<void*>(&ThisFieldRecordProbe));
  const std::u16string decl = u"__declspec(dllimport) int ThisFieldRecord_Probe(void* pThis, int k);\n";
  // The macro calls Probe with one argument; the handle is the hidden first one, supplied by the
  // compiler.
  AddMacro(u"Wall", u"Probed", decl + u"int main() { return Probe(7); }");
  AddMacro(u"Wall", u"Outer", u"int main() { return Probed + 1; }");
  CDBField* height = vorntest::Field(db_, u"Wall", u"Height");
  const struct {
    const char16_t* body;
    int32_t result;  // wall 2's height 250, + 7 in the macro, + 1 in the outer one
  } cases[] = {
      {u"int main() { return Probed; }", 257},
      {u"int main() { return Outer; }", 258},  // a macro calling one hands its handles on
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.body, k.body + std::char_traits<char16_t>::length(k.body)));
    // Compiled here directly and not with Compile, because the script must belong to a field for
    // its record handle to name one.
    std::unique_ptr<CCompilerInfo> unit(
        g_Compiler.Compile(k.body, db_.get(), T(u"Wall"), height, START_CALC));
    ASSERT_EQ(ErrorOf(unit.get()), u"");
    // Cleared for each case, so that the count of 1 and the two pointers belong to this run.
    g_probe = {};
    RecordFreeGuard wall(T(u"Wall")->CreateRecordMap(walls_[1]));
    const int32_t result = RunInt(unit.get(), {}, wall.get());
    EXPECT_EQ(g_probe.calls, 1);
    EXPECT_EQ(g_probe.field, height) << "the handle names the caller's field";
    EXPECT_EQ(g_probe.record, wall.get()) << "and the caller's current record";
    EXPECT_EQ(result, k.result);
  }
  // The macro compiled when called directly, so it is the way through the key that is refused: a
  // macro with a record handle cannot be called on another record.
  auto throughKey = Compile(u"int main() { return WallID~.Probed; }", u"Window");
  EXPECT_EQ(ErrorOf(throughKey.get()), u"不能调用给字段赋值的宏");
  auto plain = Compile(decl + u"int main() { return Probe(1); }");
  EXPECT_NE(ErrorOf(plain.get()), u"") << "a script of no field has no record handle";
}

TEST_F(RegisteredViewsTest, VariablesOfRegisteredTypesAreDeclaredButNotRead) {
  g_Compiler.BeginRegisterRecord(u"Facts", CreateHostRecord, FreeHostRecord);
  g_Compiler.RegisterRecordProp(u"h", u"Height");
  g_Compiler.EndRegisterRecord();
  g_Compiler.BeginRegisterView(u"Listed", u"Window", u"1 == 1", CreateHostView, FreeHostView);
  g_Compiler.RegisterViewProp(u"w", u"Width");
  g_Compiler.EndRegisterView();
  // The native's parameter has the registered type, so the third row can pass the record by its
  // name, while the fourth fails on reading a variable of that same type.
  const std::u16string decl = u"__declspec(dllimport) int SumView(Facts* v);\n";
  // Declaring such a variable and taking its address are allowed, as is naming the type itself,
  // which makes a view. Reading the variable, as an argument, in an assignment or in a comparison,
  // is refused with one and the same message.
  const struct {
    const char16_t* body;
    const char16_t* message;
  } cases[] = {
      {u"Facts* f; Listed* l; return 0;", u""},
      {u"Facts* f; void* p = &f; return p != 0;", u""},
      {u"return SumView(Facts);", u""},
      {u"Facts* f; return SumView(f);", u"该类型的变量不能应用于表达式计算"},
      {u"Listed* l; Listed* k; k = l; return 0;", u"该类型的变量不能应用于表达式计算"},
      {u"Facts* f; return f == 0;", u"该类型的变量不能应用于表达式计算"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.body, k.body + std::char_traits<char16_t>::length(k.body)));
    auto unit = Compile(decl + u"int main() { " + k.body + u" }");
    EXPECT_EQ(ErrorOf(unit.get()), k.message);
  }
}

}  // namespace
