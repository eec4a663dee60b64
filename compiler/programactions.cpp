// The top of the grammar: the global sentences of a program, the start list
// that runs their initialisers and then calls main, and the finished program
// node holding one copy of every function body it can reach.
#include <cstddef>
#include <limits>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include "compiler/actionkit.h"
#include "compiler/compiler.h"
#include "compiler/schema.h"
#include "platform/exevo/callnodes.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/constnodes.h"
#include "platform/exevo/flownodes.h"
#include "platform/exevo/paramnodes.h"
#include "vorn/vorndef.h"

namespace qor::actions {
namespace {

CProgramExeNode* AsProgram(CExeNode* node) {
  return node && node->GetClassTag() == ExeNodeClass::Program ? static_cast<CProgramExeNode*>(node) : nullptr;
}

// The program node held by value, made with its start list on first need.
CProgramExeNode* ProgramOf(CNonterminalInfo* value, int32_t capacity) {
  CProgramExeNode* program = AsProgram(value->GetExeNode(false));
  if (!program) {
    program = new CProgramExeNode(capacity, kExeUnpatchedOffset);
    value->SetExeNode(program);
  }
  if (program->GetStartIndex() == kExeUnpatchedOffset) {
    program->SetStartIndex(program->AddChild(new CSentencesExeNode(capacity)));
  }
  return program;
}

// main's argument for one parameter: a constant default, or null when the
// parameter cannot take one.
CExeNode* DefaultArgument(const CNonterminalInfo_DataType* t, CExeNode* next) {
  if (t->IsReference() || t->Levels() > 0) return nullptr;
  const double inf = std::numeric_limits<double>::infinity();
  switch (KindOf(t)) {
    case DATATYPE_BOOL: return new CBoolParamExeNode(new CConstExeNode_Bool(false), next);
    case DATATYPE_INT: return new CIntParamExeNode(new CConstExeNode_Int(0), next);
    case DATATYPE_INT64: return new CInt64ParamExeNode(new CConstExeNode_Int64(0), next);
    case DATATYPE_DOUBLE: return new CDoubleParamExeNode(new CConstExeNode_Double(0), next);
    case DATATYPE_VECTOR2D: return new CVector2dParamExeNode(new CConstExeNode_Vector2d(exevo::Vec2d{}), next);
    case DATATYPE_VECTOR3D: return new CVector3dParamExeNode(new CConstExeNode_Vector3d(exevo::Vec3d{}), next);
    case DATATYPE_BOX:
      return new CBoxParamExeNode(new CConstExeNode_Box(exevo::Box3d{{inf, inf, inf}, {-inf, -inf, -inf}}), next);
    case DATATYPE_FILEADDRESS: return new CFileAddressParamExeNode(new CConstExeNode_FileAddress(FileAddress{}), next);
    case DATATYPE_COORDINATES3D:
      return new CCoord3dParamExeNode(
          new CConstExeNode_Coord3d(exevo::Coord3d{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}), next);
    case DATATYPE_CURVE2D: return new CCurve2dParamExeNode(EmptyHandle(DATATYPE_CURVE2D), next);
    case DATATYPE_CURVE3D: return new CCurve3dParamExeNode(EmptyHandle(DATATYPE_CURVE3D), next);
    case DATATYPE_SURFACE: return new CSurfaceParamExeNode(EmptyHandle(DATATYPE_SURFACE), next);
    case DATATYPE_POLYGON: return new CPolygonParamExeNode(EmptyHandle(DATATYPE_POLYGON), next);
    case DATATYPE_BODY: return new CBodyParamExeNode(EmptyHandle(DATATYPE_BODY), next);
    case DATATYPE_STREAM: return new CStreamParamExeNode(EmptyHandle(DATATYPE_STREAM), next);
    case DATATYPE_STRING: return new CStringParamExeNode(EmptyHandle(DATATYPE_STRING), next);
    default: return nullptr;
  }
}

// Walks node: every script call is pointed at the program's copy of its
// callee's body, copied (and walked) the first time it is met.
class CalleeCloner {
 public:
  explicit CalleeCloner(CProgramExeNode* program) : m_Program(program) {}

  void Walk(CExeNode* node) {
    if (!node || AsProgram(node)) return;
    const Shape& shape = ShapeOf(node);
    char* at = reinterpret_cast<char*>(node);
    if (shape.call >= 0) Retarget(reinterpret_cast<CDefaultFuncCallExeNode*>(at + shape.call));
    if (shape.one >= 0) Walk(reinterpret_cast<COneChildExeNode*>(at + shape.one)->GetChild());
    if (shape.two >= 0) {
      auto* two = reinterpret_cast<CTwoChildExeNode*>(at + shape.two);
      Walk(two->GetLeft());
      Walk(two->GetRight());
    }
    if (shape.three >= 0) {
      auto* three = reinterpret_cast<CThreeChildExeNode*>(at + shape.three);
      for (int i = 0; i < 3; ++i) Walk(three->GetChild(i));
    }
    if (shape.many >= 0) {
      auto* many = reinterpret_cast<CMultiChildExeNode*>(at + shape.many);
      for (int32_t i = 0; i < many->GetChildCount(); ++i) Walk(many->GetChild(i));
    }
  }

