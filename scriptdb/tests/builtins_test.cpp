// The built-in functions: the registry filled at load, the header text and
// its compile, the text conversions, the edit error limit, and the wrappers'
// refusal of pointers and objects a script may forge.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "compiler/compilerinfo.h"
#include "compiler/nonterminalinfo.h"
#include "compiler/vorncompiler.h"
#include "core/includeunits.h"
#include "platform/exevo/callnodes.h"
#include "platform/exevo/constnodes.h"
#include "platform/exevo/paramnodes.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/os/text.h"
#include "platform/utilon/refstring.h"
#include "res/resources.h"
#include "display/filtermanager.h"
#include "field/field.h"
#include "scriptdb/builtins.h"
#include "scriptdb/paramnodes.h"
#include "scriptdb/thisfieldrecord.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace qor {
namespace {

// The header as the library must carry it, written out line by line.
const char16_t* const kHeaderLines[] = {
    u"struct ViewState",
    u"{",
    u"    int Color;",
    u"    int PolygonOffset;",
    u"    bool DepthOff;",
    u"    FileAddress TextureAddr;",
    u"    int Ambient;",
    u"    int Diffuse;",
    u"    int Specular;",
    u"    int LineWidth;",
    u"    int LineStippleFactor;",
    u"    int LineStipplePattern;",
    u"    int PolygonStippleID;",
    u"};",
    u"",
    u"__declspec(dllimport) void ThisFieldRecord_SetNull(void * pThisFieldRecord);",
    u"__declspec(dllimport) void ThisFieldRecord_SetBool(void * pThisFieldRecord, bool bValue);",
    u"__declspec(dllimport) void ThisFieldRecord_SetInteger(void * pThisFieldRecord, int nValue);",
    u"__declspec(dllimport) void ThisFieldRecord_SetInt64(void * pThisFieldRecord, int64 nValue);",
    u"__declspec(dllimport) void ThisFieldRecord_SetDouble(void * pThisFieldRecord, double dValue);",
    u"__declspec(dllimport) void ThisFieldRecord_SetVector2d(void * pThisFieldRecord, const vector2d & rValue);",
    u"__declspec(dllimport) void ThisFieldRecord_SetVector3d(void * pThisFieldRecord, const vector3d & rValue);",
    u"__declspec(dllimport) void ThisFieldRecord_SetBox(void * pThisFieldRecord, const box & rBox);",
    u"__declspec(dllimport) void ThisFieldRecord_SetCurve2d(void * pThisFieldRecord, curve2d pValue);",
    u"__declspec(dllimport) void ThisFieldRecord_SetCurve3d(void * pThisFieldRecord, curve3d pValue);",
    u"__declspec(dllimport) void ThisFieldRecord_SetSurface(void * pThisFieldRecord, surface pValue);",
    u"__declspec(dllimport) void ThisFieldRecord_SetPolygon(void * pThisFieldRecord, polygon pValue);",
    u"__declspec(dllimport) void ThisFieldRecord_SetBody(void * pThisFieldRecord, body pValue);",
    u"__declspec(dllimport) void ThisFieldRecord_SetString(void * pThisFieldRecord, string pValue);",
    u"__declspec(dllimport) void ThisFieldRecord_SetStream(void * pThisFieldRecord, stream pValue);",
    u"__declspec(dllimport) void ThisFieldRecord_SetCoord3(void * pThisFieldRecord, const CCoordinates3d& rCoord3);",
    u"",
    u"__declspec(dllimport) void ThisFieldRecord_AddTrianglesViewData(void * pThisFieldRecord, int64 nID, body pBody, ",
    u"\tdouble dDistEpsilon, double dAngleEpsilon, const ViewState & rState, int nFilterID, int nPriority);",
    u"__declspec(dllimport) void ThisFieldRecord_AddLinesViewData(void * pThisFieldRecord, int64 nID, body pBody, ",
    u"\tdouble dDistEpsilon, double dAngleEpsilon, const ViewState & rState, int nFilterID, int nPriority);",
    u"__declspec(dllimport) void ThisFieldRecord_AddPolygonWireframeViewData(void * pThisFieldRecord, int64 nID, polygon pPolygon, double dHeight, ",
    u"\tdouble dDistEpsilon, double dAngleEpsilon, const ViewState & rState, int nFilterID, int nPriority);",
    u"__declspec(dllimport) void ThisFieldRecord_AddCurve3dViewData(void * pThisFieldRecord, int64 nID, curve3d pCurve3d, ",
    u"\tdouble dDistEpsilon, double dAngleEpsilon, const ViewState & rState, int nFilterID, int nPriority);",
    u"__declspec(dllimport) void ThisFieldRecord_AddWorldPositionPixelTextViewData(void * pThisFieldRecord, int64 nID, ",
    u"\tconst ViewState & rState, int nFilterID, int nPriority, string pFontFullPath, const vector3d & rPosition, ",
    u"\tvector3d * pRightDirection, const vector3d & rDirection, const vector3d & rNormal, const double dCharSize, ",
    u"\tstring pText, bool bWireframe);",
    u"",
    u"__declspec(dllimport) bool Field_IsNull(void * pField, void * pRecord);",
    u"__declspec(dllimport) bool Field_IsDataNull(void * pField, void * pRecord);",
    u"",
    u"__declspec(dllimport) void Field_SetNull(void * pField, void * pRecord);",
    u"__declspec(dllimport) void Field_SetBool(void * pField, void * pRecord, bool bValue);",
    u"__declspec(dllimport) void Field_SetInteger(void * pField, void * pRecord, int nValue);",
    u"__declspec(dllimport) void Field_SetInt64(void * pField, void * pRecord, int64 nValue);",
    u"__declspec(dllimport) void Field_SetDouble(void * pField, void * pRecord, double dValue);",
    u"__declspec(dllimport) void Field_SetVector2d(void * pField, void * pRecord, const vector2d & rValue);",
    u"__declspec(dllimport) void Field_SetVector3d(void * pField, void * pRecord, const vector3d & rValue);",
    u"__declspec(dllimport) void Field_SetBox(void * pField, void * pRecord, const box & rBox);",
    u"__declspec(dllimport) void Field_SetCurve2d(void * pField, void * pRecord, curve2d pValue);",
    u"__declspec(dllimport) void Field_SetCurve3d(void * pField, void * pRecord, curve3d pValue);",
    u"__declspec(dllimport) void Field_SetSurface(void * pField, void * pRecord, surface pValue);",
    u"__declspec(dllimport) void Field_SetPolygon(void * pField, void * pRecord, polygon pValue);",
    u"__declspec(dllimport) void Field_SetBody(void * pField, void * pRecord, body pValue);",
    u"__declspec(dllimport) void Field_SetString(void * pField, void * pRecord, string pValue);",
    u"__declspec(dllimport) void Field_SetStream(void * pField, void * pRecord, stream pValue);",
    u"__declspec(dllimport) void Field_SetCoord3(void * pField, void * pRecord,const CCoordinates3d& rCoord3);",
    u"",
    u"__declspec(dllimport) string Field_CreateScript(void * pField, void * pRecord);",
    u"__declspec(dllimport) void Field_SetScript(void * pField, void * pRecord, string pScript);",
    u"",
    u"__declspec(dllimport) bool Database_IsUndoing(void * pDatabase);",
    u"__declspec(dllimport) bool Database_IsRedoing(void * pDatabase);",
    u"__declspec(dllimport) void Database_AddEditError(void * pDatabase, string pError);",
    u"__declspec(dllimport) bool Database_GetViewState(void * pDatabase, int nID, ViewState & rViewState);",
    u"",
    u"__declspec(dllimport) int FilterManager_Add(void * pFilterManager, void * pData, int nRefCount);",
    u"__declspec(dllimport) void FilterManager_Delete(void * pFilterManager, int nID, int nRefCount);",
    u"__declspec(dllimport) void FilterManager_AddRefCount(void * pFilterManager, int nID, int nRefCount);",
    u"__declspec(dllimport) string DoubleToString(double d);",
    u"__declspec(dllimport) string DoubleToStringEx(double dValue, int nPrecision);",
    u"__declspec(dllimport) string IntToString(int d);",
    u"__declspec(dllimport) string Int64ToString(int64 d);",
    u"__declspec(dllimport) bool SameString(string pStr1, string pStr2);",
    u"__declspec(dllimport) void * TestModel(model pModel);",
    u"__declspec(dllimport) bool ContainString(string pStr1, string pStr2);",
    u"__declspec(dllimport) string VoidToString(void * pData);",
    u"__declspec(dllimport) double Sqrt(double d);",
    u"__declspec(dllimport) double Sin(double d);",
    u"__declspec(dllimport) double Cos(double d);",
    u"__declspec(dllimport) double DegToRad(double d);",
    u"__declspec(dllimport) double Tan(double d);",
    u"__declspec(dllimport) double Cot(double d);",
    u"__declspec(dllimport) double Pow(double dX,double dY);",
    u"",
};

// Every array entry gets its own CR LF, the last one included. An empty entry thus becomes a blank
// line, and the text ends in two line breaks, one after the Pow declaration and one for the
// closing empty entry. The comparison with the resource is exact, so a header edit has to keep
// both.
std::u16string HeaderText() {
  std::u16string text;
  for (const char16_t* line : kHeaderLines) {
    text += line;
    text += u"\r\n";
  }
  return text;
}

// Skips the two bytes of the byte-order mark and reads the rest as 16-bit units: a resource of 10
// bytes gives (10 - 2) / 2 = 4 characters. A resource shorter than the mark gives an empty text
// instead of letting the unsigned subtraction wrap around. The bytes are copied unswapped, so the
// host has to be little-endian like the resource.
std::u16string ResourceText() {
  const res::Resource r = res::FindResource(kSysIncludeResourceType, kSysIncludeResourceId);
  if (r.size < 2) return {};
  std::u16string text((r.size - 2) / 2, u'\0');
  std::memcpy(text.data(), r.data + 2, text.size() * 2);
  return text;
}

using UnitPtr = std::unique_ptr<CCompilerInfo>;
using vorntest::DbFixture;

// Two checks together pin the set. The size shows that nothing extra is registered, and the lookup
// of each listed name shows that none is absent. A new built-in therefore has to be added to the
// name list and the count as well as to the registry.
TEST(Builtins, TheRegistryHoldsExactlyTheSixtyThreeNamesAfterLoading) {
  // Nothing in this program registers natives of its own.
  EXPECT_EQ(g_Compiler.RegFuncCount(), static_cast<size_t>(kBuiltinCount));
  int found = 0;
  // The comparison binds tighter than +=, so each name adds 1 when it is found and 0 when it is
  // not.
  for (int i = 0; i < kBuiltinCount; ++i) found += g_Compiler.FindRegFunc(BuiltinNames()[i]) != nullptr;
  EXPECT_EQ(found, kBuiltinCount);
  EXPECT_EQ(g_Compiler.FindRegFunc(u"sqrt"), nullptr);  // names are exact
}

// Checks the resource byte by byte first and compiles it afterwards, so a changed declaration
// shows up as a text difference before it shows up as a compile error. The golden lines at the top
// have to be changed together with the resource.
TEST(Builtins, TheHeaderResourceIsTheGoldenTextAndCompiles) {
  const res::Resource r = res::FindResource(u"WI", 103);
  ASSERT_GE(r.size, 2u);
  EXPECT_EQ(r.data[0], 0xFF);  // a UTF-16 little-endian byte-order mark
  EXPECT_EQ(r.data[1], 0xFE);
  EXPECT_EQ(r.size % 2, 0u);
  EXPECT_EQ(ResourceText(), HeaderText());
  // A neighbouring id and a type in lower case both give size 0, so the lookup matches type and id
  // exactly and reports a missing resource by its size.
  EXPECT_EQ(res::FindResource(u"WI", 104).size, 0u);
  EXPECT_EQ(res::FindResource(u"wi", 103).size, 0u);

  // The include start symbol lets the unit consist of declarations without a main. The three null
  // arguments mean that the header has to compile without any database behind it.
  UnitPtr unit(g_Compiler.Compile(ResourceText().c_str(), nullptr, nullptr, nullptr, START_INCLUDE));
  ASSERT_NE(unit, nullptr);
  // The cast gives null for a unit that compiled, because its result is then not an error node.
  // Only when it is not null are the message and position read for the failure text.
  auto* error = dynamic_cast<CNonterminalInfo_Error*>(unit->GetNonterminalInfo(false));
  ASSERT_EQ(error, nullptr) << os::Utf16ToUtf8Lossy(error->Message()) << " at " << error->Position();
  const CNonterminalInfo_TypeDefine* state = unit->FindTypeDefine(u"ViewState");
  ASSERT_NE(state, nullptr);
  // The layout is packed to four bytes. Color is at 0, PolygonOffset at 4 and DepthOff at 8. The
  // address takes eight bytes from 12 to 20, without being moved up to 16, and seven ints follow
  // from 20 on. The last of them is at 44, so the size is 48. Native code that reads a ViewState
  // has to use the same offsets.
  EXPECT_EQ(state->m_Size, 48);
  ASSERT_NE(state->FindMember(u"TextureAddr"), nullptr);
  EXPECT_EQ(state->FindMember(u"TextureAddr")->m_Offset, 12);
  EXPECT_EQ(state->FindMember(u"PolygonStippleID")->m_Offset, 44);
  int declared = 0;
  // Walks the linked list of declared functions. Each one has to be bound to the very address the
  // registry holds under its name, and the count after the loop shows that every built-in is
  // declared in the header.
  for (CNonterminalInfo_FuncDefine* f = unit->FirstFuncDefine(); f; f = f->m_Next) {
    ++declared;
    EXPECT_EQ(f->m_Kind, 2) << os::Utf16ToUtf8Lossy(f->m_Name);
    EXPECT_EQ(f->m_Entry, g_Compiler.FindRegFunc(f->m_Name)) << os::Utf16ToUtf8Lossy(f->m_Name);
  }
  EXPECT_EQ(declared, kBuiltinCount);
}

TEST(Builtins, DoubleToStringExRoundsAsItsStepsSay) {
  struct Case {
    double value;
    int precision;
    const char16_t* text;
  };
  // The table fixes these rules. Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3.
  // Trailing zeros are dropped, so 1.2951 with 2 digits gives 1.3, and 3.14 with 5 digits is not
  // padded. A carry may lengthen the number, as 9.96 gives 10. A negative value keeps its sign
  // even when it rounds to -0. With an exponent the digits count in the mantissa, so
  // 1.23456789e-05 with 3 gives 1.235e-05. A precision of -1 leaves the text unrounded.
  const Case cases[] = {
      {3.14159, 0, u"3"},          {2.5, 0, u"3"},       {9.5, 0, u"10"},
      {-2.5, 0, u"-3"},            {-9.5, 0, u"-10"},    {-0.4, 0, u"-0"},
      {1.2345, 2, u"1.23"},        {1.2951, 2, u"1.3"},  {9.96, 1, u"10"},
      {0.05, 1, u"0.1"},           {0.125, 2, u"0.13"},  {3.14, 5, u"3.14"},
      {100, 2, u"100"},            {1.5e+20, 0, u"2e+20"}, {1.23456789e-05, 3, u"1.235e-05"},
      {123.456, -1, u"123.456"},   {99.99, 1, u"100"},   {-0.96, 1, u"-1"},
      {1e15, 3, u"1e+15"},
  };
  for (const Case& c : cases) {
    // Both sides are turned into UTF-8 so that a mismatch prints as readable text next to the
    // value and precision of its case.
    EXPECT_EQ(os::Utf16ToUtf8Lossy(DoubleTextEx(c.value, c.precision)), os::Utf16ToUtf8Lossy(c.text))
        << c.value << " with " << c.precision;
  }
}

TEST(Builtins, ConversionsAndMathematics) {
  struct TextCase {
    std::u16string got;
    const char16_t* want;
  };
  // Fifteen significant digits are kept: 0.1 shows no binary residue, a third prints fifteen
  // threes, and 1e15, which would need sixteen digits, changes to the exponent form.
  const TextCase texts[] = {
      {DoubleText(0.1), u"0.1"},
      {DoubleText(1e15), u"1e+15"},
      {DoubleText(-1.0 / 3), u"-0.333333333333333"},
  };
  for (const TextCase& c : texts) EXPECT_EQ(c.got, std::u16string(c.want));

  // The smallest 64-bit value is written as a subtraction because 9223372036854775808 does not fit
  // the type before the minus sign is applied. The conversion returns a new string that the caller
  // owns, hence the unique_ptr.
  std::unique_ptr<CString> i64(Int64ToString(-9223372036854775807LL - 1));
  EXPECT_EQ(i64->View(), u"-9223372036854775808");  // 64-bit values print whole
  std::unique_ptr<CString> i32(IntToString(-2147483647 - 1));
  EXPECT_EQ(i32->View(), u"-2147483648");

  // Exact equality is meant here: the result has to be the product with this very constant, not
  // just a value close to it.
  EXPECT_EQ(DegToRad(180.0), 180.0 * 0.017453292519943295);
  // The cotangent of zero comes back as positive infinity; the function does not throw.
  EXPECT_EQ(Cot(0.0), std::numeric_limits<double>::infinity());
  EXPECT_DOUBLE_EQ(Pow(2.0, 10.0), 1024.0);

  // The strings a and b are separate objects with equal text, so SameString has to compare
  // contents and not addresses. Two null strings do not count as the same. ContainString looks for
  // its second argument in the first, which is why swapping the arguments gives false, and a null
  // second argument gives false too.
  CString a(u"abc"), b(u"abc"), c(u"bc");
  EXPECT_TRUE(SameString(&a, &b));
  EXPECT_FALSE(SameString(nullptr, nullptr));
  EXPECT_TRUE(ContainString(&a, &c));
  EXPECT_FALSE(ContainString(&c, &a));
  EXPECT_FALSE(ContainString(&a, nullptr));
}

// --- Calls through the registry, as compiled scripts make them ---------------------

template <class Node>
auto CallNative(const char16_t* name, CExeNode* params, CExeNodeRuntimeInfo& run) {
  // Builds the same call node that a compiled script would hold, so the arguments pass through the
  // parameter nodes and the wrapper runs with a calling run behind it. The name has to be
  // registered, as the lookup result is not checked here.
  Node node(g_Compiler.FindRegFunc(name), params, false);
  // The untaken branches are discarded at compile time, so each instantiation has its own return
  // type: a string reference, a bool or nothing. An int result would fall into the last branch and
  // be lost, so a test that needs one builds the node itself and calls GetInt.
  if constexpr (std::is_same_v<Node, CRegFuncCallExeNode_String>) {
    return node.GetString(&run);
  } else if constexpr (std::is_same_v<Node, CRegFuncCallExeNode_Bool>) {
    return node.GetBool(&run);
  } else {
    node.Execute(&run);
  }
}

// Arguments are chained through next, so a call is written from the outside in: PointerArg(a,
// PointerArg(b)) passes a first and b second. The const_cast only satisfies the constant node's
// parameter type.
CExeNode* PointerArg(const void* p, CExeNode* next = nullptr) {
  return new CPointerParamExeNode(new CConstExeNode_Pointer(const_cast<void*>(p)), next);
}

CExeNode* IntArg(int32_t v, CExeNode* next = nullptr) { return new CIntParamExeNode(new CConstExeNode_Int(v), next); }
using Node = CRegFuncCallExeNode_Int;

// The handle a this-field-record parameter lent to the last call.
void* g_lentHandle = nullptr;
// Serves as the native of a call node. The argument block starts with the first argument, here an
// eight-byte pointer, which is copied out so that the test can use it after the call has ended.
void KeepLentHandle(void* block) { std::memcpy(&g_lentHandle, block, 8); }

// Takes the length that GetText reports and does not look for a terminator. A null reference and
// an object without text both give an empty string, so a caller cannot tell these from an empty
// text.
std::u16string TextOf(const exevo::ObjRef& r) {
  size_t n = 0;
  const char16_t* t = r ? r.Get()->GetText(n) : nullptr;
  return t ? std::u16string(t, n) : std::u16string();
}

// Returns the text of a thrown C string, or an empty string when nothing was thrown. The copy
// makes comparisons go by content. An exception of another type passes through and fails the test.
std::string Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const char* text) {
    return text;
  }
  return "";
}

