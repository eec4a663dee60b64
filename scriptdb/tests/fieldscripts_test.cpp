// The scripts a field carries as a whole: the text check before a
// calculator script is stored, resolvers, derived tables following their
// parent's scripts, and default and null expressions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compiler/vorncompiler.h"
#include "field/field.h"
#include "field/scriptexec.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/cfgparam.h"
#include "platform/undora/filecommandlog.h"
#include "scriptdb/dbschema.h"
#include "scriptdb/tests/includeschema.h"
#include "scriptdb/tests/testnatives.h"
#include "scriptdb/thisfieldrecord.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;
using vorntest::DbFixture;
using vorntest::SchemaBuilder;

// Put in front of a resolver text, so that the script can call Put on a field.
const std::u16string& kPut = vorntest::kPutDeclaration;

// For trace and failure messages, which take narrow text. The conversion may lose characters, so
// don't compare its results.
std::string Narrow(const std::u16string& text) { return os::Utf16ToUtf8Lossy(text); }

class FieldScriptsTest : public ::testing::Test {
 protected:
  // The compiler's schema and the test natives are in place before the full compile. Q derives
  // from P, so it has fields a to d as well, and the tests use it to see what a script on P does
  // there.
  void SetUp() override {
    InstallDatabaseCompilerSchema();
    vorntest::RegisterTestNatives();
    SchemaBuilder(db_).Table(u"P").Int(u"a").Int(u"b").Double(u"c").Double(u"d").Derived(u"Q", u"P").Build();
    ASSERT_TRUE(db_->CompileAll(nullptr, true));
  }
  CDBTable* T(const char16_t* name) { return vorntest::Table(db_, name); }
  CDBField* F(const char16_t* table, const char16_t* field) { return T(table)->GetField(field); }
  // An added record of the table with a = value.
  CDBRecord* Add(const char16_t* table, int a) {
    // The record enters the table first and gets its value for a afterwards, so default
    // expressions run before a is set. The handle belongs to the caller, who has to free it; it is
    // null when mapping fails.
    const FileAddress at = T(table)->NewRecord();
    EXPECT_TRUE(T(table)->AddRecord(at, false));
    CDBRecord* record = T(table)->CreateRecordMap(at);
    EXPECT_NE(record, nullptr);
    if (record != nullptr) {
      EXPECT_TRUE(F(table, u"a")->SetInteger(record, a));
    }
    return record;
  }

  DbFixture db_;
  vorntest::SchemaWithInclude schema_{
      u"__declspec(dllimport) void ThisFieldRecord_SetDouble(void* pThisFieldRecord, double dValue);"};
};

TEST_F(FieldScriptsTest, UnderTheTextCheckARefusedCalculatorScriptIsNotStoredAndTheLogSwitchStays) {
  CDBField* c = F(u"P", u"c");
  CCompilerErrorList errors;
  c->SetCalculatorScript(u"a + 1", errors);
  ASSERT_EQ(errors.Count(), 0);
  // Switched on after the first script is stored, so the cases start from a known text that was
  // accepted without the check.
  CScopedCfgValue check(CFG_PRECHECK_SCRIPT_TEXT, 1);
  struct Case {
    // The first text leaves its comment open and the second has a full-width space outside any
    // comment; both are refused. The third has wide characters too, but inside a closed comment,
    // and is stored.
    std::u16string text;
    bool stored;
  } cases[] = {
      {u"a + 2 /* open", false},
      {u"a\u3000+ 2", false},
      {u"a + 2 /* 注释 */", true},
  };
  // Both states are tried, since a check that switched logging by itself could leave it wrong in
  // just one of them.
  for (bool logOn : {true, false}) {
    db_->SetLogEnabled(logOn);
    for (const Case& k : cases) {
      SCOPED_TRACE(Narrow(k.text) + (logOn ? " log on" : " log off"));
      const std::u16string before = c->GetCalculatorScript();
      c->SetCalculatorScript(k.text.c_str(), errors);
      EXPECT_EQ(c->GetCalculatorScript(), k.stored ? k.text : before);
      EXPECT_EQ(db_->LogEnabled(), logOn);
      // Back to the base text, so the next case's "before" doesn't depend on whether this one was
      // stored.
      c->SetCalculatorScript(u"a + 1", errors);
    }
  }
  EXPECT_TRUE(db_.Log().Has(u"请确认对应Script脚本包含非法字符或者注释不完整？"));
  // A refusal goes to the log and not to the error list, so a caller who looks at the list alone
  // won't notice it.
  EXPECT_EQ(errors.Count(), 0);
}

