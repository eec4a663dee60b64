// Syntax items: one class per nonterminal of the grammar, giving its number,
// its productions (from the grammar table) and its reduce action.
//
// Reduce contract: the production's right-hand symbols are the top entries of
// the stack, the leftmost at Peek(length), the rightmost at Peek(1). The
// action may take their semantic values and descriptions. It returns a new
// semantic value (owned by the caller), a CNonterminalInfo_Error to stop the
// compile, or null (pushed as an empty value).
#pragma once

#include <cstdint>

#include "compiler/tokens.h"

namespace qor {

class CCompilerInfo;
class CCompilerStack;
class CNonterminalInfo;

class CSyntaxItem {
 public:
  virtual ~CSyntaxItem() = default;
  virtual int GetToken() const = 0;
  virtual int GetProductionCount() const = 0;
  virtual const int32_t* GetProduction(int i) const = 0;
  virtual int GetProductionLength(int i) const = 0;
  virtual CNonterminalInfo* Reduce(CCompilerStack* stack, int production, CompilerToken lookahead,
                                   CCompilerInfo* unit) = 0;
};

// The action of one nonterminal's productions.
using SyntaxAction = CNonterminalInfo* (*)(CCompilerStack* stack, int production,
                                           CompilerToken lookahead, CCompilerInfo* unit);

// The action table: the action of a nonterminal, or null while none is
// written (its reductions then push an empty value).
SyntaxAction SyntaxActionFor(int nonterminal);

// A syntax item whose productions come from the grammar table and whose
// action comes from the action table.
class CGrammarSyntaxItem : public CSyntaxItem {
 public:
  explicit CGrammarSyntaxItem(int nonterminal);
  int GetToken() const override { return m_Token; }
  int GetProductionCount() const override;
  const int32_t* GetProduction(int i) const override;
  int GetProductionLength(int i) const override;
  CNonterminalInfo* Reduce(CCompilerStack* stack, int production, CompilerToken lookahead,
                           CCompilerInfo* unit) override;

 private:
  int m_Token;
  SyntaxAction m_Action;
};

#define VORN_SYNTAX_ITEMS(X)                                                                   \
  X(Program) X(NormalProgram) X(IncludeProgram) X(Include) X(Includes) X(IncludeProgramSentence) \
  X(NormalProgramSentence) X(VarDefine) X(ArrayDefine) X(FuncDefine) X(VarTitle)               \
  X(UnconstVarTitle) X(ArrayTitle) X(FuncTitle) X(UnconstFuncTitle) X(ParamList)               \
  X(ArrayDefault) X(Const) X(Dynamic) X(DataType) X(NonRefDataType) X(ExprList) X(Expr)        \
  X(Sentences) X(Sentence) X(LogicOr) X(LogicAnd) X(ForFirst) X(ForThird) X(Or) X(XOR) X(And)   \
  X(Equal_NotEqual) X(Comparsion) X(Add_Sub) X(Mul_Div_Modulus) X(PreSigns) X(PostSigns)       \
  X(TypeFactor) X(VarVisitorFactor) X(Factor) X(FieldVisitor) X(FieldVisitorFactor)            \
  X(MacroVisitorFactor) X(WhileTitle) X(MatchedSentence) X(UnmatchedSentence) X(CallFunction)  \
  X(CallDatabaseFunction) X(CallFilterManagerFunction) X(StructMembers) X(Struct) X(Typedef)   \
  X(DllimportTitle) X(Dllimport) X(OpenBrace) X(CloseBrace) X(VarVisitor) X(ViewDefine)        \
  X(ViewFuncFactor) X(ViewFields) X(ViewTitle) X(ViewFieldList) X(View) X(ViewList) X(Model)   \
  X(ID) X(Do) X(RegisterDBView) X(RegisterRecord) X(RegisterDBViewList) X(RegisterModel)       \
  X(Pragma)

#define VORN_DECLARE_SYNTAX_ITEM(name)                                   \
  class CSyntaxItem_##name : public CGrammarSyntaxItem {                 \
   public:                                                               \
    CSyntaxItem_##name() : CGrammarSyntaxItem(NT_##name) {}              \
  };
VORN_SYNTAX_ITEMS(VORN_DECLARE_SYNTAX_ITEM)
#undef VORN_DECLARE_SYNTAX_ITEM

// The reduce actions of data types (see the action table).
CNonterminalInfo* ReduceNonRefDataType(CCompilerStack* stack, int production, CompilerToken lookahead,
                                       CCompilerInfo* unit);
CNonterminalInfo* ReduceDataType(CCompilerStack* stack, int production, CompilerToken lookahead,
                                 CCompilerInfo* unit);

}  // namespace qor