TEST(Builtins, VoidToStringReadsOnlyInsideTheCallingRun) {
  CExeNodeRuntimeInfo run;
  run.BeginRun(16);
  const char16_t inside[] = u"ab";
  // The size includes the terminator, so 6 of the 16 bytes of the area are written and the reader
  // finds the end of the text inside it.
  std::memcpy(run.GetData(), inside, sizeof inside);
  EXPECT_EQ(TextOf(CallNative<CRegFuncCallExeNode_String>(u"VoidToString", PointerArg(run.GetData()), run)), u"ab");

  // A text outside the run's memory, and one that runs to the end of the
  // global area without its terminator.
  static const char16_t outside[] = u"secret";
  EXPECT_EQ(Thrown([&] { CallNative<CRegFuncCallExeNode_String>(u"VoidToString", PointerArg(outside), run); }),
            kBuiltinPointerError);
  // Eight characters of two bytes fill all 16 bytes, leaving no terminator before the end of the
  // area. The start pointer is valid, so the refusal has to come from the bounded search for the
  // end.
  for (int i = 0; i < 8; ++i) std::memcpy(run.GetData() + 2 * i, u"x", 2);
  EXPECT_EQ(Thrown([&] { CallNative<CRegFuncCallExeNode_String>(u"VoidToString", PointerArg(run.GetData()), run); }),
            kBuiltinPointerError);
  EXPECT_EQ(Thrown([&] { CallNative<CRegFuncCallExeNode_String>(u"VoidToString", PointerArg(nullptr), run); }),
            kBuiltinPointerError);
  // Outside any call node there is no run to read from.
  auto* entry = reinterpret_cast<exevo::IObject* (*)(void*)>(g_Compiler.FindRegFunc(u"VoidToString"));
  // This block is laid out by hand as a call node would do it, with the pointer as its only
  // argument. The same address was accepted above through a node; here no call is in progress, so
  // it is refused.
  void* block[1] = {run.GetData()};
  EXPECT_EQ(Thrown([&] { entry(block); }), kBuiltinPointerError);
}