TEST_F(FieldScriptsTest, AResolverIsCompiledWhenSetAndRunsOnARecord) {
  CDBRecord* r = Add(u"P", 1);
  ASSERT_NE(r, nullptr);
  CDBField* c = F(u"P", u"c");
  CCompilerErrorList errors;
  // The resolver sits on c but writes b: with a = 1 it puts 41 there.
  const std::u16string good = kPut + u"void main() { b.Put(a + 40); }";
  c->SetResolverScript(good.c_str(), errors);
  ASSERT_EQ(errors.Count(), 0);
  EXPECT_EQ(c->GetResolverScript(), good);
  // The stored size is in bytes with two per character, so it is halved; one more character leaves
  // room for a terminator.
  EXPECT_EQ(c->ResolverScriptSize(), T(u"P")->DatabaseBlock()->Size(c->GetFieldStru()->resolverScript) / 2 + 1);
  ASSERT_NE(c->Resolver(), nullptr);
  c->Resolver()->Execute(r);
  EXPECT_EQ(F(u"P", u"b")->GetInteger(r), 41);

  // A text that does not compile is stored; it reports an error only while
  // the database cares (one here and one in the derived table's field,
  // which follows), and leaves the field without a resolver then.
  c->SetResolverScript(u"void main() { b = ; }", errors);
  EXPECT_EQ(errors.Count(), 2);
  // The broken text reached the derived field too, which accounts for the second error.
  EXPECT_EQ(F(u"Q", u"c")->GetResolverScript(), u"void main() { b = ; }");
  EXPECT_EQ(c->Resolver(), nullptr);
  EXPECT_EQ(c->GetResolverScript(), u"void main() { b = ; }");
  errors.Clear();
  // A working resolver is put back first, so there is an old one whose survival can be seen.
  c->SetResolverScript(good.c_str(), errors);
  db_->SetCareCompileScriptError(false);
  c->SetResolverScript(u"void main() { a = ; }", errors);
  // Back on before the checks, as the switch belongs to the database and would affect every later
  // compile.
  db_->SetCareCompileScriptError(true);
  EXPECT_EQ(errors.Count(), 0);
  EXPECT_NE(c->Resolver(), nullptr);  // stored without compiling: the old one stays

  // Blanks and comments remove text and resolver.
  c->SetResolverScript(u" // none", errors);
  EXPECT_EQ(c->Resolver(), nullptr);
  EXPECT_TRUE(c->GetFieldStru()->resolverScript.IsNull());
  EXPECT_EQ(c->ResolverScriptSize(), 1);
  // One character is all that ResolverScriptSize asks for when there is no script. The 'x' makes
  // it visible that the terminator was really written.
  WChar none[1] = {u'x'};
  c->LoadResolverScript(none);
  EXPECT_EQ(none[0], 0);
  r->Free();
}

TEST_F(FieldScriptsTest, TheFullCompileBuildsResolversOfCalculatedFieldsOnly) {
  CCompilerErrorList errors;
  const std::u16string resolver = kPut + u"void main() { b.Put(9); }";
  // Field c gets a calculator and a resolver, d a resolver alone. That difference decides which of
  // them has a resolver after the full compile.
  F(u"P", u"c")->SetCalculatorScript(u"a * 2", errors);
  F(u"P", u"c")->SetResolverScript(resolver.c_str(), errors);
  F(u"P", u"d")->SetResolverScript(resolver.c_str(), errors);
  ASSERT_EQ(errors.Count(), 0);
  // Reopening drops the resolvers built by the setters, so those found later come from CompileAll.
  // Fields are looked up again afterwards, not kept across the reopen.
  db_.Reopen();
  ASSERT_TRUE(db_->CompileAll(&errors, true));
  EXPECT_NE(F(u"P", u"c")->Resolver(), nullptr);
  EXPECT_EQ(F(u"P", u"d")->Resolver(), nullptr);

  // A resolver that does not compile fails the full compile without a message.
  db_->SetCareCompileScriptError(false);
  F(u"P", u"c")->SetResolverScript(u"void main() { b = ; }", errors);
  db_->SetCareCompileScriptError(true);
  // The return value is the sole sign of this failure, so callers can't rely on the error list
  // being filled.
  EXPECT_FALSE(db_->CompileAll(&errors, true));
  EXPECT_EQ(errors.Count(), 0);
  EXPECT_EQ(F(u"P", u"c")->Resolver(), nullptr);
}

