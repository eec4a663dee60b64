// Relation functions: which columns of their view and record parameters a
// body reads, directly or through the functions it calls, how records'
// functions pass to derived records, malformed signatures, and calls of
// relation functions from scripts.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/compilerinfo.h"
#include "platform/basix/errorexception.h"
#include "platform/exevo/paramnodes.h"
#include "platform/utilon/cfgparam.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/notify.h"
#include "tests/testutil/tempdir.h"

namespace qor {
namespace {

// Each test registers on a compiler of its own and collects the messages.
class RelationFunctions : public ::testing::Test {
 protected:
  RelationFunctions() : c_(dir_.wfile("DBCAysTable.wat")) {
    previous_ = SetMessageNotifier([this](std::u16string_view text, std::u16string_view) {
      messages_.emplace_back(text);
    });
    // WV: columns Height, Width. WR: properties A, B; WR2 derives C.
    c_.BeginRegisterView(u"WV", u"Wall", u"", nullptr, nullptr);
    c_.RegisterViewProp(u"Height", u"Height");
    c_.RegisterViewProp(u"Width", u"Width");
    c_.EndRegisterView();
    c_.BeginRegisterRecord(u"WR", nullptr, nullptr);
    c_.RegisterRecordProp(u"A", u"A");
    c_.RegisterRecordProp(u"B", u"B");
    c_.EndRegisterRecord();
    c_.BeginRegisterRecord(u"WR2", nullptr, nullptr);
    c_.RegisterRecordInherited(u"WR");
    c_.RegisterRecordProp(u"C", u"C");
    c_.EndRegisterRecord();
    // WVI: a plain column, then the properties of WR through iterator It.
    c_.BeginRegisterView(u"WVI", u"Wall", u"", nullptr, nullptr);
    c_.RegisterViewProp(u"Name", u"Name");
    c_.RegisterViewIterator(u"WR", u"It", u"");
    c_.EndRegisterView();
  }
  ~RelationFunctions() override { SetMessageNotifier(previous_); }

  void Register(const std::vector<const char16_t*>& texts) {
    for (const char16_t* t : texts) c_.RegisterRelationFunction(t);
    c_.CompileAllRelationFunctions();
    c_.BuildRelationFunctionRelations();
  }
  // The used flags of a function's parameter (0 is the owner of an owned one).
  std::vector<uint8_t> UsedOf(const char16_t* name, size_t param) {
    const CRegisterRelationFunc* f = c_.FindRelationFunc(name);
    if (!f || param >= f->ParamCount() || !f->Param(param)) return {9};
    return f->Param(param)->m_Used;
  }