TEST(Builtins, WrappersTakeOnlyLiveObjectsOfTheRunsDatabase) {
  DbFixture db;
  DbFixture other;
  CExeNodeRuntimeInfo run;
  run.BeginRun(0);
  // The owner is the database that pointer arguments are checked against during this run.
  run.SetOwner(db.get());
  int forged[8] = {};
  // The database itself passes; a forged pointer, another database and a
  // destroyed one do not.
  EXPECT_FALSE(CallNative<CRegFuncCallExeNode_Bool>(u"Database_IsUndoing", PointerArg(db.get()), run));
  EXPECT_EQ(Thrown([&] { CallNative<CRegFuncCallExeNode_Bool>(u"Database_IsUndoing", PointerArg(forged), run); }),
            kBuiltinObjectError);
  // The second database is alive and of the right type, so this refusal rests only on its not
  // being the owner of the run.
  EXPECT_EQ(Thrown([&] { CallNative<CRegFuncCallExeNode_Bool>(u"Database_IsRedoing", PointerArg(other.get()), run); }),
            kBuiltinObjectError);
  // Keeps just the address of a database that is destroyed at the end of the block. The pointer is
  // passed on as a value to be checked.
  void* gone = nullptr;
  {
    auto dead = std::make_unique<CDatabase>();
    gone = dead.get();
  }
  // Without an owner there is no database to compare with, so the next refusal has to come from
  // the check that the object is still alive.
  run.SetOwner(nullptr);
  EXPECT_EQ(Thrown([&] { CallNative<CRegFuncCallExeNode_Bool>(u"Database_IsUndoing", PointerArg(gone), run); }),
            kBuiltinObjectError);
  // A field pointer and a filter manager pointer that are forged.
  EXPECT_EQ(Thrown([&] { CallNative<CRegFuncCallExeNode_Bool>(u"Field_IsNull", PointerArg(forged, PointerArg(nullptr)), run); }),
            kBuiltinObjectError);
  // The arguments are the manager, the item id and the reference count. The forged manager has to
  // be refused before the id is looked up in it.
  EXPECT_EQ(Thrown([&] {
              CallNative<CRegFuncCallExeNode_Void>(
                  u"FilterManager_Delete",
                  PointerArg(forged, new CIntParamExeNode(new CConstExeNode_Int(1), new CIntParamExeNode(new CConstExeNode_Int(1), nullptr))),
                  run);
            }),
            kBuiltinObjectError);
}

