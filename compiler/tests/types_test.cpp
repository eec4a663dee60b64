/*
 * Checks how the compiler sizes and lays out types, and which type spellings it accepts. The
 * layout tests take built-in type definitions from the shared compiler, build structures, arrays
 * and pointers from them by hand, and compare sizes and offsets with fixed numbers. The last group
 * goes through the parser instead: it compiles a bare function signature and reads the error
 * message back. Since the compiler is shared within the binary, these tests only read its built-in
 * definitions and leave its settings alone.
 */
#include <gtest/gtest.h>

#include <vector>

#include "compiler/compilerstack.h"
#include "compiler/tests/testcompiler.h"

namespace qor {
namespace {

using testing::ErrorOf;
using testing::SharedCompiler;
using testing::UnitPtr;

// Builds one structure member around a fresh data type. The raw pointer is meant for the member
// list of a CNonterminalInfo_TypeDefine, whose constructor sets the offsets that the tests read.
CNonterminalInfo_VarDefine* M(const char16_t* name, const CNonterminalInfo_TypeDefine* t) {
  return new CNonterminalInfo_VarDefine(name, new CNonterminalInfo_DataType(t));
}

TEST(Types, BuiltinLayouts) {
  CCompiler& c = SharedCompiler();
  struct Case {
    const CNonterminalInfo_TypeDefine* type;
    const char16_t* name;
    CompilerDataType kind;
    int32_t size;
  };
  const Case cases[] = {
      {c.VoidTypeDefine(), u"void", DATATYPE_VOID, 0},        {c.IntTypeDefine(), u"int", DATATYPE_INT, 4},
      {c.Int64TypeDefine(), u"int64", DATATYPE_INT64, 8},     {c.DoubleTypeDefine(), u"double", DATATYPE_DOUBLE, 8},
      {c.BoolTypeDefine(), u"bool", DATATYPE_BOOL, 1},        {c.Vector2dTypeDefine(), u"vector2d", DATATYPE_VECTOR2D, 16},
      {c.Vector3dTypeDefine(), u"vector3d", DATATYPE_VECTOR3D, 24},
      {c.Coord3dTypeDefine(), u"coordinates3d", DATATYPE_COORDINATES3D, 96},
      {c.BoxTypeDefine(), u"box", DATATYPE_BOX, 48},          {c.FileAddressTypeDefine(), u"FileAddress", DATATYPE_FILEADDRESS, 8},
      {c.Curve2dTypeDefine(), u"curve2d", DATATYPE_CURVE2D, 8}, {c.Curve3dTypeDefine(), u"curve3d", DATATYPE_CURVE3D, 8},
      {c.SurfaceTypeDefine(), u"surface", DATATYPE_SURFACE, 8}, {c.PolygonTypeDefine(), u"polygon", DATATYPE_POLYGON, 8},
      {c.BodyTypeDefine(), u"body", DATATYPE_BODY, 8},        {c.StringTypeDefine(), u"string", DATATYPE_STRING, 8},
      {c.StreamTypeDefine(), u"stream", DATATYPE_STREAM, 8},  {c.FieldViewTypeDefine(), u"fieldview", DATATYPE_FIELDVIEW, 8},
      {c.ViewTypeDefine(), u"view", DATATYPE_VIEW, 8},        {c.ModelTypeDefine(), u"model", DATATYPE_MODEL, 8},
  };
  for (const Case& k : cases) {
    // An assertion rather than an expectation, because the following lines dereference the
    // pointer.
    ASSERT_NE(k.type, nullptr);
    EXPECT_EQ(k.type->m_Name, k.name);
    EXPECT_EQ(k.type->m_Kind, k.kind);
    // The kind is printed as a number to tell which row failed.
    EXPECT_EQ(k.type->m_Size, k.size) << int(k.kind);
  }
  // The 96 bytes equal four vectors of 24, and Z begins at 3 * 24 = 72, the last of them.
  EXPECT_EQ(c.Coord3dTypeDefine()->FindMember(u"Z")->m_Offset, 72);
  EXPECT_EQ(c.BoxTypeDefine()->FindMember(u"MaxPt")->m_Offset, 24);
  EXPECT_EQ(c.FileAddressTypeDefine()->FindMember(u"Offset")->m_Offset, 4);
  EXPECT_EQ(c.Vector3dTypeDefine()->FindMember(u"Y")->m_Offset, 8);
  // A type without members and an unknown member name both yield null, so callers must check
  // before reading an offset.
  EXPECT_EQ(c.IntTypeDefine()->FindMember(u"X"), nullptr);
  EXPECT_EQ(c.BoxTypeDefine()->FindMember(u"Nope"), nullptr);
}

TEST(Types, StructureLayoutRule) {
  CCompiler& c = SharedCompiler();
  struct Case {
    std::vector<const CNonterminalInfo_TypeDefine*> members;
    std::vector<int32_t> offsets;
    int32_t size;
  };
  // Members align to four bytes at most, so a double after an int sits at 4 and the total is 12,
  // not 16. The fourth bool would end exactly at byte 4 and is moved to 4, leaving byte 3 unused;
  // the size then rounds up from 5 to 8. Two bools end at 2 and round up to 4.
  const Case cases[] = {
      {{c.BoolTypeDefine(), c.BoolTypeDefine(), c.BoolTypeDefine(), c.BoolTypeDefine()}, {0, 1, 2, 4}, 8},
      {{c.BoolTypeDefine(), c.IntTypeDefine()}, {0, 4}, 8},
      {{c.IntTypeDefine(), c.DoubleTypeDefine()}, {0, 4}, 12},
      {{c.BoolTypeDefine(), c.DoubleTypeDefine()}, {0, 4}, 12},
      {{c.BoolTypeDefine(), c.BoolTypeDefine()}, {0, 1}, 4},
  };
  for (const Case& k : cases) {
    std::vector<CNonterminalInfo_VarDefine*> members;
    for (auto* t : k.members) members.push_back(M(u"m", t));
    // The members share the name "m", so the offsets are checked by index and not through
    // FindMember.
    CNonterminalInfo_TypeDefine s(u"S", DATATYPE_STRUCT, members);
    EXPECT_EQ(s.m_Size, k.size);
    for (size_t i = 0; i < k.offsets.size(); ++i) EXPECT_EQ(s.m_Members[i]->m_Offset, k.offsets[i]) << i;
  }
}

TEST(Types, ViewStateLayout) {
  CCompiler& c = SharedCompiler();
  std::vector<CNonterminalInfo_VarDefine*> members = {M(u"ID", c.IntTypeDefine()), M(u"Kind", c.IntTypeDefine()),
                                                      M(u"HasTexture", c.BoolTypeDefine()),
                                                      M(u"TextureAddr", c.FileAddressTypeDefine())};
  const char16_t* names[] = {u"I1", u"I2", u"I3", u"I4", u"I5", u"I6", u"Last"};
  for (const char16_t* n : names) members.push_back(M(n, c.IntTypeDefine()));
  CNonterminalInfo_TypeDefine viewState(u"ViewState", DATATYPE_STRUCT, members);
  // ID and Kind fill 0 to 7, the bool sits at 8, and the 8-byte address starts at 12. The seven
  // ints then run from 20 to 44, and the last ends at 48.
  EXPECT_EQ(viewState.m_Size, 48);
  EXPECT_EQ(viewState.FindMember(u"TextureAddr")->m_Offset, 12);
  EXPECT_EQ(viewState.FindMember(u"Last")->m_Offset, 44);
}

TEST(Types, DataTypeSizes) {
  CCompiler& c = SharedCompiler();
  CNonterminalInfo_DataType ints(c.IntTypeDefine());
  ints.AddDimension(2);
  ints.AddDimension(3);
  EXPECT_EQ(ints.Levels(), 2);
  // 2 * 3 * 4 bytes; ElementSize leaves the dimensions out.
  EXPECT_EQ(ints.Size(), 24);
  EXPECT_EQ(ints.ElementSize(), 4);
  // Removes the outermost dimension, so int[2][3] becomes int[3] with 3 * 4 = 12 bytes. The result
  // is a new object that the caller owns.
  std::unique_ptr<CNonterminalInfo_DataType> sub(ints.SubType(1));
  EXPECT_EQ(sub->Base(), c.IntTypeDefine());
  EXPECT_EQ(sub->Dimensions(), std::vector<int32_t>{3});
  EXPECT_EQ(sub->Size(), 12);
  // Removing both levels leaves a plain int.
  std::unique_ptr<CNonterminalInfo_DataType> elem(ints.SubType(2));
  EXPECT_EQ(elem->Size(), 4);
  CNonterminalInfo_DataType ptrs(c.IntTypeDefine(), 1);
  ptrs.AddDimension(3);
  // The pointer counts as a level beside the dimension. Each element is an 8-byte pointer, which
  // makes 3 * 8 = 24.
  EXPECT_EQ(ptrs.Levels(), 2);
  EXPECT_EQ(ptrs.Size(), 24);
  EXPECT_EQ(ptrs.ElementSize(), 8);
  CNonterminalInfo_DataType ref(c.Vector3dTypeDefine());
  ref.SetReference(true);
  // A reference reports the size of the type it refers to, here three doubles, and not that of a
  // pointer.
  EXPECT_EQ(ref.Size(), 24);
  ref.WrapInArray();
  EXPECT_EQ(ref.Dimensions(), std::vector<int32_t>{1});
  EXPECT_EQ(ref.Levels(), 1);
}

// Data types as scripts write them, read back from a function signature.
class TypeActions : public ::testing::Test {
 protected:
  // Compiles "TYPE f()" and reports the error message, or "" on success.
  std::u16string Error(const std::u16string& type) {
    // START_FUNCTITLE lets a signature without a body stand as the whole text, so the type under
    // test is the only part that varies.
    UnitPtr unit(SharedCompiler().Compile((type + u" f()").c_str(), nullptr, nullptr, nullptr, START_FUNCTITLE));
    const CNonterminalInfo_Error* e = ErrorOf(unit.get());
    // The string is built before the unit is destroyed, so the message outlives it.
    return e ? e->Message() : std::u16string();
  }
};

TEST_F(TypeActions, SupportedAndUnsupportedTypes) {
  for (const char16_t* ok : {u"void", u"int", u"int64", u"__int64", u"int64_t", u"double", u"bool", u"curve2d",
                             u"CCurve2d*", u"body", u"CBody*", u"vector2d", u"CVector3d", u"box", u"CBox3d",
                             u"stream", u"CStream*", u"string", u"CString*", u"FileAddress", u"coordinates3d",
                             u"CCoordinates3d", u"fieldview", u"CThisFieldRecord*", u"double**"}) {
    // Prints the length of the spelling as a hint to the failing entry.
    EXPECT_EQ(Error(ok), u"") << std::u16string(ok).size();
  }
  for (const char16_t* bad : {u"int8", u"unsigned int", u"unsigned int8", u"unsigned int64", u"float", u"char",
                              u"wchar_t", u"float*"}) {
    // These spellings get the message for an unsupported type, not a syntax error. A pointer does
    // not help: float* is refused while double** passes above.
    EXPECT_EQ(Error(bad), u"还未支持该类型");
  }
  // The token list has a symbol of its own for &&, distinct from two single & symbols.
  EXPECT_EQ(Error(u"int&&"), u"语法错误");
  // A reference is understood, and refused as a result type.
  EXPECT_EQ(Error(u"int&"), u"暂时不支持返回值为引用");
}

}  // namespace
}  // namespace qor
