// Helpers shared by the reduce actions of declarations, expressions, places
// and statements: reading and taking stack values, type tests, and the
// store and slot nodes several actions build.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "compiler/compilerinfo.h"
#include "compiler/compilerstack.h"
#include "compiler/nonterminalinfo.h"

class CExeNode;
class CProgramExeNode;

namespace qor {

// A list of parameter defines in text order (the ParamList value).
class CNonterminalInfo_ParamList : public CNonterminalInfo {
 public:
  ~CNonterminalInfo_ParamList() override;
  std::vector<CNonterminalInfo_VarDefine*> m_Params;  // owned
};

namespace actions {

inline int32_t Pos(CCompilerStack* stack, int k) { return stack->Peek(k).Position(); }

inline CNonterminalInfo_Error* Fail(int32_t position, std::u16string_view message) {
  return new CNonterminalInfo_Error(position, message);
}

// The value of entry k when it is a T (still owned by the entry).
template <class T>
T* PeekAs(CCompilerStack* stack, int k) {
  CNonterminalInfo* info = stack->Peek(k).GetInfo(false);
  if constexpr (requires { T::kKind; }) {
    return info && info->Kind() == T::kKind ? static_cast<T*>(info) : nullptr;
  } else {
    return dynamic_cast<T*>(info);
  }
}
// The value of entry k when it is a T, taken from the entry.
template <class T>
T* TakeAs(CCompilerStack* stack, int k) {
  if (!PeekAs<T>(stack, k)) return nullptr;
  return static_cast<T*>(stack->Peek(k).GetInfo(true));
}

inline CompilerDataType KindOf(const CNonterminalInfo_DataType* type) {
  return type && type->Base() ? type->Base()->m_Kind : DATATYPE_VOID;
}
inline bool IsPlain(const CNonterminalInfo_DataType* type) { return type && type->Levels() == 0; }
inline bool IsNumericKind(CompilerDataType kind) { return kind >= DATATYPE_BOOL && kind <= DATATYPE_DOUBLE; }
inline bool IsIntegerKind(CompilerDataType kind) { return kind >= DATATYPE_BOOL && kind <= DATATYPE_INT64; }

// A copy of the type (base, levels, dimensions, reference flag).
inline CNonterminalInfo_DataType* CopyType(const CNonterminalInfo_DataType* type) { return type->SubType(0); }

// Bytes the type takes, without the 32-bit wrap of Size().
int64_t TypeBytes(const CNonterminalInfo_DataType* type);

// The node holds its value already (constants and folds).
bool IsConstNode(CExeNode* node);
// A plain, non-reference int or int64 constant node whose value is 0.
bool IsZeroIntConst(CNonterminalInfo_Expr* value);
// A plain bool expression.
bool IsBoolCondition(CNonterminalInfo_Expr* value);

// The constant of a handle kind that holds no object.
CExeNode* EmptyHandle(CompilerDataType kind);
// The typed store of value into slot for a plain kind; null for kinds
// without one (structures, views, void).
CExeNode* HandleStore(CompilerDataType kind, CExeNode* slot, CExeNode* value);
// CVarOffsetExeNode(CConstExeNode_Int(offset), global).
CExeNode* SlotNode(int32_t offset, bool global);

// Builds the store of value into the slot of a target of the given type; on
// success the store becomes the holder's node and the holder is returned, on
// failure holder and slot are deleted and an error at position returned.
// arrayElement: the stricter rules of initialiser-list elements (no 0 for
// handles and pointers, every failure "非法的类型转换").
CNonterminalInfo* BuildAssignment(int32_t position, const CNonterminalInfo_DataType* target, CExeNode* slot,
                                  CNonterminalInfo_Expr* value, CNonterminalInfo* holder, CCompilerInfo* unit,
                                  bool arrayElement = false);

// Allocates a variable of the define's type at the unit's current level
// (references take 8 bytes) and records offset and area in the define.
void AllocateVariable(CCompilerInfo* unit, CNonterminalInfo_VarDefine* define);

// The call node of define over the parameter chain (taken); null for return
// types without a value node.
CExeNode* BuildCall(CNonterminalInfo_FuncDefine* define, CExeNode* chain);
// Gives the calls made before the function had a body (its own and those
// of earlier declarations of the same signature) the body.
void BindPendingCalls(CCompilerInfo* unit, CNonterminalInfo_FuncDefine* func);
// The first function of the unit that calls it but never got a body.
const CNonterminalInfo_FuncDefine* FindCalledWithoutBody(CCompilerInfo* unit);

// A read-only value of the type base with levels, held by node.
CNonterminalInfo_Expr* NewValue(const CNonterminalInfo_TypeDefine* base, CExeNode* node, int32_t levels = 0);

// The slot of the unit's current record (its main table define, made on
// first use for the current table; kMissingSlot for a property table).
int32_t MainTableSlot(CCompilerInfo* unit);

// A call of the native name with the prefix's hidden leading parameters
// (1 "ThisFieldRecord_", 2 "Field_"): hidden(chain) puts their nodes in
// front of the argument chain. state: 0 found (call null when the return
// type has no call node), 1 ambiguous, 2 the name exists but nothing fits,
// 3 no function of the name.
struct PrefixedCall {
  int32_t state = 3;
  CExeNode* call = nullptr;
  const CNonterminalInfo_DataType* returnType = nullptr;
};
PrefixedCall BuildPrefixedCall(std::u16string_view name, int32_t prefix, CNonterminalInfo_ExprList* args,
                               CCompilerInfo* unit, const std::function<CExeNode*(CExeNode*)>& hidden);
// The type define of a field read, by FieldType (fieldactions.cpp); null
// for types that cannot be read. Fields without a script value read as void.
const CNonterminalInfo_TypeDefine* FieldValueType(CCompilerInfo* unit, int type);
// Views, models and macro calls (viewactions.cpp).
// The value of a model name: a clone of the model's node.
CNonterminalInfo* ModelValue(CCompilerStack* stack, CCompilerInfo* unit);
// Moves the unit's view define nodes to the front of the program's
// children, in declaration order.
void PlaceViewDefines(CProgramExeNode* program, CCompilerInfo* unit);
// The call of the macro a path starting at the current record ends in
// (key~.M): the macro reads every field through the path first.
CNonterminalInfo* BuildPathMacroCall(CNonterminalInfo_FieldVisitor* path, CCompilerInfo* unit, int32_t position);
// The programs of a registered view's text (its field list) and of an
// iterator's field path (the record it reaches; production 0 "a~", 1 "T(a~)").
CNonterminalInfo* ViewDefineProgram(CCompilerStack* stack, CCompilerInfo* unit);
CNonterminalInfo* FieldPathProgram(CCompilerStack* stack, int production, CCompilerInfo* unit);
// Puts prefix in front of the path of every field read under node; returns
// the number of macro call nodes met, node included.
int32_t RebaseMacroFieldPaths(CExeNode* node, const std::vector<CDBField*>& prefix);

// The reduce actions, one per nonterminal (see the action table).
#define VORN_ACTION(name)                                                                     \
  CNonterminalInfo* Reduce##name(CCompilerStack* stack, int production, CompilerToken lookahead, \
                                 CCompilerInfo* unit);
VORN_ACTION(UnconstVarTitle)
VORN_ACTION(VarTitle)
VORN_ACTION(VarDefine)
VORN_ACTION(ArrayTitle)
VORN_ACTION(ArrayDefine)
VORN_ACTION(ArrayDefault)
VORN_ACTION(ExprList)
VORN_ACTION(UnconstFuncTitle)
VORN_ACTION(FuncTitle)
VORN_ACTION(ParamList)
VORN_ACTION(Dynamic)
VORN_ACTION(FuncDefine)
VORN_ACTION(Dllimport)
VORN_ACTION(Pragma)
VORN_ACTION(NormalProgramSentence)
VORN_ACTION(StructMembers)
VORN_ACTION(Struct)
VORN_ACTION(OpenBrace)
VORN_ACTION(CloseBrace)
VORN_ACTION(ForFirst)
VORN_ACTION(ForThird)
VORN_ACTION(Expr)
VORN_ACTION(LogicOr)
VORN_ACTION(LogicAnd)
VORN_ACTION(Or)
VORN_ACTION(XOR)
VORN_ACTION(And)
VORN_ACTION(Equal_NotEqual)
VORN_ACTION(Comparsion)
VORN_ACTION(Add_Sub)
VORN_ACTION(Mul_Div_Modulus)
VORN_ACTION(PreSigns)
VORN_ACTION(PostSigns)
VORN_ACTION(TypeFactor)
VORN_ACTION(Factor)
VORN_ACTION(VarVisitorFactor)
VORN_ACTION(FieldVisitor)
VORN_ACTION(FieldVisitorFactor)
VORN_ACTION(ViewDefine)
VORN_ACTION(ViewFields)
VORN_ACTION(ViewFuncFactor)
VORN_ACTION(ViewTitle)
VORN_ACTION(ViewFieldList)
VORN_ACTION(View)
VORN_ACTION(ViewList)
VORN_ACTION(Model)
VORN_ACTION(MacroVisitorFactor)
VORN_ACTION(RegisterRecord)
VORN_ACTION(RegisterDBView)
VORN_ACTION(VarVisitor)
VORN_ACTION(ID)
VORN_ACTION(CallFunction)
VORN_ACTION(Program)
VORN_ACTION(NormalProgram)
VORN_ACTION(Sentences)
VORN_ACTION(Sentence)
VORN_ACTION(WhileTitle)
VORN_ACTION(Do)
VORN_ACTION(MatchedSentence)
VORN_ACTION(UnmatchedSentence)
#undef VORN_ACTION

}  // namespace actions
}  // namespace qor