TEST(Builtins, FilterManagerAddCopiesOnlyAnItemInsideTheRun) {
  DbFixture db;
  // Items of this manager are 8 bytes long, and that is the length the wrapper has to find inside
  // the run's memory.
  CFilterManager* manager = db->GetFilterManager(db->AddFilterManager(u"F", 8));
  ASSERT_NE(manager, nullptr);
  CExeNodeRuntimeInfo run;
  run.BeginRun(16);
  run.SetOwner(db.get());
  // Uses the int call node directly because the returned id is needed. The arguments are the
  // manager, the item data and a reference count of 1.
  auto add = [&](const void* data) {
    Node node(g_Compiler.FindRegFunc(u"FilterManager_Add"), PointerArg(manager, PointerArg(data, IntArg(1))), false);
    return node.GetInt(&run);
  };
  // Fills bytes 8 to 15 of the 16-byte area, so the item's end at 16 is the last one allowed.
  std::memcpy(run.GetData() + 8, "12345678", 8);
  const int id = add(run.GetData() + 8);  // the item ends exactly at the area's end
  ASSERT_GE(id, 0);
  EXPECT_EQ(std::memcmp(manager->GetData(id), "12345678", 8), 0);
  static const char outside[8] = {};
  // The item starts inside the area, but 12 + 8 = 20 lies beyond its 16 bytes. Checking the start
  // address alone would let it through.
  EXPECT_EQ(Thrown([&] { add(run.GetData() + 12); }), kBuiltinPointerError);
  EXPECT_EQ(Thrown([&] { add(outside); }), kBuiltinPointerError);
  // The two refused calls have left no item behind; only the first one counts.
  EXPECT_EQ(manager->ItemCount(), 1);
}