  vorntest::TempDir dir_;
  CCompiler c_;
  MessageNotifier previous_;
  std::vector<std::u16string> messages_;
};

using Flags = std::vector<uint8_t>;

TEST_F(RelationFunctions, ColumnsReadDirectlyAndThroughCalls) {
  struct Case {
    const char16_t* text;  // of F
    Flags f;               // of F's first parameter
    Flags g;  // of G's w, which G passes to F twice
  };
  const Case cases[] = {
      {u"double F(WV* v) { double w = v->Width(); return w; }", {0, 1}, {0, 1}},
      {u"double F(WV* v) { return v->Width(); }", {0, 1}, {0, 1}},
      {u"double F(WV* v) { return (v->Height() + 1) * v->Width(); }", {1, 1}, {1, 1}},
      // A name without its parentheses is no accessor.
      {u"double F(WV* v) { return v->Width; }", {0, 0}, {0, 0}},
      {u"double F(WV* v, WV* u) { return u->Width(); }", {0, 0}, {0, 1}},
  };
  for (const Case& k : cases) {
    // Each round registers F and G anew; only the new bodies are scanned.
    c_.RegisterRelationFunction(k.text);
    c_.RegisterRelationFunction(u"double G(WV* w) { return F(w, w); }");
    c_.CompileAllRelationFunctions();
    c_.BuildRelationFunctionRelations();
    const std::u16string t(k.text);
    EXPECT_EQ(UsedOf(u"F", 0), k.f) << std::string(t.begin(), t.end());
    EXPECT_EQ(UsedOf(u"G", 0), k.g) << std::string(t.begin(), t.end());
  }
}

TEST_F(RelationFunctions, RecordsIteratorsMembersAndRecursion) {
  Register({
      // In an owned function a plain call is a member call on this.
      u"double WR::SumA() { return A() + 1; }",
      u"double WR::UseB() { return this->B(); }",
      // A derived record registering the short name keeps its own.
      u"double WR2::UseB() { return C(); }",
      u"double K(WVI* v) { WR* r = v->CurrIt(); return r->B(); }",
      // A member call on a parameter passes it as the first argument.
      u"double M(WR* r, WR* s) { return r->SumA(s); }",
      u"double P(WV* a) { return Q(a) + a->Height(); }",
      u"double Q(WV* b) { return P(b) + b->Width(); }",
  });
  EXPECT_EQ(UsedOf(u"WR::SumA", 0), (Flags{1, 0}));
  EXPECT_EQ(UsedOf(u"WR2::SumA", 0), (Flags{1, 0, 0}));
  EXPECT_EQ(UsedOf(u"WR::UseB", 0), (Flags{0, 1}));
  EXPECT_EQ(UsedOf(u"WR2::UseB", 0), (Flags{0, 0, 1}));
  EXPECT_EQ(UsedOf(u"K", 0), (Flags{0, 0, 1}));
  EXPECT_EQ(UsedOf(u"M", 0), (Flags{1, 0}));
  EXPECT_EQ(UsedOf(u"M", 1), (Flags{0, 0}));
  const CRegisterRelationFunc* m = c_.FindRelationFunc(u"M");
  ASSERT_EQ(m->Calls().size(), 1u);
  ASSERT_EQ(m->Calls()[0]->m_Args.size(), 2u);
  EXPECT_EQ(m->Calls()[0]->m_Args[0], m->Param(0));
  EXPECT_EQ(m->Calls()[0]->m_Args[1], m->Param(1));
  EXPECT_EQ(UsedOf(u"P", 0), (Flags{1, 1}));
  EXPECT_EQ(UsedOf(u"Q", 0), (Flags{1, 1}));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(RelationFunctions, UnsupportedBodiesAreReportedAndKeepWhatWasFound) {
  Register({
      u"double V(WV* v) { double h = v->Height(); WV* w = v; return v->Width(); }",
      u"double L(WR* r) { WR* s = 1; return r->B(); }",
  });
  EXPECT_EQ(UsedOf(u"V", 0), (Flags{1, 0}));
  EXPECT_EQ(UsedOf(u"L", 0), (Flags{0, 1}));
  EXPECT_EQ(messages_, (std::vector<std::u16string>{u"函数L中的WR不支持", u"不允许在函数V中声明或强转WV"}));
}

TEST_F(RelationFunctions, ASecondRegistrationReplacesTheFirst) {
  c_.RegisterRelationFunction(u"double F(WV* v) { return v->Height(); }");
  const CRegisterRelationFunc* first = c_.FindRelationFunc(u"F");
  c_.RegisterRelationFunction(u"double F(WV* v) { return v->Width(); }");
  EXPECT_EQ(messages_, std::vector<std::u16string>{u"F 函数名已经被注册过"});
  const CRegisterRelationFunc* second = c_.FindRelationFunc(u"F");
  EXPECT_NE(first, second);
  EXPECT_EQ(first->FullName(), u"F");  // the displaced object is still alive
  c_.CompileAllRelationFunctions();
  c_.BuildRelationFunctionRelations();
  EXPECT_EQ(UsedOf(u"F", 0), (Flags{0, 1}));
}

TEST_F(RelationFunctions, MalformedSignaturesAreRefused) {
  const char16_t* refused[] = {u"(WV* v) { }", u"double F", u"WV::F { }", u"WV F(WV v) { }",
                               u"double F(WV* v, \"open) { }", u"WV:F() { }"};
  for (const char16_t* text : refused) {
    messages_.clear();
    bool thrown = false;
    try {
      c_.RegisterRelationFunction(text);
    } catch (const char* e) {
      thrown = std::string(e) == "非法的注册函数语法";
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(messages_.size(), 1u);
  }
  EXPECT_EQ(c_.FindRelationFunc(u"F"), nullptr);
  // Without a return type the function is registered, then refused.
  EXPECT_THROW(c_.RegisterRelationFunction(u"F(WV* v) { }"), CErrorException);
  EXPECT_NE(c_.FindRelationFunc(u"F"), nullptr);
}

// A view node as the binding makes them: a number of field views and the
// flags it receives.
class FakeView final : public CExeNode, public IRelationViewArgument {
 public:
  explicit FakeView(int32_t count) : m_Count(count) {}
  CExeNode* Clone(CExeNodeCloneInfo&) const override { return new FakeView(m_Count); }
  int32_t FieldViewCount() const override { return m_Count; }
  void SetUsedFieldViews(uint8_t* flags) override { m_Flags.reset(flags); }
  std::vector<uint8_t> Flags() const { return m_Flags ? std::vector<uint8_t>(m_Flags.get(), m_Flags.get() + m_Count) : std::vector<uint8_t>{}; }

 private:
  int32_t m_Count;
  std::unique_ptr<uint8_t[]> m_Flags;
};

TEST_F(RelationFunctions, ViewArgumentsReceiveTheUsedFlags) {
  Register({u"double F(WV* v, int n, WV* u) { return v->Width() + u->Height(); }"});
  const CRegisterRelationFunc* f = c_.FindRelationFunc(u"F");
  const std::string log = dir_.file("errors.log");
  CErrorReportLog::GetInstance()->SetLogFilePath(dir_.wfile("errors.log"));
  CScopedCfgValue report(CFG_REPORT_DERIVED_VIEW_ARG, 1);
  // v passes a view of three field views (derived from WV's two), n a
  // number, u a view of exactly WV's two.
  auto* v = new FakeView(3);
  auto* u = new FakeView(2);
  std::unique_ptr<CExeNode> chain(
      new CPointerParamExeNode(v, new CIntParamExeNode(new FakeView(1), new CPointerParamExeNode(u, nullptr))));
  f->CheckViewArguments(chain.get());
  EXPECT_EQ(v->Flags(), (Flags{0, 1, 0}));
  EXPECT_EQ(u->Flags(), (Flags{1, 0}));
  CErrorReportLog::GetInstance()->Close();
  CErrorReportLog::GetInstance()->SetLogFilePath(u"");
  std::ifstream in(log, std::ios::binary);
  const std::string lines(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(lines, "错误:数据库不支持函数 F 的参数 v 传入参数为函数参数的子类，可能导致结算顺序不符合预期\n");
}

double Native(void*) { return 0; }

TEST_F(RelationFunctions, ScriptsCallTheRegisteredNativeOfTheSignature) {
  // Views as script values come with the schema binding; the signatures
  // here take a view and a number.
  c_.RegisterRelationFunction(u"double F(WV* v, int n) { return v->Width(); }");
  c_.RegisterRelationFunction(u"double Unbound(int n) { return 1; }");
  c_.RegisterFunc(u"F", reinterpret_cast<void*>(&Native));
  struct Case {
    const char16_t* text;
    const char16_t* error;
  };
  const Case cases[] = {
      {u"double h() { return F(2, 1); }", u"F 第1个参数不匹配"},
      {u"double h() { return F(0, 1); }", u"F 第1个参数不匹配"},
      {u"double h() { return F(1); }", u"F 参数个数错误"},
      {u"double h() { return Unbound(1); }", u"Unbound 函数没有注册或导出"},
  };
  for (const Case& k : cases) {
    const std::u16string text = std::u16string(k.text) + u" void main() { }";
    std::unique_ptr<CCompilerInfo> unit(c_.Compile(text.c_str(), nullptr, nullptr, nullptr, START_CALC));
    auto* e = dynamic_cast<const CNonterminalInfo_Error*>(unit->GetNonterminalInfo(false));
    EXPECT_EQ(e ? e->Message() : u"", k.error);
  }
  const CRegisterRelationFunc* f = c_.FindRelationFunc(u"F");
  const CNonterminalInfo_FuncDefine* d = f->SignatureUnit()->FindSelfFuncDefine(u"F", nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->m_Kind, 0);  // bound on its first successful call
  c_.RegisterRelationFunction(u"double N(int n) { return 1; }");
  c_.RegisterFunc(u"N", reinterpret_cast<void*>(&Native));
  std::unique_ptr<CCompilerInfo> unit(
      c_.Compile(u"double h() { return N(1); } void main() { }", nullptr, nullptr, nullptr, START_CALC));
  EXPECT_FALSE(IsErrorInfo(unit->GetNonterminalInfo(false)));
  const CNonterminalInfo_FuncDefine* n = c_.FindRelationFunc(u"N")->SignatureUnit()->FindSelfFuncDefine(u"N", nullptr);
  EXPECT_EQ(n->m_Kind, 2);
  EXPECT_EQ(n->m_Entry, reinterpret_cast<void*>(&Native));
}

}  // namespace
}  // namespace qor