TEST_F(FieldScriptsTest, ADerivedFieldFollowsItsParentUntilItGetsItsOwnScript) {
  CDBRecord* q = Add(u"Q", 5);
  ASSERT_NE(q, nullptr);
  CDBField* parent = F(u"P", u"c");
  CDBField* child = F(u"Q", u"c");
  CCompilerErrorList errors;
  const std::u16string resolver = kPut + u"void main() { b.Put(3); }";
  // The record of Q has a = 5, so the script inherited from P gives 5 * 2 + 1 = 11.
  parent->SetCalculatorScript(u"a * 2 + 1", errors);
  parent->SetResolverScript(resolver.c_str(), errors);
  ASSERT_EQ(errors.Count(), 0);
  EXPECT_EQ(child->GetCalculatorScript(), u"a * 2 + 1");
  EXPECT_EQ(child->GetResolverScript(), resolver);
  EXPECT_NE(child->Resolver(), nullptr);
  EXPECT_EQ(child->GetDouble(q), 11);

  // Its own script detaches it: the parent's next script does not reach it.
  child->SetCalculatorScript(u"a + 100", errors);
  // The message is only a notice: the child's script is stored and used all the same.
  EXPECT_TRUE(db_.Log().Has(u"子表不能修改父表对应字段的默认值表达式！\n"));
  EXPECT_FALSE(child->TransparentCalculatorScript());
  parent->SetCalculatorScript(u"a * 3", errors);
  parent->SetResolverScript(u"", errors);
  EXPECT_EQ(child->GetCalculatorScript(), u"a + 100");
  // 5 + 100 = 105, while the parent's new script would have given 15.
  EXPECT_EQ(child->GetDouble(q), 105);
  // Detaching covers the resolver as well: removing the parent's leaves the child's in place,
  // though the child was given just a calculator script of its own.
  EXPECT_NE(child->Resolver(), nullptr);

  // Switching transparency on copies the parent's current scripts back.
  child->SetTransparentCalculatorScript(true);
  EXPECT_TRUE(child->TransparentCalculatorScript());
  EXPECT_EQ(child->GetCalculatorScript(), u"a * 3");
  // 5 * 3 = 15: the value follows the copied script without a having been written again.
  EXPECT_EQ(child->GetDouble(q), 15);
  EXPECT_EQ(child->GetResolverScript(), u"");
  EXPECT_EQ(child->Resolver(), nullptr);
  q->Free();
}