TEST(Builtins, FieldFunctionsActOnRecordsOfTheRunsDatabase) {
  DbFixture db, other;
  vorntest::SchemaBuilder(db).Table(u"T").Int(u"a").Build();
  // The second database gets the same table and field names, so a field of it can be told from the
  // right one only by the database it belongs to.
  vorntest::SchemaBuilder(other).Table(u"T").Int(u"a").Build();
  CDBTable* table = vorntest::Table(db, u"T");
  CDBField* a = vorntest::Field(db, u"T", u"a");
  CDBField* foreign = vorntest::Field(other, u"T", u"a");
  db->BeginEdit();
  const FileAddress at = table->NewRecord();
  // The guard frees the record map when the test leaves, also when a failed assertion returns
  // early.
  RecordFreeGuard record(table->CreateRecordMap(at));
  ASSERT_NE(record.get(), nullptr);
  ASSERT_TRUE(table->AddRecord(at, true));
  ASSERT_TRUE(db->EndEdit(u"", u""));

  CExeNodeRuntimeInfo run;
  run.BeginRun(0);
  run.SetOwner(db.get());
  auto isNull = [&](void* field, void* rec) {
    return CallNative<CRegFuncCallExeNode_Bool>(u"Field_IsNull", PointerArg(field, PointerArg(rec)), run);
  };
  EXPECT_TRUE(isNull(a, nullptr));  // a null record answers true without the field
  // The field of the new record was never set, so it reads as null until the integer is stored two
  // lines below.
  EXPECT_TRUE(isNull(a, record.get()));
  CallNative<CRegFuncCallExeNode_Void>(u"Field_SetInteger", PointerArg(a, PointerArg(record.get(), IntArg(5))), run);
  EXPECT_FALSE(isNull(a, record.get()));
  EXPECT_EQ(a->GetInteger(record.get()), 5);

  // The current cell's setter writes through a handle the call made;
  // a forged or a freed handle is refused.
  auto setCell = [&](void* handle, int32_t v) {
    CallNative<CRegFuncCallExeNode_Void>(u"ThisFieldRecord_SetInteger", PointerArg(handle, IntArg(v)), run);
  };
  db->BeginEdit();
  {
    // The handle is built on the stack around one field and one record, and it is alive for
    // exactly the one setter call made in this block.
    CThisFieldRecord handle(a, record.get());
    setCell(&handle, 9);
  }
  ASSERT_TRUE(db->EndEdit(u"", u""));
  EXPECT_EQ(a->GetInteger(record.get()), 9);
  void* freed = nullptr;
  {
    // The handle is destroyed when the block ends and only its address stays in freed, which has
    // to be refused by a lookup and not by reading the memory there.
    auto handle = std::make_unique<CThisFieldRecord>(a, record.get());
    freed = handle.get();
  }
  int forged[16] = {};
  EXPECT_EQ(Thrown([&] { setCell(forged, 1); }), kBuiltinObjectError);
  EXPECT_EQ(Thrown([&] { setCell(freed, 1); }), kBuiltinObjectError);
  // A parameter node keeps its handle for later calls: once a call has
  // ended, the handle it lent is refused too.
  CDBRecord* cell = record.get();
  std::memcpy(run.GetData(), &cell, 8);
  // The node is given a path of one field and finds the record through the pointer stored at
  // offset 0 of the run's memory. It is still in scope when the handle is tried again, so that
  // refusal is due to the end of the call and not to the handle's destruction.
  CRegFuncCallExeNode_Void lend(reinterpret_cast<void*>(&KeepLentHandle),
                                new CThisFieldRecordParamExeNode(nullptr, CopyFieldPath(&a, 1), 1, 0), false);
  // Reset first, so that a value other than null afterwards proves that the native ran and
  // received a handle.
  g_lentHandle = nullptr;
  lend.Execute(&run);
  ASSERT_NE(g_lentHandle, nullptr);
  EXPECT_EQ(Thrown([&] { setCell(g_lentHandle, 1); }), kBuiltinObjectError);
  std::memset(run.GetData(), 0, 8);
  {
    // This handle is alive and properly made, but its field belongs to the other database, so the
    // owner check has to look through the handle at the field.
    CThisFieldRecord elsewhere(foreign, nullptr);
    EXPECT_EQ(Thrown([&] { setCell(&elsewhere, 1); }), kBuiltinObjectError);
  }
  // The value from before the refused calls is still there, so none of them wrote anything.
  EXPECT_EQ(a->GetInteger(record.get()), 9);

  // Field and record are checked separately: first a good field with a forged record, then a
  // forged field with a good record.
  EXPECT_EQ(Thrown([&] { isNull(a, forged); }), kBuiltinObjectError);
  EXPECT_EQ(Thrown([&] { isNull(forged, record.get()); }), kBuiltinObjectError);
  // A field of another database, in a run of this one or beside this one's record.
  EXPECT_EQ(Thrown([&] { isNull(foreign, nullptr); }), kBuiltinObjectError);
  // With no owner the foreign field is accepted together with a null record. Field and record
  // still have to share a database, so the same field beside this database's record is refused. A
  // null record does not skip the check of the field, as the refusal just above shows.
  run.SetOwner(nullptr);
  EXPECT_TRUE(isNull(foreign, nullptr));
  EXPECT_EQ(Thrown([&] { isNull(foreign, record.get()); }), kBuiltinObjectError);
}

