/*
 * Registers native functions, calculator factories, views, records and models with a CCompiler,
 * looks them up again by name and compares the result with what was registered. The fixture gives
 * a test its own compiler and collects what the message notifier receives. Views, records and
 * models are built up between a Begin and an End call, and the object found afterwards shows the
 * declaration text, counts and parent that came of it. The last two tests follow registered names
 * into the lexer and a compiled signature, and a record into its layout against a table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compiler/compilerstack.h"
#include "compiler/tests/testcompiler.h"
#include "compiler/tests/testschema.h"
#include "platform/utilon/notify.h"
#include "tests/testutil/tempdir.h"

namespace qor {
namespace {

using testing::UnitPtr;

// These two exist for their addresses: the tests compare which pointer comes back from the
// registry, so the bodies need no calculator.
CDBFieldCalculator* FactoryA(CDBField*, int64_t) { return nullptr; }
CDBFieldCalculator* FactoryB(CDBField*, int64_t) { return nullptr; }

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda keeps the message text and drops the second argument. It captures this, so it
    // must not stay installed beyond the fixture's life.
    prevNotifier_ = SetMessageNotifier([this](std::u16string_view text, std::u16string_view) {
      messages_.emplace_back(text);
    });
  }
  // Puts the earlier notifier back while messages_ still exists; a message sent later would
  // otherwise write into a destroyed fixture.
  void TearDown() override { SetMessageNotifier(prevNotifier_); }

  // Must stay above c_, whose initializer asks it for a path. Members are destroyed in reverse
  // order, so the compiler also goes before its directory.
  vorntest::TempDir dir_;
  CCompiler c_{dir_.wfile("DBCAysTable.wat")};
  std::vector<std::u16string> messages_;
  MessageNotifier prevNotifier_;
};

TEST_F(Registry, NativeFunctionsByExactName) {
  int one = 1, two = 2;
  c_.RegisterFunc(u"Math_Abs", &one);
  EXPECT_EQ(c_.FindRegFunc(u"Math_Abs"), &one);
  c_.RegisterFunc(u"Math_Abs", &two);  // a second registration replaces the first
  EXPECT_EQ(c_.FindRegFunc(u"Math_Abs"), &two);
  // Neither another case nor a prefix of the name matches.
  EXPECT_EQ(c_.FindRegFunc(u"math_abs"), nullptr);
  EXPECT_EQ(c_.FindRegFunc(u"Math_Ab"), nullptr);
  // The key is the caller's text, compared by content.
  std::u16string copy = u"Math_Abs";
  EXPECT_EQ(c_.FindRegFunc(copy), &two);
  EXPECT_EQ(c_.FindProcAddress(u"Math_Abs"), nullptr);  // no library loaded yet
}

TEST_F(Registry, CalculatorFactories) {
  EXPECT_TRUE(c_.RegisterCalculatorCreateFunc(u"Calc", &FactoryA));
  // Unlike RegisterFunc, a taken name is refused here and the first factory stays.
  EXPECT_FALSE(c_.RegisterCalculatorCreateFunc(u"Calc", &FactoryB));
  EXPECT_EQ(c_.FindCalculatorCreateFuncs(u"Calc"), &FactoryA);
  EXPECT_EQ(c_.FindCalculatorCreateFuncs(u"Calc "), nullptr);
  EXPECT_FALSE(c_.RegisterCalculatorCreateFunc(nullptr, &FactoryA));
  EXPECT_FALSE(c_.RegisterCalculatorCreateFunc(u"Other", nullptr));
  EXPECT_EQ(c_.FindCalculatorCreateFuncs(nullptr), nullptr);
  EXPECT_EQ(c_.UnRegisterCalculatorCreateFunc(u"Missing"), nullptr);
  // Unregistering hands back the factory it removed, or null for an unknown name as above. The
  // name is free afterwards, which is why FactoryB can take it below.
  EXPECT_EQ(c_.UnRegisterCalculatorCreateFunc(u"Calc"), &FactoryA);
  EXPECT_EQ(c_.FindCalculatorCreateFuncs(u"Calc"), nullptr);
  EXPECT_TRUE(c_.RegisterCalculatorCreateFunc(u"Calc", &FactoryB));
  EXPECT_EQ(c_.FindCalculatorCreateFuncs(u"Calc"), &FactoryB);
}

TEST_F(Registry, ViewTexts) {
  c_.BeginRegisterView(u"Walls", u"Wall", u"Height > 1", nullptr, nullptr);
  // The result is the column's index, counted from 0 in order of registration.
  EXPECT_EQ(c_.RegisterViewProp(u"h", u"Height"), 0);
  EXPECT_EQ(c_.RegisterViewProp(u"w", u"Owner~.Width"), 1);
  c_.EndRegisterView();
  CRegisterDBView* v = c_.FindRegView(u"Walls");
  ASSERT_NE(v, nullptr);
  // The view's name gets a "v" in front and its condition is put in quotes. The column names h and
  // w do not show up in the text, only their paths do.
  EXPECT_EQ(v->m_Text, u"view vWalls(Wall, \"Height > 1\");vWalls(Height, Owner~.Width);");
  EXPECT_EQ(v->m_FieldCount, 2);
  c_.BeginRegisterView(u"Empty", u"Wall", u"", nullptr, nullptr);
  c_.EndRegisterView();
  // With no column registered, the second clause with the column list is left out altogether.
  EXPECT_EQ(c_.FindRegView(u"Empty")->m_Text, u"view vEmpty(Wall, \"\");");
  EXPECT_EQ(c_.FindRegView(u"Nope"), nullptr);
}

TEST_F(Registry, RecordsAndInheritance) {
  c_.BeginRegisterRecord(u"Base", nullptr, nullptr);
  EXPECT_EQ(c_.RegisterRecordProp(u"p1", u"A"), 0);
  EXPECT_EQ(c_.RegisterRecordProp(u"p2", u"T(B~).C"), 1);
  c_.EndRegisterRecord();
  c_.BeginRegisterRecord(u"Derived", nullptr, nullptr);
  c_.RegisterRecordInherited(u"Base");
  // The two inherited properties hold indexes 0 and 1, so the first property of Derived itself
  // gets 2.
  EXPECT_EQ(c_.RegisterRecordProp(u"q", u"D.E"), 2);
  c_.EndRegisterRecord();
  CRegisterRecord* d = c_.FindRegRecord(u"Derived");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Text(), u"this(A, T(B~).C, D.E);");
  EXPECT_EQ(d->PropCount(), 3);
  ASSERT_EQ(d->PropNames().size(), 3u);
  EXPECT_EQ(std::u16string(d->PropNames()[2]), u"q");
  EXPECT_EQ(d->Parent(), c_.FindRegRecord(u"Base"));

  std::u16string out;
  // 15 is the length of the copied text: 1 for A, 7 for T(B~).C, 3 for D.E and 2 for each of the
  // two separators.
  EXPECT_EQ(d->CopyProps(out, u""), 15);
  EXPECT_EQ(out, u"A, T(B~).C, D.E");
  out.clear();
  // Items run up to their comma; the blank after it stays with the next
  // item, which the lexer skips.
  d->CopyProps(out, u"fp");
  // A path with parentheses takes the prefix inside them, so T(B~).C becomes T(fp.B~).C. A plain
  // path takes it at its very start, here even before the blank.
  EXPECT_EQ(out, u"fp.A, T(fp.B~).C,fp. D.E");

  c_.BeginRegisterRecord(u"Bare", nullptr, nullptr);
  c_.EndRegisterRecord();
  // A record without properties has an empty text rather than an empty this() clause.
  EXPECT_EQ(c_.FindRegRecord(u"Bare")->Text(), u"");
}

TEST_F(Registry, MalformedInheritanceIsRefused) {
  c_.BeginRegisterRecord(u"R", nullptr, nullptr);
  try {
    c_.RegisterRecordInherited(u"Unknown");
    FAIL() << "no exception";
  } catch (const char* text) {
    EXPECT_STREQ(text, "非法的继承");
  }
  // The refused inheritance leaves the compiler usable: a property can still be registered
  // afterwards, and a new Begin follows although R got no End.
  c_.RegisterRecordProp(u"a", u"A");
  c_.BeginRegisterRecord(u"P", nullptr, nullptr);
  c_.EndRegisterRecord();
  c_.BeginRegisterRecord(u"R2", nullptr, nullptr);
  c_.RegisterRecordProp(u"a", u"A");
  try {
    // P is a known record this time, so what is refused is the order: R2 already has a property of
    // its own.
    c_.RegisterRecordInherited(u"P");
    FAIL() << "no exception";
  } catch (const char* text) {
    EXPECT_STREQ(text, "继承必须写在最前面");
  }
  // A refusal reaches the user twice, as a thrown const char* and as a notifier message of the
  // same text.
  EXPECT_EQ(messages_, (std::vector<std::u16string>{u"非法的继承", u"继承必须写在最前面"}));
}

TEST_F(Registry, ViewIterators) {
  c_.BeginRegisterRecord(u"Rec", nullptr, nullptr);
  c_.RegisterRecordProp(u"x", u"X");
  c_.RegisterRecordProp(u"y", u"T(Y~).Z");
  c_.EndRegisterRecord();
  c_.BeginRegisterView(u"V", u"Tab", u"", nullptr, nullptr);
  c_.RegisterViewProp(u"p", u"P");
  // The result counts iterators, not columns, so it is 0 although p came first. The record's
  // properties are inserted at this point, between P and Q.
  EXPECT_EQ(c_.RegisterViewIterator(u"Rec", u"it", u"Path"), 0);
  c_.RegisterViewProp(u"q", u"Q");
  // An unknown record gives -1 instead of an exception and adds neither columns nor an iterator,
  // as the counts below confirm.
  EXPECT_EQ(c_.RegisterViewIterator(u"Missing", u"it2", u"Path"), -1);
  c_.EndRegisterView();
  CRegisterDBView* v = c_.FindRegView(u"V");
  EXPECT_EQ(v->m_Text, u"view vV(Tab, \"\");vV(P,Path.X, T(Path.Y~).Z, Q);");
  // P and Q, plus the two properties that came from Rec.
  EXPECT_EQ(v->m_FieldCount, 4);
  ASSERT_EQ(v->m_Iterators.size(), 1u);
  EXPECT_EQ(std::u16string(v->m_Iterators[0].iteratorName), u"it");

  c_.BeginRegisterView(u"W", u"Tab", u"", nullptr, nullptr);
  // With an empty path the record's properties are copied without a prefix.
  c_.RegisterViewIterator(u"Rec", u"it", u"");
  c_.RegisterViewProp(u"q", u"Q");
  c_.EndRegisterView();
  EXPECT_EQ(c_.FindRegView(u"W")->m_Text, u"view vW(Tab, \"\");vW(X, T(Y~).Z, Q);");
}

// Lookups must find the new object while the old one stays alive, because the derived record C
// still points to it through Parent().
TEST_F(Registry, ReRegistrationReplacesAndKeepsTheOldObject) {
  c_.BeginRegisterRecord(u"P", nullptr, nullptr);
  c_.RegisterRecordProp(u"a", u"A");
  c_.EndRegisterRecord();
  CRegisterRecord* first = c_.FindRegRecord(u"P");
  c_.BeginRegisterRecord(u"C", nullptr, nullptr);
  c_.RegisterRecordInherited(u"P");
  c_.EndRegisterRecord();
  std::u16string again = u"P";  // another text of the same content
  c_.BeginRegisterRecord(again.c_str(), nullptr, nullptr);
  c_.RegisterRecordProp(u"b", u"B");
  c_.EndRegisterRecord();
  CRegisterRecord* second = c_.FindRegRecord(u"P");
  EXPECT_NE(first, second);
  EXPECT_EQ(second->Text(), u"this(B);");
  // The child still reaches its parent's object.
  EXPECT_EQ(c_.FindRegRecord(u"C")->Parent(), first);
  EXPECT_EQ(first->Text(), u"this(A);");
}

TEST_F(Registry, ModelTexts) {
  c_.BeginRegisterModel(u"M", nullptr);
  EXPECT_EQ(c_.RegisterModelProp(u"V1"), 0);
  EXPECT_EQ(c_.RegisterModelProp(u"R1"), 1);
  c_.EndRegisterModel();
  // A model's text lists the registered names themselves; without any, it is empty.
  EXPECT_EQ(c_.FindRegModel(u"M")->m_Text, u"model(V1, R1);");
  c_.BeginRegisterModel(u"Empty", nullptr);
  c_.EndRegisterModel();
  EXPECT_EQ(c_.FindRegModel(u"Empty")->m_Text, u"");
}

TEST_F(Registry, RegisteredNamesBecomeTokens) {
  c_.BeginRegisterView(u"RV", u"Tab", u"", nullptr, nullptr);
  c_.EndRegisterView();
  c_.BeginRegisterRecord(u"RR", nullptr, nullptr);
  c_.EndRegisterRecord();
  c_.BeginRegisterModel(u"RM", nullptr);
  c_.EndRegisterModel();
  CCompilerStackData t;
  int pos = 0;
  const char16_t* text = u"RV RR RM";
  std::vector<int32_t> tokens;
  // One round more than there are names, so that the end of the text is seen too. NextToken moves
  // pos forward from call to call.
  for (int i = 0; i < 4; ++i) {
    c_.NextToken(text, pos, nullptr, t);
    tokens.push_back(t.Token());
  }
  EXPECT_EQ(tokens, (std::vector<int32_t>{REGVIEW, REGRECORD, REGMODEL, END_OF_TEXT}));
  // A registered record type in a signature: "RR*" is a type.
  UnitPtr unit(c_.Compile(u"int f(RR* r, RV* v)", nullptr, nullptr, nullptr, START_FUNCTITLE));
  EXPECT_EQ(testing::ErrorOf(unit.get()), nullptr);
}

TEST_F(Registry, RecordLayoutFailureThrowsZero) {
  testing::FakeSchema schema;
  testing::FakeDatabase db;
  testing::FakeTable* t = db.AddTable(u"Tab");
  c_.BeginRegisterRecord(u"Rec", nullptr, nullptr);
  c_.RegisterRecordProp(u"x", u"NoSuchField");
  c_.EndRegisterRecord();
  CRegisterRecord* r = c_.FindRegRecord(u"Rec");
  // EXPECT_THROW compares only the type of the exception, so the inner handler checks the value 0
  // and throws it on.
  EXPECT_THROW(
      {
        try {
          r->InitFields(testing::T(t));
        } catch (int code) {
          EXPECT_EQ(code, 0);
          throw;
        }
      },
      int);
  // A failed layout must be neither made current nor cached, or a later use of the record could
  // pick up a half-built one.
  EXPECT_EQ(r->CurrentLayout(), nullptr);
  EXPECT_EQ(r->CachedLayoutCount(), 0u);
}

}  // namespace
}  // namespace qor