TEST_F(FieldScriptsTest, ANullExpressionIsStoredBehindItsMarkerAndHandedToInheritingFields) {
  CDBField* c = F(u"P", u"c");
  const int width = c->Width();
  CCompilerErrorList errors;
  c->SetNullExpr(u"a+1", errors);
  ASSERT_EQ(errors.Count(), 0);
  WString text;
  ASSERT_TRUE(c->GetNullExpr(text));
  EXPECT_EQ(text, u"a+1");
  // The inner getter returns the stored form with its "[]" marker, the public one the text behind
  // it.
  ASSERT_TRUE(c->InnerGetNullExpr(text));
  EXPECT_EQ(text, u"[]a+1");
  // "[]", the text and its terminator: length x 2 + 6 bytes.
  CBlock* block = T(u"P")->DatabaseBlock();
  const FileAddress stored = c->GetFieldStru()->nullExpr;
  // For "a+1" that is 3 * 2 + 6 = 12 bytes: two characters of marker, three of text and the
  // terminator. The block rounds the request, hence NormalSize.
  EXPECT_EQ(block->Size(stored), CBlock::NormalSize(3 * 2 + 6));
  const char* bytes = block->GetData(stored);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::memcmp(bytes, u"[]a+1", 12), 0);
  block->ReleaseData(stored, false);
  EXPECT_TRUE(c->IsScriptField());
  // Becoming a script field adds four bytes to the field's width in the record.
  EXPECT_EQ(c->Width(), width + 4);
  EXPECT_EQ(c->NullExprCache().Text(), u"[]a+1");
  EXPECT_NE(c->NullExprCache().Calculator(), nullptr);

  // The derived table's field shares the parent's text.
  CDBField* child = F(u"Q", u"c");
  // Equal addresses mean one stored text used by both fields. Replacing or removing the parent's
  // text therefore must not take away one the child has set for itself.
  EXPECT_EQ(child->GetFieldStru()->nullExpr, stored);
  ASSERT_TRUE(child->GetNullExpr(text));
  EXPECT_EQ(text, u"a+1");
  EXPECT_NE(child->NullExprCache().Calculator(), nullptr);

  // The full compile fills the caches again from the text behind the marker.
  db_.Reopen();
  ASSERT_TRUE(db_->CompileAll(&errors, true));
  EXPECT_EQ(F(u"P", u"c")->NullExprCache().Text(), u"[]a+1");
  EXPECT_NE(F(u"P", u"c")->NullExprCache().Calculator(), nullptr);
  EXPECT_NE(F(u"Q", u"c")->NullExprCache().Calculator(), nullptr);

  // The child's own expression is its own; removing the parent's leaves it.
  F(u"Q", u"c")->SetNullExpr(u"b*2", errors);
  // Blanks alone count as no expression and remove the stored one.
  F(u"P", u"c")->SetNullExpr(u"  ", errors);
  EXPECT_FALSE(F(u"P", u"c")->GetNullExpr(text));
  // On failure the getter also empties its output, which still held "a+1" from the earlier call.
  EXPECT_EQ(text, u"");
  EXPECT_TRUE(F(u"P", u"c")->NullExprCache().Empty());
  ASSERT_TRUE(F(u"Q", u"c")->GetNullExpr(text));
  EXPECT_EQ(text, u"b*2");
  db_.Reopen();
  // No compile has run since the reopen; the text is read straight from what was stored.
  ASSERT_TRUE(F(u"Q", u"c")->InnerGetNullExpr(text));
  EXPECT_EQ(text, u"[]b*2");
  EXPECT_FALSE(F(u"P", u"c")->HasNullExpr());
}