TEST(Builtins, AddEditErrorStopsAtTheListsCapacity) {
  DbFixture db;
  CExeNodeRuntimeInfo run;
  run.BeginRun(0);
  run.SetOwner(db.get());
  CDBEditErrorList& list = db->EditErrorList();
  // Starts from an empty list, so that the counts below come from this test alone.
  list.Clear();
  // Runs five calls past the capacity. None of them may throw: a message that finds the list full
  // is dropped quietly.
  for (int i = 0; i < CDBEditErrorList::kCapacity + 5; ++i) {
    CallNative<CRegFuncCallExeNode_Void>(
        u"Database_AddEditError",
        PointerArg(db.get(), new CStringParamExeNode(new CConstExeNode_String(exevo::MakeText(u"bad", 3)), nullptr)), run);
  }
  // The list stops at 1001 entries, so the last index is 1000. That entry is an ordinary message
  // with the script's text, not a marker for overflow.
  ASSERT_EQ(list.Count(), 1001);
  EXPECT_EQ(list.GetError(1000)->kind, DBEDITERROR_GENERAL);
  EXPECT_EQ(std::u16string(list.GetError(1000)->text), u"bad");
  // The exported form drops a message on a full list just the same.
  CString more(u"more");
  Database_AddEditError(db.get(), &more);
  EXPECT_EQ(list.Count(), 1001);
  list.Clear();
}

}  // namespace
}  // namespace qor
