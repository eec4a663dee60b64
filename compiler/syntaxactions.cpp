// The action table: which function gives each nonterminal's reductions their
// meaning. Nonterminals without an entry reduce to an empty value.
#include "compiler/actionkit.h"
#include "compiler/syntaxitem.h"

namespace qor {

// Each CGrammarSyntaxItem calls this once, in its constructor, and keeps the pointer, so
// reductions do no lookup. A switch over function addresses needs no start-up initialisation, so
// items may be built at any time.
SyntaxAction SyntaxActionFor(int nonterminal) {
  switch (nonterminal) {
    // The two data type actions are declared in qor itself rather than in qor::actions, so the
    // macro below cannot name them.
    case NT_NonRefDataType: return &ReduceNonRefDataType;
    case NT_DataType: return &ReduceDataType;
// VORN_ENTRY(Do) becomes case NT_Do returning &actions::ReduceDo, so the name must be spelled
// alike in both places. A misspelt or repeated entry fails to compile, but a forgotten one falls
// through to null and its reductions silently yield nothing.
#define VORN_ENTRY(name) \
  case NT_##name: return &actions::Reduce##name;
    VORN_ENTRY(UnconstVarTitle)
    VORN_ENTRY(VarTitle)
    VORN_ENTRY(VarDefine)
    VORN_ENTRY(ArrayTitle)
    VORN_ENTRY(ArrayDefine)
    VORN_ENTRY(ArrayDefault)
    VORN_ENTRY(ExprList)
    VORN_ENTRY(UnconstFuncTitle)
    VORN_ENTRY(FuncTitle)
    VORN_ENTRY(ParamList)
    VORN_ENTRY(Dynamic)
    VORN_ENTRY(FuncDefine)
    VORN_ENTRY(Dllimport)
    VORN_ENTRY(Pragma)
    VORN_ENTRY(NormalProgramSentence)
    VORN_ENTRY(StructMembers)
    VORN_ENTRY(Struct)
    VORN_ENTRY(OpenBrace)
    VORN_ENTRY(CloseBrace)
    VORN_ENTRY(ForFirst)
    VORN_ENTRY(ForThird)
    VORN_ENTRY(Expr)
    VORN_ENTRY(LogicOr)
    VORN_ENTRY(LogicAnd)
    VORN_ENTRY(Or)
    VORN_ENTRY(XOR)
    VORN_ENTRY(And)
    VORN_ENTRY(Equal_NotEqual)
    VORN_ENTRY(Comparsion)
    VORN_ENTRY(Add_Sub)
    VORN_ENTRY(Mul_Div_Modulus)
    VORN_ENTRY(PreSigns)
    VORN_ENTRY(PostSigns)
    VORN_ENTRY(TypeFactor)
    VORN_ENTRY(Factor)
    VORN_ENTRY(VarVisitorFactor)
    VORN_ENTRY(FieldVisitor)
    VORN_ENTRY(FieldVisitorFactor)
    VORN_ENTRY(ViewDefine)
    VORN_ENTRY(ViewFields)
    VORN_ENTRY(ViewFuncFactor)
    VORN_ENTRY(ViewTitle)
    VORN_ENTRY(ViewFieldList)
    VORN_ENTRY(View)
    VORN_ENTRY(ViewList)
    VORN_ENTRY(Model)
    VORN_ENTRY(MacroVisitorFactor)
    VORN_ENTRY(RegisterRecord)
    VORN_ENTRY(RegisterDBView)
    VORN_ENTRY(VarVisitor)
    VORN_ENTRY(ID)
    VORN_ENTRY(CallFunction)
    VORN_ENTRY(Program)
    VORN_ENTRY(NormalProgram)
    VORN_ENTRY(Sentences)
    VORN_ENTRY(Sentence)
    VORN_ENTRY(WhileTitle)
    VORN_ENTRY(Do)
    VORN_ENTRY(MatchedSentence)
    VORN_ENTRY(UnmatchedSentence)
#undef VORN_ENTRY
    default: return nullptr;
  }
}

}  // namespace qor