TEST_F(FieldScriptsTest, ADefaultExpressionMakesAScriptFieldAndNewRecordsGetItsValue) {
  CDBField* d = F(u"P", u"d");
  // Widths are noted before any expression exists, to measure what the first one adds to the field
  // and to the whole record.
  const int width = d->Width();
  const int tableWidth = T(u"P")->RecordSize();
  CCompilerErrorList errors;
  // Removing what is not there changes nothing.
  d->SetDefaultExpr(u"", errors);
  // An empty text must not turn the field into a script field, as that would widen the records for
  // nothing.
  EXPECT_FALSE(d->IsScriptField());
  EXPECT_FALSE(d->HasDefaultExpr());

  d->SetDefaultExpr(u"6 * 7", errors);
  ASSERT_EQ(errors.Count(), 0);
  EXPECT_TRUE(d->IsScriptField());
  EXPECT_EQ(d->Width(), width + 4);
  EXPECT_EQ(T(u"P")->RecordSize(), tableWidth + 4);
  WString text;
  ASSERT_TRUE(d->GetDefaultExpr(text));
  EXPECT_EQ(text, u"6 * 7");
  // Q never got a default of its own; 6 * 7 = 42 reaches its records through the parent.
  for (const char16_t* table : {u"P", u"Q"}) {
    SCOPED_TRACE(Narrow(table));
    CDBRecord* r = Add(table, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(F(table, u"d")->GetDouble(r), 42);
    r->Free();
  }

  // Defaults are computed in field order, each seeing the ones before.
  F(u"P", u"c")->SetDefaultExpr(u"5", errors);
  // Replaces the earlier expression. The field c stands before d, so its default 5 is already
  // there and d becomes 6.
  d->SetDefaultExpr(u"c + 1", errors);
  ASSERT_EQ(errors.Count(), 0);
  CDBRecord* r = Add(u"P", 10);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(F(u"P", u"c")->GetDouble(r), 5);
  EXPECT_EQ(d->GetDouble(r), 6);
  r->Free();

  // It is compiled again when the file opens.
  db_.Reopen();
  ASSERT_TRUE(db_->CompileAll(&errors, true));
  // A record of the derived table, so inheriting the default is tested after the reopen as well.
  r = Add(u"Q", 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(F(u"Q", u"d")->GetDouble(r), 6);
  r->Free();

  // A text that does not compile is stored and reported; new records keep
  // their initial value.
  F(u"P", u"d")->SetDefaultExpr(u"a + * 3", errors);
  EXPECT_EQ(errors.Count(), 1);
  ASSERT_TRUE(F(u"P", u"d")->GetDefaultExpr(text));
  EXPECT_EQ(text, u"a + * 3");
  r = Add(u"P", 1);
  ASSERT_NE(r, nullptr);
  // The broken expression doesn't keep the record from being added; the cell just stays null.
  EXPECT_TRUE(F(u"P", u"d")->GetNull(r));
  r->Free();

  F(u"P", u"d")->SetDefaultExpr(u"/* gone */", errors);
  EXPECT_FALSE(F(u"P", u"d")->HasDefaultExpr());
  EXPECT_FALSE(F(u"Q", u"d")->HasDefaultExpr());
  // Removing the expression doesn't undo the change to a script field, so the two states have to
  // be asked for separately.
  EXPECT_TRUE(F(u"P", u"d")->IsScriptField());
}

TEST_F(FieldScriptsTest, ExpressionsOfADerivedFieldAreLoggedAndKeptApart) {
  CCompilerErrorList errors;
  F(u"P", u"d")->SetDefaultExpr(u"1", errors);
  F(u"Q", u"d")->SetDefaultExpr(u"2", errors);
  EXPECT_TRUE(db_.Log().Has(u"子表不能修改父表对应字段的默认值表达式！\n"));
  // The parent's first default was 1 and the child's own is 2. The 4 set here reaches new records
  // of P and must leave those of Q at 2.
  F(u"P", u"d")->SetDefaultExpr(u"4", errors);
  for (auto [table, value] : {std::pair{u"P", 4.0}, std::pair{u"Q", 2.0}}) {
    CDBRecord* r = Add(table, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(F(table, u"d")->GetDouble(r), value) << Narrow(table);
    r->Free();
  }
}

TEST_F(FieldScriptsTest, WithoutRelationshipsNoScriptIsEdited) {
  // A second database of its own, since the fixture's has relationships and would accept the
  // scripts.
  DbFixture plain(vorntest::DbOptions().Relationships(false));
  SchemaBuilder(plain).Table(u"T").Double(u"x").Build();
  CDBField* x = vorntest::Table(plain, u"T")->GetField(u"x");
  using Setter = void (CDBField::*)(const WChar*, CCompilerErrorList&);
  // The four setters share one signature, so a single loop checks that all of them refuse in the
  // same way.
  for (Setter set : {&CDBField::SetCalculatorScript, &CDBField::SetResolverScript, &CDBField::SetDefaultExpr,
                     &CDBField::SetNullExpr}) {
    // A new list each time, so exactly one error must come from each setter.
    CCompilerErrorList errors;
    (x->*set)(u"1", errors);
    ASSERT_EQ(errors.Count(), 1);
    EXPECT_EQ(std::u16string(errors.GetError(0)->text), u"当前数据库禁止了关联关系，因此不能编辑脚本");
    // The refusal concerns the database and not a place in the text, so there is no position to
    // point at.
    EXPECT_EQ(errors.GetError(0)->position, -1);
  }
  // After four refused calls nothing may be left behind: the field keeps its plain form and holds
  // no expression or resolver text.
  EXPECT_FALSE(x->IsScriptField());
  EXPECT_FALSE(x->HasDefaultExpr());
  EXPECT_FALSE(x->HasNullExpr());
  EXPECT_TRUE(x->GetResolverScript().empty());
}

}  // namespace