 private:
  void Retarget(CDefaultFuncCallExeNode* call) {
    CExeNode* target = call->GetTarget();
    if (!target || target->GetClassTag() != ExeNodeClass::Sentences || m_Copies.count(target)) return;
    ExeNodeHashItem& item = m_Bodies.FindAdd(target);
    if (item.value) {
      call->SetTarget(static_cast<CExeNode*>(item.value));
      return;
    }
    // A clone map per body keeps the maps small; calls between bodies are
    // pointed at their copies by this walk, not by the map.
    CExeNodeCloneInfo info;
    CExeNode* copy = CloneExeNode(target, info);
    item.value = copy;
    m_Copies.insert(copy);
    m_Program->AddChild(copy);
    call->SetTarget(copy);
    Walk(copy);
  }

  // Where the child holders of a node class lie within it (-1: none). The
  // classes inherit without virtual bases, so the offsets are fixed per
  // class; finding them once per class saves a cast chain per node.
  struct Shape {
    std::ptrdiff_t call = -1, one = -1, two = -1, three = -1, many = -1;
  };
  const Shape& ShapeOf(CExeNode* node) {
    const std::type_info* type = &typeid(*node);
    auto it = m_Shapes.find(type);
    if (it != m_Shapes.end()) return it->second;
    const char* at = reinterpret_cast<const char*>(node);
    auto offset = [at](const void* part) { return part ? static_cast<const char*>(part) - at : std::ptrdiff_t{-1}; };
    Shape s;
    s.call = offset(dynamic_cast<CDefaultFuncCallExeNode*>(node));
    s.one = offset(dynamic_cast<COneChildExeNode*>(node));
    s.two = offset(dynamic_cast<CTwoChildExeNode*>(node));
    s.three = offset(dynamic_cast<CThreeChildExeNode*>(node));
    s.many = offset(dynamic_cast<CMultiChildExeNode*>(node));
    return m_Shapes.emplace(type, s).first->second;
  }

