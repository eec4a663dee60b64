// Reduce actions of NonRefDataType and DataType: script types as written.
#include "compiler/compilerinfo.h"
#include "compiler/compilerstack.h"
#include "compiler/syntaxitem.h"

namespace qor {
namespace {

// Looks before it takes: when the entry holds another kind of value, such as an error, the result
// is null and the entry keeps and later releases that value.
CNonterminalInfo_DataType* TakeDataType(CCompilerStack* stack, int k) {
  return dynamic_cast<CNonterminalInfo_DataType*>(stack->Peek(k).GetInfo(false))
             ? static_cast<CNonterminalInfo_DataType*>(stack->Peek(k).GetInfo(true))
             : nullptr;
}

CNonterminalInfo* Plain(const CNonterminalInfo_TypeDefine* base) { return new CNonterminalInfo_DataType(base); }

// A registered view or record type, added to the unit on first use.
CNonterminalInfo* Registered(CCompilerStack* stack, CCompilerInfo* unit, CompilerDataType kind) {
  std::u16string_view name = stack->Peek(2).DescriptionView();
  const CNonterminalInfo_TypeDefine* define = unit->FindTypeDefine(name);
  // The first use files the name in the unit with a size of 8 bytes, and later uses in reach find
  // that same define. Sharing it matters because assignments compare types by their Base()
  // pointer. The unit owns the define, so the new data type only refers to it.
  if (!define) {
    auto* added = new CNonterminalInfo_TypeDefine(name, kind, 8);
    unit->AddTypeDefine(added);
    define = added;
  }
  return new CNonterminalInfo_DataType(define);
}

}  // namespace

CNonterminalInfo* ReduceNonRefDataType(CCompilerStack* stack, int production, CompilerToken,
                                       CCompilerInfo* unit) {
  switch (production) {
    case 0: return Plain(unit->VoidTypeDefine());
    case 1: return Plain(unit->IntTypeDefine());
    case 3: return Plain(unit->Int64TypeDefine());
    case 8: return Plain(unit->DoubleTypeDefine());
    case 11: return Plain(unit->BoolTypeDefine());
    case 12: {
      auto* define = static_cast<const CNonterminalInfo_TypeDefine*>(stack->Peek(1).GetPointer());
      // An alias is replaced by the base, pointer levels and reference flag it stands for, so that
      // later comparisons of Base() see the underlying type and not the alias name.
      if (define && define->m_Kind == DATATYPE_ALIAS && define->m_Alias) {
        const CNonterminalInfo_DataType* alias = define->m_Alias;
        return new CNonterminalInfo_DataType(alias->Base(), alias->Levels(), alias->IsReference());
      }
      return new CNonterminalInfo_DataType(define);
    }
    case 13: {
      // Each star is one reduction that raises the level of the type below it: int has level 0,
      // int* level 1 and int** level 2. The same object is changed and passed on.
      CNonterminalInfo_DataType* below = TakeDataType(stack, 2);
      if (!below) return new CNonterminalInfo_Error(stack->Peek(1).Position(), u"还未支持该类型");
      below->SetLevels(below->Levels() + 1);
      return below;
    }
    case 14: case 25: return Plain(unit->Curve2dTypeDefine());
    case 15: case 26: return Plain(unit->Curve3dTypeDefine());
    case 16: case 27: return Plain(unit->SurfaceTypeDefine());
    case 17: case 28: return Plain(unit->PolygonTypeDefine());
    case 18: case 29: return Plain(unit->BodyTypeDefine());
    case 19: return Plain(unit->Vector2dTypeDefine());
    case 20: return Plain(unit->Vector3dTypeDefine());
    case 21: return Plain(unit->BoxTypeDefine());
    case 22: case 30: return Plain(unit->StreamTypeDefine());
    case 23: case 31: return Plain(unit->StringTypeDefine());
    case 24: return Plain(unit->FileAddressTypeDefine());
    case 32: case 33: return Plain(unit->Coord3dTypeDefine());
    default:  // int8, the unsigned forms, float, char, wchar_t
      return new CNonterminalInfo_Error(stack->Peek(1).Position(), u"还未支持该类型");
  }
}

CNonterminalInfo* ReduceDataType(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  switch (production) {
    case 0:
      return TakeDataType(stack, 1);
    case 1: {
      CNonterminalInfo_DataType* type = TakeDataType(stack, 2);
      // A second & on a type that is already a reference is refused. The type has left its stack
      // entry by now, so it is deleted here.
      if (!type || type->IsReference()) {
        delete type;
        return new CNonterminalInfo_Error(stack->Peek(1).Position(), u"引用符号错误");
      }
      type->SetReference(true);
      return type;
    }
    case 2: return Plain(unit->FieldViewTypeDefine());
    case 3: return Registered(stack, unit, DATATYPE_REGVIEW);
    case 4: return Registered(stack, unit, DATATYPE_REGRECORD);
    // A void with one pointer level, the type MakeStore lets take a pointer to anything.
    case 5: return new CNonterminalInfo_DataType(unit->VoidTypeDefine(), 1);
    default: return nullptr;
  }
}

}  // namespace qor