  CProgramExeNode* m_Program;
  std::unordered_map<const std::type_info*, Shape> m_Shapes;
  CExeNodeHash m_Bodies;
  std::unordered_set<CExeNode*> m_Copies;
};

void FinishProgramNode(CProgramExeNode* program, CCompilerInfo* unit) {
  CSentencesExeNode* start = program->GetStartFunc();
  CalleeCloner cloner(program);
  cloner.Walk(start);
  int32_t n = 0;
  for (VORNObjVar* v = unit->FirstGlobalVORNObjVar(); v; v = v->next) start->InsertChild(n++, new CInitVORNObjPtrExeNode(v->offset, true));
  for (VORNObjVar* v = unit->FirstGlobalVORNObjVar(); v; v = v->next) start->AddChild(new CFreeVORNObjPtrExeNode(v->offset, true));
  start->Pack();
  program->Pack();
}

CNonterminalInfo* MainProgram(CCompilerStack* stack, CCompilerInfo* unit) {
  CNonterminalInfo_FuncDefine* main = unit->CurFunc();
  if (!main || main->m_Name != u"main") main = unit->FindSelfFuncDefine(u"main", nullptr);
  if (!main) return Fail(0, u"main函数不存在");
  if (!main->m_HasBody) return Fail(0, u"main函数不完整");
  const CNonterminalInfo_DataType* r = main->m_ReturnType;
  if (r->Levels() > 0 || KindOf(r) == DATATYPE_STRUCT || KindOf(r) == DATATYPE_ALIAS) {
    return Fail(0, u"main函数只能返回基本类型");
  }
  CExeNode* chain = nullptr;
  for (const CParamDefine* p = main->m_Params; p; p = p->m_Next) {
    const CompilerDataType kind = KindOf(p->m_Type);
    CExeNode* next = kind >= DATATYPE_BOOL && kind <= DATATYPE_COORDINATES3D && kind != DATATYPE_STRUCT
                         ? DefaultArgument(p->m_Type, chain)
                         : nullptr;
    if (!next) {
      delete chain;
      return Fail(0, u"main函数的参数只能是基本类型");
    }
    chain = next;
  }
  delete unit->m_MainReturnType;
  unit->m_MainReturnType = CopyType(r);
  CNonterminalInfo* value = stack->Peek(1).GetInfo(true);
  if (!value) value = new CNonterminalInfo_Null();
  CProgramExeNode* program = ProgramOf(value, 16);
  CExeNode* call = BuildCall(main, chain);
  unit->m_MainCall = call;
  unit->m_MainReturnOffset = kMissingSlot;
  program->GetStartFunc()->AddChild(call);
  FinishProgramNode(program, unit);
  PlaceViewDefines(program, unit);
  return value;
}

// The setter a bare expression of a field script calls, by the field's type.
std::u16string_view SetterFor(int fieldType) {
  switch (fieldType) {
    case FIELDTYPE_INT: return u"SetInteger";
    case FIELDTYPE_DOUBLE: return u"SetDouble";
    case FIELDTYPE_MEMO: return u"SetString";
    case FIELDTYPE_CURVE2D: return u"SetCurve2d";
    case FIELDTYPE_CURVE3D: return u"SetCurve3d";
    case FIELDTYPE_SURFACE: return u"SetSurface";
    case FIELDTYPE_POLYGON: return u"SetPolygon";
    case FIELDTYPE_BODY: return u"SetBody";
    case FIELDTYPE_BOX: return u"SetBox";
    case FIELDTYPE_VECTOR2D: return u"SetVector2d";
    case FIELDTYPE_VECTOR3D: return u"SetVector3d";
    case FIELDTYPE_STREAM: return u"SetStream";
    case FIELDTYPE_INT64: return u"SetInt64";
    case FIELDTYPE_BOOL: return u"SetBool";
    case FIELDTYPE_FILEADDRESS: return u"SetFileAddress";
    case FIELDTYPE_COORD3D: return u"SetCoord3";
    default: return u"SetNull";
  }
}

// A bare expression of a field script: a program whose one statement hands
// the value to the field's "ThisFieldRecord_" setter (a void expression is
// the statement itself). Without a field or schema the expression stays the
// unit's value.
CNonterminalInfo* FieldExpressionProgram(CCompilerStack* stack, CCompilerInfo* unit) {
  CCompilerSchema* schema = CompilerSchema();
  CDBField* field = unit->Field();
  auto* expr = PeekAs<CNonterminalInfo_Expr>(stack, 1);
  if (!schema || !field || !expr || !expr->DataType()) return stack->Peek(1).GetInfo(true);
  CExeNode* statement = nullptr;
  const CNonterminalInfo_DataType* type = expr->DataType();
  if (type->Levels() == 0 && KindOf(type) == DATATYPE_VOID) {
    statement = expr->GetExeNode(true);
  } else {
    auto args = std::make_unique<CNonterminalInfo_ExprList>();
    args->Add(stack->Peek(1).GetInfo(true));
    const int32_t slot = MainTableSlot(unit);
    auto hidden = [&](CExeNode* chain) { return schema->NewThisFieldRecordParam(chain, &field, 1, slot); };
    PrefixedCall built = BuildPrefixedCall(SetterFor(schema->FieldType(field)), 1, args.get(), unit, hidden);
    switch (built.state) {
      case 0: break;
      case 1: return Fail(0, u"该类型字段自动赋值函数参数歧义");
      case 2: return Fail(0, u"表达式类型和字段类型不匹配");
      default: return Fail(0, u"该类型字段缺少自动赋值函数");
    }
    if (!built.call) return nullptr;
    statement = built.call;
  }
  CNonterminalInfo* value = new CNonterminalInfo_Null();
  CProgramExeNode* program = ProgramOf(value, 1);
  program->GetStartFunc()->AddChild(statement);
  unit->m_MainReturnOffset = kMissingSlot;
  FinishProgramNode(program, unit);
  return value;
}

}  // namespace

CNonterminalInfo* ReduceNormalProgram(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo*) {
  if (production == 1) return stack->Peek(2).GetInfo(true);
  CNonterminalInfo* value = production == 0 ? nullptr : stack->Peek(2).GetInfo(true);
  CNonterminalInfo* sentence = stack->Peek(1).GetInfo(false);
  if (!value) value = new CNonterminalInfo_Null();
  if (sentence && sentence->GetExeNode(false)) {
    ProgramOf(value, 16)->GetStartFunc()->AddChild(sentence->GetExeNode(true));
  }
  return value;
}

CNonterminalInfo* ReduceProgram(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  switch (production) {
    case 0:
    case 6:
    case 7:
    case 8: return MainProgram(stack, unit);
    case 1: return FieldExpressionProgram(stack, unit);
    case 3: return stack->Peek(1).GetInfo(true);  // a query condition is the expression itself
    case 9: return ViewDefineProgram(stack, unit);  // a registered view's field list
    case 10: return stack->Peek(3).GetInfo(true);  // a registered record's field list
    case 12: return FieldPathProgram(stack, 0, unit);
    case 13: return FieldPathProgram(stack, 1, unit);
    default: return nullptr;
  }
}

}  // namespace qor::actions
